/*
 * Turns URL text into a checked Target, so that the scope check and the connection work from one
 * parse. parse_target filters the raw text, lets curl resolve it against the base, checks the
 * result, then writes the normalized scheme and host back to the handle and rebuilds the text from
 * it. same_origin relies on that normalization, as it compares the parts literally.
 */
#include "plugins/http/target.hpp"

#include "net/header_text.hpp"

#include <algorithm>
#include <optional>

namespace merrowtalk::plugins::http {
namespace {

using net::lower_ascii;

constexpr std::size_t max_url_bytes = 16u << 10;

// Accepts lower case only, so the host has to be lowered before it gets here.
bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool valid_host(std::string_view host) {
    // The bracketed form is an IPv6 address such as [::1]. "[]" is too short for it and fails
    // below, since brackets are not host characters.
    if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.';
        });
    }
    return !host.empty() && std::all_of(host.begin(), host.end(), is_host_char);
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    // Curl allocated the text, so the owner is set up before the copy and frees it even if the
    // copy throws.
    net::CurlText owned(text);
    return std::string(text);
}

} // namespace

Result<Target> parse_target(std::string_view text, CURLU* base) {
    if (text.empty() || text.size() > max_url_bytes) {
        return make_error("invalid URL");
    }
    if (std::any_of(text.begin(), text.end(), [](char c) {
            // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20
            // without this cast.
            const auto b = static_cast<unsigned char>(c);
            return b <= 0x20 || b == 0x7f;
        })) {
        return make_error("invalid URL: " + std::string(text));
    }
    Target target;
    // Setting a URL on a handle that already holds one resolves it against that one: base path
    // /x/y with "z" gives /x/z. The copy leaves the caller's base untouched.
    target.handle.reset(base ? curl_url_dup(base) : curl_url());
    if (!target.handle) {
        return make_error("cannot parse the URL");
    }
    const std::string owned(text);
    if (curl_url_set(target.handle.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) {
        return make_error("invalid URL: " + owned);
    }
    CURLU* u = target.handle.get();
    // The checks read the resolved URL, not the text, because a relative redirect takes its scheme
    // and host from the base.
    auto scheme = url_part(u, CURLUPART_SCHEME);
    if (!scheme || (lower_ascii(*scheme) != "http" && lower_ascii(*scheme) != "https")) {
        return make_error("only http and https URLs can be fetched: " + owned);
    }
    if (url_part(u, CURLUPART_USER) || url_part(u, CURLUPART_PASSWORD)) {
        return make_error("URLs with credentials are not allowed: " + owned);
    }
    auto host = url_part(u, CURLUPART_HOST);
    if (!host || !valid_host(lower_ascii(*host))) {
        return make_error("invalid host in URL: " + owned);
    }
    target.parts.scheme = lower_ascii(*scheme);
    target.parts.host = lower_ascii(*host);
    target.parts.has_authority = true;
    if (auto port = url_part(u, CURLUPART_PORT)) {
        // A default port is stored as empty, so https with :443 and https without a port are the
        // same origin. Port 80 on https is kept.
        const bool default_port = (target.parts.scheme == "http" && *port == "80") ||
                                  (target.parts.scheme == "https" && *port == "443");
        target.parts.port = default_port ? "" : *port;
    }
    target.parts.path = url_part(u, CURLUPART_PATH).value_or("/");
    target.parts.query = url_part(u, CURLUPART_QUERY).value_or("");
    // The fragment never leaves the client.
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    // These writes must come before the full URL is read back, so that the handle, parts and text
    // all agree.
    curl_url_set(u, CURLUPART_SCHEME, target.parts.scheme.c_str(), 0);
    curl_url_set(u, CURLUPART_HOST, target.parts.host.c_str(), 0);
    auto full = url_part(u, CURLUPART_URL);
    if (!full) {
        return make_error("invalid URL: " + owned);
    }
    target.text = *full;
    return target;
}

bool same_origin(const context::Url& a, const context::Url& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Other 3xx codes, such as 304, are final answers. Transfer::on_header also wants a Location
// before it stops for a redirect.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

} // namespace merrowtalk::plugins::http
