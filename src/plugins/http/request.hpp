#pragma once

#include "support/result.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merrowtalk::plugins::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A page's request as it asks for it.
struct RequestSpec {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    // Redirects followed before the request fails; 0 answers a redirect as it is.
    unsigned max_redirections = 20;
    std::optional<std::chrono::milliseconds> connect_timeout;
};

// Reads a page's request: {"method", "url", "headers", "data", "maxRedirections",
// "connectTimeout"}. Headers are [name, value] pairs or an object; data is text, an array of
// bytes or null.
[[nodiscard]] Result<RequestSpec> request_spec_from_json(const nlohmann::json& config);

// Refuses what a page may not ask for: a method that is no token or that would turn the client
// into a tunnel or a mirror, a malformed header, a header the client sets itself, a body over
// `max_body` bytes.
[[nodiscard]] Status check_request(const RequestSpec& spec, std::size_t max_body);

// The method as it is sent: methods are case-sensitive, but the common ones are meant whatever
// their case.
std::string standard_method(const std::string& method);

} // namespace merrowtalk::plugins::http
