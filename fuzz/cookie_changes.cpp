// The cookies a page's response set, as the client takes them from a hop's own jar: the jar
// before the response and the jar after it, each filled by curl from cookie lines (curl's
// Netscape form), as the client's requests fill them. The lines before a line "=" go into the
// jar before, the lines after it into the jar after. What the comparison of the two finds, taken
// into a jar that held the cookies before, must leave it holding those after.
#include "net/cookie_changes.hpp"

#include "fuzz_support.hpp"
#include "net/cookie_store.hpp"
#include "net/curl.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <set>
#include <string>
#include <vector>

using merrowtalk::fuzz::expect;
using namespace merrowtalk;

namespace {

// Curl drops cookies by its own clock: the check does the same, and leaves alone any cookie
// that expires within a day of now, which the two could see on either side.
long long now = 0;
constexpr long long a_day = 86'400;

std::vector<std::string> listing(CURL* easy) {
    curl_slist* raw = nullptr;
    std::vector<std::string> lines;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &raw) != CURLE_OK) {
        return lines;
    }
    const net::StringList list(raw);
    for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
        lines.emplace_back(item->data);
    }
    return lines;
}

// The cookies of `lines` still alive, or none when one of them is beyond the jar's limits.
std::optional<std::vector<net::CookieLine>> alive(const std::vector<std::string>& lines) {
    std::vector<net::CookieLine> cookies;
    for (const auto& line : lines) {
        auto cookie = net::CookieLine::parse(line);
        if (cookie && !cookie->within_limits()) {
            return std::nullopt;
        }
        if (cookie && cookie->alive(now)) {
            cookies.push_back(*cookie);
        }
    }
    return cookies;
}

std::set<std::string> texts(const std::vector<net::CookieLine>& cookies) {
    std::set<std::string> out;
    for (const auto& cookie : cookies) {
        out.insert(cookie.text());
    }
    return out;
}

// A domain as a response can set it: a host name, with curl's marks for subdomains ("." first)
// and for HttpOnly.
bool cookie_domain(std::string_view domain) {
    if (domain.starts_with("#HttpOnly_")) {
        domain.remove_prefix(10);
    }
    if (domain.starts_with('.')) {
        domain.remove_prefix(1);
    }
    return !domain.empty() && domain.front() != '.' &&
           std::all_of(domain.begin(), domain.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
           });
}

// Cookies reach a hop's jar from the client, which hands curl what curl listed: seven fields, a
// domain a response can set, the subdomain and secure flags "TRUE" or "FALSE", a path from "/", a
// whole number for the expiry, no control characters. Curl reads other lines as something else (a
// command word such as "FLUSH", a "Set-Cookie:" header, the older form without a path) or lists
// them otherwise than it was given them.
bool as_curl_writes(std::string_view line) {
    if (std::any_of(line.begin(), line.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; })) {
        return false;
    }
    std::vector<std::string_view> fields;
    for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos;) {
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    long long expiry = 0;
    const auto flag = [](std::string_view field) { return field == "TRUE" || field == "FALSE"; };
    return fields.size() == 7 && cookie_domain(fields[0]) && flag(fields[1]) &&
           fields[2].starts_with('/') && flag(fields[3]) &&
           std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), expiry).ptr ==
               fields[4].data() + fields[4].size() &&
           (expiry == 0 || expiry < now - a_day || expiry > now + a_day);
}

net::EasyHandle jar_of(const std::vector<std::string>& lines) {
    net::global_init();
    net::EasyHandle easy(curl_easy_init());
    if (!easy) {
        return easy;
    }
    curl_easy_setopt(easy.get(), CURLOPT_COOKIEFILE, "");
    for (const auto& line : lines) {
        curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, line.c_str());
    }
    return easy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = merrowtalk::fuzz::as_text(data, size);
    // Curl reads each line as a C string; a NUL would only cut it short.
    if (text.find('\0') != std::string_view::npos) {
        return 0;
    }
    std::vector<std::string> given[2];
    int side = 0;
    while (!text.empty()) {
        auto [line, rest] = merrowtalk::fuzz::first_line(text);
        text = rest;
        if (line == "=" && side == 0) {
            side = 1;
        } else if (!line.empty()) {
            given[side].emplace_back(line);
        }
    }
    now = static_cast<long long>(std::time(nullptr));
    for (const auto& lines : given) {
        for (const auto& line : lines) {
            if (!as_curl_writes(line)) {
                return 0;
            }
        }
    }

    // Both sides as curl lists them: the hop's jar as the client gave it, and as the response
    // left it.
    const net::EasyHandle before_jar = jar_of(given[0]);
    const net::EasyHandle after_jar = jar_of(given[1]);
    if (!before_jar || !after_jar) {
        return 0;
    }
    const auto before = alive(listing(before_jar.get()));
    const std::vector<std::string> listed_after = listing(after_jar.get());
    const auto after = alive(listed_after);
    if (!before || !after) {
        return 0;
    }

    std::vector<std::string> unchanged;
    for (const auto& cookie : *before) {
        unchanged.push_back(cookie.text());
    }
    const auto same = net::hop_outcome(*before, unchanged, now);
    expect(same.set.empty() && same.removed.empty(), "an unchanged jar changes nothing");

    // A jar that held the cookies before takes the outcome, as a request's changes.
    const auto outcome = net::hop_outcome(*before, listed_after, now);
    net::CookieStore jar;
    for (const auto& cookie : *before) {
        (void)jar.put(cookie, now);
    }
    net::CookieChanges changes;
    for (const auto& cookie : outcome.removed) {
        changes.remove(cookie, jar.contains(cookie.key()));
    }
    for (const auto& cookie : outcome.set) {
        changes.set(cookie, now);
    }
    (void)jar.apply(changes, now);
    expect(texts(jar.cookies()) == texts(*after),
           "the jar that took the changes is the jar after the response");
    return 0;
}
