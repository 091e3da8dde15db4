/*
 * Tests a URL against the "url" patterns of a call's scope. The deny list is asked first, so a URL
 * matching both lists is refused, and an empty allow list admits nothing.
 */
#include "plugins/url_scope.hpp"

#include <algorithm>

namespace merrowtalk::plugins {
namespace {

bool any_matches(const std::vector<context::ScopeValue>& values, const context::Url& url) {
    return std::any_of(values.begin(), values.end(), [&](const context::ScopeValue& value) {
        if (!value.is_object()) {
            return false;
        }
        const auto text = value.find("url");
        if (text == value.end() || !text->is_string()) {
            return false;
        }
        // Compiled anew for each value and call; text that is no pattern counts as no match.
        auto pattern = context::UrlPattern::compile(text->get_ref<const std::string&>());
        return pattern && pattern->matches(url);
    });
}

} // namespace

bool url_in_scope(const context::Url& url, const context::CommandScope& scope) {
    return !any_matches(scope.deny, url) && any_matches(scope.allow, url);
}

} // namespace merrowtalk::plugins
