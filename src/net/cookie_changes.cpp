/*
 * Matches a hop's cookies from before and after its response by key, so the order in which curl
 * lists them does not matter to the match, and no key is reported both as set and as removed.
 */
#include "net/cookie_changes.hpp"

#include <map>

namespace merrowtalk::net {

HopOutcome hop_outcome(const std::vector<CookieLine>& given, const std::vector<std::string>& listed,
                       long long now) {
    std::map<CookieKey, const CookieLine*> before;
    for (const auto& cookie : given) {
        before.emplace(cookie.key(), &cookie);
    }
    HopOutcome outcome;
    std::vector<CookieLine> after;
    after.reserve(listed.size());
    for (const auto& line : listed) {
        if (auto cookie = CookieLine::parse(line); cookie && cookie->alive(now)) {
            after.push_back(std::move(*cookie));
        }
    }
    std::map<CookieKey, const CookieLine*> kept;
    for (const auto& cookie : after) {
        kept.emplace(cookie.key(), &cookie);
        auto was = before.find(cookie.key());
        // Equality is of whole lines, so a cookie whose expiry alone moved, say from 100 to 200,
        // counts as set.
        if (was == before.end() || !(*was->second == cookie)) {
            outcome.set.push_back(cookie);
        }
    }
    for (const auto& [key, cookie] : before) {
        // A cookie listed as expired was left out of `after`, so its key is missing here too.
        if (!kept.contains(key)) {
            outcome.removed.push_back(*cookie);
        }
    }
    return outcome;
}

} // namespace merrowtalk::net
