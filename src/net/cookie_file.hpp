#pragma once

#include "support/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::net {

// The lines of a cookie file's text (Netscape format) that still hold a lasting cookie: seven
// tab-separated fields (domain, subdomains, path, secure, expiry, name, value), no control
// characters, an expiry after `now` (Unix seconds). Comments and blank lines are skipped and a
// line's final CR is dropped; any other line makes the whole file damaged, so that a jar which is
// not one is kept aside instead of being read in part and written over.
[[nodiscard]] Result<std::vector<std::string>> lasting_cookie_lines(std::string_view text,
                                                                    long long now);

} // namespace merrowtalk::net
