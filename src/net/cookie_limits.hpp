#pragma once

#include <cstddef>
#include <string_view>

// What the page HTTP client's cookie jar keeps, and so what its file can hold: the file's read
// limit follows from the jar's limits, so whatever the jar saves loads back.
namespace merrowtalk::net {

// As browsers keep them: a cookie's name and value together, its domain and its path.
inline constexpr std::size_t max_cookie_name_value_bytes = 4096;
inline constexpr std::size_t max_cookie_attribute_bytes = 1024;
// Beyond these the least recently used cookies go (expired ones before any).
inline constexpr std::size_t max_cookies_per_domain = 180;
inline constexpr std::size_t max_cookies = 3000;

inline constexpr std::string_view cookie_file_header = "# Netscape HTTP Cookie File\n";
// One cookie's line: the HttpOnly mark and the subdomain dot, the domain, two flags, the path,
// an expiry of up to 20 characters, the name and value, six tabs and the line's end.
inline constexpr std::size_t max_cookie_line_bytes = 10 + 1 + max_cookie_attribute_bytes + 5 +
                                                     max_cookie_attribute_bytes + 5 + 20 +
                                                     max_cookie_name_value_bytes + 6 + 1;
inline constexpr std::size_t max_cookie_file_bytes =
    cookie_file_header.size() + max_cookies * max_cookie_line_bytes;

} // namespace merrowtalk::net
