/*
 * Turns URL text into its parts the way a browser reads it, and writes such parts out again.
 * parse_url trims the text, cuts off scheme, fragment and query itself, normalises the rest and
 * hands curl's URL parser only scheme, authority and path; the parts curl gives back are then
 * checked, lower-cased or dropped. url_text joins the parts, so parsing a text and writing the
 * result yields its normal form. No state is kept between calls.
 */
#include "plugins/updater/url.hpp"

#include "context/patterns.hpp"

#include <algorithm>
#include <curl/curl.h>
#include <memory>
#include <vector>

namespace merrowtalk::plugins::updater {
namespace {

// Frees the curl handle on each return path of parse_url, the early ones included.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Touches A to Z only, whatever the locale; bytes of a UTF-8 sequence pass unchanged.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return ascii_lower(c); });
    return out;
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

std::string trim_and_strip(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // trimmed as if they were controls.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_space(text.back())) {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out.push_back(c);
        }
    }
    return out;
}

// A browser refuses a host that holds, once its escapes are decoded, one of the characters that
// end or split a host, or a "%"; curl takes some of them, and the host it then writes out is read
// back as another one ("%4%41" decodes to "%4A", which reads back as "J").
bool valid_host(std::string_view host) {
    if (host.starts_with('[')) {
        return true; // curl checks an IPv6 address whole
    }
    return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
               std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos;
    });
}

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    // A part that is absent and a part that curl fails to give look the same to the caller. The
    // string belongs to curl, so it is copied before curl_free releases it.
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
        return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
}

bool is_dot_segment(std::string_view segment) {
    std::string s = ascii_lower(segment);
    return s == "." || s == "%2e";
}

bool is_double_dot_segment(std::string_view segment) {
    std::string s = ascii_lower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// Percent-encodes what a browser encodes in a path, and spells "%2e" dot segments as dots so that
// curl removes them as a browser would.
std::string browser_path(std::string_view path) {
    std::string encoded;
    for (char c : path) {
        auto b = static_cast<unsigned char>(c);
        // "%" is not in this list, so escapes already in the path stay as they are and are not
        // encoded twice. Bytes outside ASCII are encoded one by one: "é" in UTF-8 is C3 A9 and
        // becomes "%C3%A9".
        bool encode = b < 0x20 || b >= 0x7F || c == ' ' || c == '"' || c == '<' || c == '>' ||
                      c == '`' || c == '{' || c == '}';
        if (encode) {
            static constexpr char hex[] = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[b >> 4];
            encoded += hex[b & 0x0F];
        } else {
            encoded += c;
        }
    }
    std::string out;
    std::size_t start = 0;
    while (start <= encoded.size()) {
        auto slash = encoded.find('/', start);
        auto end = slash == std::string::npos ? encoded.size() : slash;
        std::string_view segment(encoded.data() + start, end - start);
        // The double-dot forms, such as ".%2E", are compared as whole segments, so a name like
        // "a%2e" keeps its escape.
        if (is_double_dot_segment(segment)) {
            out += "..";
        } else if (is_dot_segment(segment)) {
            out += ".";
        } else {
            out += segment;
        }
        if (slash == std::string::npos) {
            break;
        }
        out += '/';
        start = slash + 1;
    }
    return out;
}

} // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
    std::string text = trim_and_strip(input);

    auto colon = text.find(':');
    // Refusing a leading colon also ensures that the scheme is not empty when its first character
    // is read below.
    if (colon == std::string::npos || colon == 0) {
        return std::nullopt;
    }
    std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
    auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    if (!(scheme[0] >= 'a' && scheme[0] <= 'z') ||
        !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
        return std::nullopt;
    }

    std::string rest = text.substr(colon + 1);
    std::optional<std::string> fragment;
    // The fragment must come off before the query: in "a#b?c" the question mark belongs to the
    // fragment, and there is no query.
    if (auto hash = rest.find('#'); hash != std::string::npos) {
        fragment = rest.substr(hash + 1);
        rest.resize(hash);
    }
    std::optional<std::string> query;
    if (auto question = rest.find('?'); question != std::string::npos) {
        query = rest.substr(question + 1);
        rest.resize(question);
    }

    std::string rebuilt;
    if (is_special(scheme)) {
        std::replace(rest.begin(), rest.end(), '\\', '/');
        auto authority_start = rest.find_first_not_of('/');
        if (authority_start == std::string::npos) {
            return std::nullopt;
        }
        rest.erase(0, authority_start);
        auto path_start = rest.find('/');
        std::string authority = rest.substr(0, path_start);
        std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
        rebuilt = scheme + "://" + authority + browser_path(path);
    } else {
        rebuilt = scheme + ":" + rest;
    }

    // The flag lets curl take schemes it has no transfer support for. Query and fragment are not
    // part of this text; they go into the result as they were cut off, without any encoding.
    UrlHandle url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, rebuilt.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                    CURLUE_OK) {
        return std::nullopt;
    }

    ParsedUrl parsed;
    parsed.scheme = scheme;
    parsed.user = get_part(url.get(), CURLUPART_USER).value_or("");
    parsed.password = get_part(url.get(), CURLUPART_PASSWORD);
    if (parsed.password && parsed.password->empty()) {
        parsed.password.reset();
    }
    auto host = get_part(url.get(), CURLUPART_HOST);
    if (!host || !valid_host(*host)) {
        return std::nullopt;
    }
    parsed.host = ascii_lower(*host);
    // The flag drops the default port of a scheme curl knows; the comparison after it does the
    // same by the context's own table.
    parsed.port = get_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    if (parsed.port && *parsed.port == context::default_port(scheme)) {
        parsed.port.reset();
    }
    parsed.path = get_part(url.get(), CURLUPART_PATH).value_or("/");
    parsed.query = std::move(query);
    parsed.fragment = std::move(fragment);
    return parsed;
}

// Expects parts as parse_url leaves them, since nothing is escaped or checked here. An empty query
// or fragment still writes its "?" or "#", while an absent one writes nothing.
std::string url_text(const ParsedUrl& url) {
    std::string text = url.scheme + "://";
    if (!url.user.empty() || url.password) {
        text += url.user;
        if (url.password) {
            text += ':' + *url.password;
        }
        text += '@';
    }
    text += url.host;
    if (url.port) {
        text += ':' + *url.port;
    }
    text += url.path;
    if (url.query) {
        text += '?' + *url.query;
    }
    if (url.fragment) {
        text += '#' + *url.fragment;
    }
    return text;
}

} // namespace merrowtalk::plugins::updater
