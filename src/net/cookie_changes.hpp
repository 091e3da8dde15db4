#pragma once

#include "net/cookie_line.hpp"

#include <string>
#include <vector>

namespace merrowtalk::net {

// What one hop's response did to the hop's own jar.
struct HopOutcome {
    std::vector<CookieLine> set;     // new or changed, alive
    std::vector<CookieLine> removed; // as the jar held them before
};

// Compares the cookies that a hop's jar started with (`given`) with the lines that curl lists of
// it once the response is in (`listed`): a given cookie that is no longer listed, or listed
// expired at `now` (Unix seconds), was removed; a cookie listed alive that was not given, or given
// otherwise, was set. Costs what the hop's jar holds, never the shared jar. Lines that are not
// cookies are left out.
HopOutcome hop_outcome(const std::vector<CookieLine>& given, const std::vector<std::string>& listed,
                       long long now);

} // namespace merrowtalk::net
