/*
 * Turns the text of a cookie file into cookies and back. Reading first checks a line's shape,
 * where a failure ends the whole read, and only then lets CookieLine::parse and the jar's limits
 * decide whether that one cookie stays. Writing puts a line per cookie under the header, whose
 * leading # makes the reader skip it.
 */
#include "net/cookie_file.hpp"

#include "net/cookie_limits.hpp"

#include <algorithm>
#include <charconv>

namespace merrowtalk::net {

Result<std::vector<CookieLine>> lasting_cookies(std::string_view text, long long now) {
    std::vector<CookieLine> cookies;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // A line marked #HttpOnly_ is a cookie although it starts like a comment.
        if (line.empty() || (line.front() == '#' && !line.starts_with("#HttpOnly_"))) {
            continue;
        }
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos;) {
            fields.push_back(rest.substr(0, tab));
            rest.remove_prefix(tab + 1);
        }
        // What follows the last tab is a field even when empty, so a cookie without a value still
        // has seven.
        fields.push_back(rest);
        long long expiry = 0;
        if (fields.size() != 7 ||
            std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), expiry).ec !=
                std::errc{} ||
            std::any_of(line.begin(), line.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; })) {
            return make_error("a line is not a cookie");
        }
        auto cookie = CookieLine::parse(line);
        // Session cookies (expiry 0) count as alive at any time, so it is lasting() that turns
        // them away.
        if (cookie && cookie->within_limits() && cookie->lasting() && cookie->alive(now)) {
            cookies.push_back(std::move(*cookie));
        }
    }
    return cookies;
}

std::string cookie_file_text(const std::vector<CookieLine>& cookies) {
    std::string text(cookie_file_header);
    for (const auto& cookie : cookies) {
        text.append(cookie.text()).push_back('\n');
    }
    return text;
}

} // namespace merrowtalk::net
