// The cookies a page's response set, carried into the shared jar: the jar before the response and
// the jar after it, each filled by curl from cookie lines (curl's Netscape form), as the client's
// requests fill them. The lines before a line "=" go into the jar before, the lines after it into
// the jar after. The changes, set into the jar before, must leave it as the jar after.
#include "net/cookie_changes.hpp"

#include "fuzz_support.hpp"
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

std::set<std::string> alive(const std::vector<std::string>& lines) {
    std::set<std::string> out;
    for (const auto& line : lines) {
        if (net::cookie_line_alive(line, now)) {
            out.insert(line);
        }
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

// Cookies reach the shared jar from responses and from the cookie file, which holds what curl
// listed: seven fields, a domain a response can set, the subdomain and secure flags "TRUE" or
// "FALSE", a path from "/", a whole number for the expiry, no control characters. Curl reads
// other lines as something else (a command word such as "FLUSH", a "Set-Cookie:" header, the
// older form without a path) or lists them otherwise than it was given them (a domain "." as an
// empty one), so that a line set back is another cookie; only a cookie file changed by hand
// holds such lines, and then a cookie that a response removed may stay.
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

    // Both sides as curl lists them: what the client's requests hand the reader.
    const net::EasyHandle before_jar = jar_of(given[0]);
    const net::EasyHandle after_jar = jar_of(given[1]);
    if (!before_jar || !after_jar) {
        return 0;
    }
    std::vector<std::string> before;
    for (const auto& line : alive(listing(before_jar.get()))) {
        before.push_back(line);
    }
    const std::vector<std::string> after = listing(after_jar.get());

    const auto changes = net::cookie_changes(before, after);
    for (const auto& line : changes) {
        expect(std::count(line.begin(), line.end(), '\t') == 6, "a change is a cookie line");
    }
    expect(net::cookie_changes(before, before).empty(), "an unchanged jar changes nothing");

    // The shared jar, as the response found it, takes the changes.
    for (const auto& line : changes) {
        curl_easy_setopt(before_jar.get(), CURLOPT_COOKIELIST, line.c_str());
    }
    expect(alive(listing(before_jar.get())) == alive(after),
           "the jar that took the changes is the jar after the response");
    return 0;
}
