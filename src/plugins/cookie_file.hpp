#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::plugins::http {

// The lines of a cookie file's text (Netscape format) worth restoring: seven tab-separated fields,
// no control characters, an expiry after `now` (Unix seconds). Comments, blank lines, session
// cookies and anything malformed are left out; a line's final CR is dropped.
[[nodiscard]] std::vector<std::string> restorable_cookie_lines(std::string_view text,
                                                               long long now);

} // namespace merrowtalk::plugins::http
