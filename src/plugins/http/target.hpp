#pragma once

#include "context/access_records.hpp"
#include "net/curl.hpp"
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace merrowtalk::plugins::http {

// A request target: curl's own parse of the URL, which is what it connects to, and the parts
// that the scope is matched against, taken from that same parse.
struct Target {
    net::UrlHandle handle;
    context::Url parts;
    std::string text;
};

// Parses `text`, relative to `base` when given (a redirect's Location). Only http and https
// URLs with a plain host and without credentials are targets.
[[nodiscard]] Result<Target> parse_target(std::string_view text, CURLU* base);

bool same_origin(const context::Url& a, const context::Url& b);
bool is_redirect(long status);

} // namespace merrowtalk::plugins::http
