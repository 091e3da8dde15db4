#pragma once

#include "context/access_records.hpp"
#include "context/patterns.hpp"

namespace merrowtalk::plugins {

// Whether a parsed URL lies within a call's scope: no "url" deny value matches it and an "url"
// allow value does. Values of other forms allow and deny nothing.
[[nodiscard]] bool url_in_scope(const context::Url& url, const context::CommandScope& scope);

} // namespace merrowtalk::plugins
