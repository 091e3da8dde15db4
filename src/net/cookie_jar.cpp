#include "net/cookie_jar.hpp"

#include "net/cookie_changes.hpp"
#include "net/cookie_file.hpp"
#include "support/atomic_file.hpp"
#include "support/log.hpp"
#include "support/stored_file.hpp"

#include <charconv>
#include <ctime>

namespace merrowtalk::net {
namespace {

// A cookie jar of the update host's few cookies; anything this large is not ours.
constexpr std::size_t max_cookie_file_bytes = 4u << 20;

// The lines of a list that curl handed over, which `list` then owns.
std::vector<std::string> take_list(curl_slist* raw) {
    StringList list(raw);
    std::vector<std::string> lines;
    for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
        lines.emplace_back(item->data);
    }
    return lines;
}

} // namespace

CookieJar::CookieJar() {
    global_init();
    share_.reset(curl_share_init());
    if (share_) {
        CURLSH* s = share_.get();
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &CookieJar::lock);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &CookieJar::unlock);
        curl_share_setopt(s, CURLSHOPT_USERDATA, this);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
}

void CookieJar::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CookieJar*>(user)->locks_.at(static_cast<std::size_t>(data)).lock();
}

void CookieJar::unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CookieJar*>(user)->locks_.at(static_cast<std::size_t>(data)).unlock();
}

EasyHandle CookieJar::attached_handle() {
    if (!share_) {
        return nullptr;
    }
    EasyHandle easy(curl_easy_init());
    if (easy) {
        curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_.get());
    }
    return easy;
}

std::vector<std::string> CookieJar::lines() {
    std::vector<std::string> lines;
    EasyHandle reader = attached_handle();
    curl_slist* raw = nullptr;
    if (!reader || curl_easy_getinfo(reader.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
        return lines;
    }
    const auto now = static_cast<long long>(std::time(nullptr));
    for (auto& line : take_list(raw)) {
        if (cookie_line_alive(line, now)) {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

std::vector<std::string> CookieJar::changes(CURL* easy, const std::vector<std::string>& before) {
    curl_slist* raw = nullptr;
    if (easy == nullptr || curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
        return {};
    }
    return cookie_changes(before, take_list(raw));
}

bool CookieJar::take_changes(CURL* easy, const std::vector<std::string>& before) {
    if (!share_) {
        return false;
    }
    const auto lines = changes(easy, before);
    if (lines.empty()) {
        return false;
    }
    EasyHandle writer = attached_handle();
    if (!writer) {
        return false;
    }
    for (const auto& line : lines) {
        curl_easy_setopt(writer.get(), CURLOPT_COOKIELIST, line.c_str());
    }
    return true;
}

Status CookieJar::load(const std::filesystem::path& file) {
    if (!share_) {
        return {};
    }
    support::remove_stale_temporaries(file);
    const auto now = static_cast<long long>(std::time(nullptr));
    auto lines = support::load_stored_file(
        file, max_cookie_file_bytes, support::LogTopic::http, "the cookie file",
        [now](std::string_view text) { return lasting_cookie_lines(text, now); });
    if (!lines) {
        return {};
    }
    EasyHandle easy = attached_handle();
    if (!easy) {
        return make_error("cannot create an HTTP client");
    }
    for (const auto& line : *lines) {
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
    }
    return {};
}

Status CookieJar::save(const std::filesystem::path& file) {
    if (!share_ || support::keeps_unreadable(file)) {
        return {};
    }
    std::lock_guard file_lock(file_mutex_);
    EasyHandle easy = attached_handle();
    if (!easy) {
        return make_error("cannot create an HTTP client");
    }
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
        return make_error("cannot read the cookies");
    }
    const auto now = static_cast<long long>(std::time(nullptr));
    std::string text = "# Netscape HTTP Cookie File\n";
    for (const std::string& item : take_list(raw)) {
        std::string_view line(item);
        std::size_t tabs = 0;
        std::size_t expiry_at = 0;
        for (std::size_t i = 0; i < line.size() && tabs < 4; ++i) {
            if (line[i] == '\t' && ++tabs == 4) {
                expiry_at = i + 1;
            }
        }
        long long expiry = 0;
        if (tabs < 4 ||
            std::from_chars(line.data() + expiry_at, line.data() + line.size(), expiry).ec !=
                std::errc{}) {
            continue;
        }
        // Session cookies end with the session.
        if (expiry > now) {
            text.append(line).push_back('\n');
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        return make_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    }
    return support::replace_file(file, text, support::Durability::flushed);
}

} // namespace merrowtalk::net
