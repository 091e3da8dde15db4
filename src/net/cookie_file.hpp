#pragma once

#include "net/cookie_line.hpp"
#include "support/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::net {

// The lasting cookies of a cookie file's text (Netscape format), in the file's order: each line of
// seven tab-separated fields (domain, subdomains, path, secure, expiry, name, value) without
// control characters whose expiry is after `now` (Unix seconds). Comments and blank lines are
// skipped and a line's final CR is dropped; any other line makes the whole file damaged, so that
// a jar which is not one is kept aside instead of being read in part and written over. A cookie
// that the jar would not keep (too large, no domain, a path that does not start with "/") is left
// out.
[[nodiscard]] Result<std::vector<CookieLine>> lasting_cookies(std::string_view text, long long now);

// The text of a cookie file that holds `cookies`, in their order.
std::string cookie_file_text(const std::vector<CookieLine>& cookies);

} // namespace merrowtalk::net
