/*
 * Reads a page's request from JSON and decides whether it may be sent. The work has two stages:
 * request_spec_from_json checks types and number ranges and fills a RequestSpec, then
 * check_request applies the HTTP rules to that spec without changing it. Both stop at the first
 * problem and return its text as the error. standard_method separately settles the spelling of the
 * method.
 */
#include "plugins/http/request.hpp"

#include "net/header_text.hpp"

#include <algorithm>
#include <array>

namespace merrowtalk::plugins::http {
namespace {

using net::iequals;
using net::is_token;
using net::lower_ascii;

// Both limits are inclusive: 20 redirects and 600000 ms are still accepted.
constexpr unsigned max_redirections_allowed = 20;
constexpr std::chrono::milliseconds max_connect_timeout{600'000};
// A line break inside a value would end the header early and let the rest pass as another header.
// A NUL would cut the line short, because Transfer::configure hands it to curl as a C string.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Headers the client sets itself: a page's word on them would change where or how the bytes go.
bool forbidden_header(std::string_view name) {
    static constexpr std::array<std::string_view, 9> names = {"host",
                                                              "content-length",
                                                              "transfer-encoding",
                                                              "connection",
                                                              "keep-alive",
                                                              "upgrade",
                                                              "expect",
                                                              "te",
                                                              "trailer"};
    // The listed names must match as a whole, ignoring case: "HOST" is refused, but "test" is not
    // caught by "te". The proxy rule matches a prefix, so "Proxy-Authorization" is refused as
    // well.
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view n) { return iequals(n, name); }) ||
           (name.size() >= 6 && iequals(name.substr(0, 6), "proxy-"));
}

// Text is taken as its UTF-8 bytes, and an array gives one byte per number: [72, 105] becomes
// "Hi". Null is handled by the caller and would be an error here.
Result<std::string> body_from_json(const nlohmann::json& data) {
    if (data.is_string()) {
        return data.get<std::string>();
    }
    if (data.is_array()) {
        std::string bytes;
        bytes.reserve(data.size());
        for (const auto& item : data) {
            // The type test must come first, since get throws on a value that is not a number. It
            // also turns away -1 and 1.5, and the range test turns away 256.
            if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255) {
                return make_error("invalid args `data`: expected bytes (0 to 255)");
            }
            bytes.push_back(static_cast<char>(item.get<std::uint64_t>()));
        }
        return bytes;
    }
    return make_error("invalid args `data`: expected text, an array of bytes or null");
}

} // namespace

// An optional key that is missing or null leaves the RequestSpec default in place, and unknown
// keys are ignored. Only `url` is required.
Result<RequestSpec> request_spec_from_json(const nlohmann::json& config) {
    if (!config.is_object()) {
        return make_error("invalid args `clientConfig`: expected an object");
    }
    RequestSpec spec;
    if (auto method = config.find("method"); method != config.end() && !method->is_null()) {
        // is_string guards get_ref, which throws when the value has another type.
        if (!method->is_string() || !is_token(method->get_ref<const std::string&>())) {
            return make_error("invalid args `method`: expected an HTTP method");
        }
        spec.method = method->get<std::string>();
    }
    auto url = config.find("url");
    // Unlike the other keys, a null here is an error. The text is only copied; whether it is a
    // usable URL is for parse_target to say.
    if (url == config.end() || !url->is_string()) {
        return make_error("invalid args `url`: expected a string");
    }
    spec.url = url->get<std::string>();
    if (auto headers = config.find("headers"); headers != config.end() && !headers->is_null()) {
        // Shared by both header forms. It appends, so order and repeated names are kept as given.
        auto add = [&](const nlohmann::json& name, const nlohmann::json& value) -> Status {
            if (!name.is_string() || !value.is_string()) {
                return make_error("invalid args `headers`: expected names and values as text");
            }
            spec.headers.emplace_back(name.get<std::string>(), value.get<std::string>());
            return {};
        };
        if (headers->is_array()) {
            for (const auto& pair : *headers) {
                if (!pair.is_array() || pair.size() != 2) {
                    return make_error("invalid args `headers`: expected [name, value] pairs");
                }
                if (Status s = add(pair[0], pair[1]); !s) {
                    return make_error(s.error());
                }
            }
        } else if (headers->is_object()) {
            // An object holds each name once and is walked in key order, so a page that needs
            // repeated names or its own order has to use the array form. The name is wrapped in
            // JSON just to fit `add`.
            for (const auto& [name, value] : headers->items()) {
                if (Status s = add(nlohmann::json(name), value); !s) {
                    return make_error(s.error());
                }
            }
        } else {
            return make_error("invalid args `headers`: expected [name, value] pairs");
        }
    }
    // An empty string or array still sets a body, of 0 bytes, which is not the same as having
    // none.
    if (auto data = config.find("data"); data != config.end() && !data->is_null()) {
        auto body = body_from_json(*data);
        if (!body) {
            return make_error(body.error());
        }
        spec.body = std::move(body.value());
    }
    if (auto redirects = config.find("maxRedirections");
        redirects != config.end() && !redirects->is_null()) {
        // The limit is compared in 64 bits before the cast: 4294967297 narrowed first to a 32-bit
        // unsigned would become 1 and pass.
        if (!redirects->is_number_unsigned() ||
            redirects->get<std::uint64_t>() > max_redirections_allowed) {
            return make_error("invalid args `maxRedirections`: expected 0 to 20");
        }
        spec.max_redirections = static_cast<unsigned>(redirects->get<std::uint64_t>());
    }
    if (auto timeout = config.find("connectTimeout");
        timeout != config.end() && !timeout->is_null()) {
        // Zero is refused because curl reads a connect timeout of 0 as its own default, not as "at
        // once". Without this key the spec stays unset and the client's default_connect_timeout
        // applies.
        if (!timeout->is_number_unsigned() || timeout->get<std::uint64_t>() == 0 ||
            timeout->get<std::uint64_t>() >
                static_cast<std::uint64_t>(max_connect_timeout.count())) {
            return make_error("invalid args `connectTimeout`: expected milliseconds up to ten "
                              "minutes");
        }
        spec.connect_timeout = std::chrono::milliseconds(timeout->get<std::uint64_t>());
    }
    return spec;
}

Status check_request(const RequestSpec& spec, std::size_t max_body) {
    // Compared without case, so "connect" is refused like "CONNECT". The token test is repeated
    // here because a RequestSpec can also be filled without going through the JSON reader.
    if (iequals(spec.method, "CONNECT") || iequals(spec.method, "TRACE") ||
        iequals(spec.method, "TRACK") || !is_token(spec.method)) {
        return make_error("the method " + spec.method + " is not allowed");
    }
    for (const auto& [name, value] : spec.headers) {
        // Form is checked before the forbidden names, so a malformed header is reported as invalid
        // whatever it is called.
        if (!is_token(name) || !valid_header_value(value)) {
            return make_error("invalid header: " + name);
        }
        if (forbidden_header(name)) {
            return make_error("the header " + name + " is set by the client");
        }
    }
    // The size is counted in bytes after decoding, and a body of exactly `max_body` bytes passes.
    if (spec.body && spec.body->size() > max_body) {
        return make_error("the request body is larger than " + std::to_string(max_body) + " bytes");
    }
    return {};
}

// "post" becomes "POST", while an unlisted "purge" is returned unchanged. Transfer::configure
// compares the method with ==, so a lower-case "head" would miss its HEAD branch.
std::string standard_method(const std::string& method) {
    for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
        if (iequals(known, method)) {
            return std::string(known);
        }
    }
    return method;
}

} // namespace merrowtalk::plugins::http
