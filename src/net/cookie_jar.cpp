/*
 * Puts locks, the clock and the disk around a CookieStore, and carries cookies between it and the
 * jars of single curl handles. For one hop the order is for_hop, give, the transfer, then take_hop
 * with the same cookies that were given; commit ends the request. `mutex_` guards the store and is
 * not held during file work, while `file_mutex_` puts saves in a row.
 */
#include "net/cookie_jar.hpp"

#include "net/cookie_changes.hpp"
#include "net/cookie_file.hpp"
#include "net/cookie_limits.hpp"
#include "support/atomic_file.hpp"
#include "support/log.hpp"
#include "support/stored_file.hpp"

#include <ctime>

namespace merrowtalk::net {
namespace {

long long unix_now() {
    return static_cast<long long>(std::time(nullptr));
}

// The lines of the cookies that `easy`'s own jar holds.
std::vector<std::string> listed(CURL* easy) {
    std::vector<std::string> lines;
    curl_slist* raw = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
        return lines;
    }
    // Curl leaves this list to its caller to free; the lines are copied out, so they outlive it.
    const StringList list(raw);
    for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
        lines.emplace_back(item->data);
    }
    return lines;
}

} // namespace

std::vector<CookieLine> CookieJar::for_hop(const HopRequest& request,
                                           const CookieChanges* pending) {
    std::lock_guard lock(mutex_);
    return store_.for_hop(request, unix_now(), pending);
}

bool CookieJar::give(CURL* easy, const std::vector<CookieLine>& cookies) {
    bool ok = curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK;
    for (const auto& cookie : cookies) {
        // After the first refusal the remaining cookies are not tried, and the handle's jar may
        // hold only some of them.
        ok = ok && curl_easy_setopt(easy, CURLOPT_COOKIELIST, cookie.text().c_str()) == CURLE_OK;
    }
    return ok;
}

void CookieJar::take_hop(CURL* easy, const std::vector<CookieLine>& given, CookieChanges& changes) {
    // One reading of the clock serves both the comparison and the notes: with a later one, a
    // cookie just judged alive could count as expired in set() and be dropped.
    const long long now = unix_now();
    const HopOutcome outcome = hop_outcome(given, listed(easy), now);
    if (outcome.set.empty() && outcome.removed.empty()) {
        return;
    }
    std::lock_guard lock(mutex_);
    for (const auto& cookie : outcome.removed) {
        // Only a cookie that the shared jar holds needs a removal at commit; one set by an earlier
        // hop alone just leaves the pending sets.
        changes.remove(cookie, store_.contains(cookie.key()));
    }
    for (const auto& cookie : outcome.set) {
        changes.set(cookie, now);
    }
}

bool CookieJar::commit(const CookieChanges& changes) {
    if (changes.empty()) {
        return false;
    }
    std::lock_guard lock(mutex_);
    // The removals and sets go in under one lock, so no other request sees half of them.
    return store_.apply(changes, unix_now());
}

std::size_t CookieJar::size() const {
    std::lock_guard lock(mutex_);
    return store_.size();
}

Status CookieJar::load(const std::filesystem::path& file) {
    support::remove_stale_temporaries(file);
    const long long now = unix_now();
    auto cookies = support::load_stored_file(
        file, max_cookie_file_bytes, support::LogTopic::http, "the cookie file",
        [now](std::string_view text) { return lasting_cookies(text, now); });
    // With nothing read there is nothing to add, and the load still succeeds.
    if (!cookies) {
        return {};
    }
    std::lock_guard lock(mutex_);
    // In the file's order, least recently used first, so that the jar knows again which went
    // unused longest.
    for (const auto& cookie : *cookies) {
        (void)store_.put(cookie, now);
    }
    return {};
}

Status CookieJar::save(const std::filesystem::path& file) {
    if (support::keeps_unreadable(file)) {
        return {};
    }
    // Held from the snapshot to the end of the write, so that a slower save cannot put an older
    // snapshot over a newer one. It is taken before `mutex_`, and that order must stay.
    std::lock_guard file_lock(file_mutex_);
    std::vector<CookieLine> cookies;
    {
        // Held for the copy only, so requests do not wait for the disk.
        std::lock_guard lock(mutex_);
        cookies = store_.lasting(unix_now());
    }
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        return make_error("cannot create " + file.parent_path().string() + ": " + ec.message());
    }
    return support::replace_file(file, cookie_file_text(cookies), support::Durability::flushed);
}

} // namespace merrowtalk::net
