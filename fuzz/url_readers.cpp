// The program's URL readers side by side, one input to each:
//  - the strict reader of the access tables (context::parse_url): origins, URL patterns, the
//    scope check, the opener;
//  - the browser-like reader of the updater (plugins::updater::parse_url): manifests, endpoints
//    and, on top of it, the trust check of installer addresses;
//  - the page HTTP client's target reader (plugins::http::parse_target), curl's own parse;
//  - curl as an HTTP client reads a URL text it is handed (the updater's downloads).
// Where two of them accept the input they must agree on scheme, host and port. They may
// legitimately differ where this file says so; any other disagreement stops the run.
#include "app/command_table.hpp"
#include "context/access_authority.hpp"
#include "context/app_config.hpp"
#include "context/patterns.hpp"
#include "desktop_updates/trusted_installer_url.hpp"
#include "fuzz_support.hpp"
#include "net/curl.hpp"
#include "net/header_text.hpp"
#include "plugins/http/target.hpp"
#include "plugins/updater/url.hpp"
#include "plugins/url_scope.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstring>
#include <string>

using merrowtalk::fuzz::expect;
using namespace merrowtalk;

namespace {

// A URL as curl reads it: scheme and host in lower case, the port empty when it is the scheme's
// default, the path, and whether it has user-info.
struct Reading {
    std::string scheme;
    std::string host;
    std::string port;
    std::string path;
    bool has_user_info = false;
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    const net::CurlText owned(text);
    return std::string(text);
}

// The URL as libcurl reads the text it is given for a transfer (CURLOPT_URL): the URL API with
// the flags that the transfer uses.
std::optional<Reading> curl_reading(const std::string& text) {
    const net::UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                             CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) {
        return std::nullopt;
    }
    Reading reading{net::lower_ascii(*scheme), net::lower_ascii(*host), {}, {}, false};
    reading.port = part(url.get(), CURLUPART_PORT).value_or("");
    if (reading.port == context::default_port(reading.scheme)) {
        reading.port.clear();
    }
    reading.path = part(url.get(), CURLUPART_PATH).value_or("/");
    reading.has_user_info = part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD);
    return reading;
}

// The address an IPv4 or IPv6 host names, in any of the forms that a reader accepts, or none.
std::optional<std::array<unsigned char, 16>> address_of(const std::string& host) {
    std::array<unsigned char, 16> bytes{};
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        const std::string inner = host.substr(1, host.size() - 2);
        if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) == 1) {
            return bytes;
        }
        return std::nullopt;
    }
    in_addr v4{};
    if (!host.empty() && inet_aton(host.c_str(), &v4) == 1) {
        std::memcpy(bytes.data(), &v4, sizeof v4);
        return bytes;
    }
    return std::nullopt;
}

// Curl writes an IPv4 address in its four-number form and an IPv6 address in its shortest one;
// the strict reader keeps the text it was given. Either way the same address is the same host.
bool same_host(const std::string& a, const std::string& b) {
    if (a == b) {
        return true;
    }
    const auto x = address_of(a);
    const auto y = address_of(b);
    return x && y && *x == *y;
}

// The schemes that both the strict and the browser-like reader read as web addresses.
bool is_web_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

const std::vector<context::CommandScope>& program_scopes() {
    static const std::vector<context::CommandScope> scopes = [] {
        std::vector<context::CommandScope> out;
        auto authority =
            context::build_access_authority(context::build_app_config(), app::own_commands);
        if (!authority) {
            std::abort();
        }
        for (const auto& [id, scope] : authority->command_scopes()) {
            out.push_back(scope);
        }
        return out;
    }();
    return scopes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // Curl reads its input as a C string.
    if (text.find('\0') != std::string_view::npos) {
        return 0;
    }
    static const std::string update_host = context::build_app_config().update_host;
    constexpr std::string_view version = "1.4.0";

    const auto strict = context::parse_url(text);
    const auto browser = plugins::updater::parse_url(text);
    const auto target = plugins::http::parse_target(text, nullptr);

    // The strict reader and the HTTP client's: the scope check of a page's request reads the
    // URL the way the client connects to it (the target's parts), never the strict way, so the
    // two must agree on whatever the scope can name.
    if (strict && target) {
        const context::Url& t = target->parts;
        expect(strict->scheme == t.scheme, "strict and target readers agree on the scheme");
        expect(same_host(strict->host, t.host), "strict and target readers agree on the host");
        expect(strict->port == t.port, "strict and target readers agree on the port");
        for (const auto& scope : program_scopes()) {
            expect(plugins::url_in_scope(*strict, scope) == plugins::url_in_scope(t, scope),
                   "both readings are in the program's scopes or neither is");
        }
    }

    // The browser-like reader and the HTTP client's: both are curl underneath. The browser
    // reading first trims the text, drops tabs and line breaks and takes backslashes for slashes;
    // the target reader refuses such text, so where both accept, those steps changed nothing
    // before the path.
    if (browser && target) {
        const context::Url& t = target->parts;
        expect(browser->scheme == t.scheme, "browser and target readers agree on the scheme");
        expect(browser->host == t.host, "browser and target readers agree on the host");
        expect(browser->port.value_or("") == t.port,
               "browser and target readers agree on the port");
    }

    // The strict reader and the browser-like one, for the schemes that both read as a browser
    // reads web addresses. Other schemes have an authority for the strict reader only after
    // "//", for curl also after one slash or none; no reader's user looks at the host of such a
    // URL (the trust check wants https, the opener and the scopes http or https, the local
    // origin is the strict reader's alone). The strict reader ends the user-info at the last "@"
    // before the host and takes a backslash as a byte of it; a browser ends the host at a
    // backslash. Every user of the strict reader that looks at a host refuses a URL with
    // user-info (the opener; origins from the engine carry none), and the trust check refuses
    // user-info too, so only URLs without it must agree on host and port.
    if (strict && browser && is_web_scheme(strict->scheme)) {
        expect(strict->scheme == browser->scheme, "strict and browser readers agree on the scheme");
        const bool user_info = !strict->username.empty() || !strict->password.empty() ||
                               !browser->user.empty() || browser->password.has_value();
        if (!user_info) {
            expect(same_host(strict->host, browser->host),
                   "strict and browser readers agree on the host");
            expect(strict->port == browser->port.value_or(""),
                   "strict and browser readers agree on the port");
        }
    }

    // What the updater hands curl: never the text as given, which curl may read otherwise (a
    // backslash ends a browser's host, not curl's), but the URL as the browser-like reader read
    // it. Curl reads that back the same, or refuses it (a query or fragment with bytes that a
    // browser keeps and curl does not take), and the transfer fails. A number that curl decoded
    // from escapes is an IPv4 address once written out, as a browser reads it from the start.
    if (browser) {
        const std::string sent = plugins::updater::url_text(*browser);
        if (const auto sent_reading = curl_reading(sent)) {
            expect(sent_reading->scheme == browser->scheme, "curl reads the sent scheme");
            expect(same_host(sent_reading->host, browser->host), "curl reads the sent host");
            expect(sent_reading->port == browser->port.value_or(""), "curl reads the sent port");
        }
    }

    // An installer address that the trust check accepts is fetched from the update host, over
    // HTTPS, at the installer path, and from nowhere else.
    if (updates::is_trusted_installer_url(text, version, update_host)) {
        expect(browser.has_value(), "a trusted address reads");
        const auto fetched = curl_reading(plugins::updater::url_text(*browser));
        expect(fetched.has_value(), "a trusted address can be fetched");
        expect(fetched->scheme == "https" && fetched->host == update_host &&
                   fetched->port.empty() && !fetched->has_user_info &&
                   fetched->path == updates::installer_path(version),
               "a trusted address is fetched from the installer path on the update host");
    }
    return 0;
}
