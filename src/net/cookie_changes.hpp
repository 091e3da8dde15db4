#pragma once

#include <string>
#include <vector>

namespace merrowtalk::net {

// The cookie lines (curl's Netscape form: domain, subdomains, path, secure, expiry, name, value,
// tab-separated) that carry one response's changes into the shared jar. `before` is the jar that
// the request started from, `after` the same jar once the response's cookies were taken in. The
// answer, set into the shared jar line by line, removes every cookie that the response removed
// (it comes back expired) and then sets every one that it added or changed; whatever other
// requests changed meanwhile stays as they left it.
std::vector<std::string> cookie_changes(const std::vector<std::string>& before,
                                        const std::vector<std::string>& after);

// Whether a jar line is still of use at `now` (Unix seconds): a session cookie (expiry 0) or one
// that expires later. Lines that are not cookies are not.
bool cookie_line_alive(const std::string& line, long long now);

} // namespace merrowtalk::net
