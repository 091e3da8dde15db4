/*
 * Turns a request path into the key of an embedded asset, names its content type, and prepares a
 * page with its content security policy. A path is decoded and normalised first, then tried
 * against the table under several spellings. For a page, the nonce placeholders in its bytes are
 * replaced and the same nonces, along with the script and style hashes, go into a copy of the
 * configured directives. The page and the policy text returned together belong together, since the
 * nonces are new on each call.
 */
#include "context/asset_resolver.hpp"

#include "support/percent.hpp"

#include <algorithm>
#include <array>
#include <sodium.h>
#include <utility>

namespace merrowtalk::context {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        lo = b0 == 0xe0 ? 0xa0 : 0x80; // no overlong forms
        hi = b0 == 0xed ? 0x9f : 0xbf; // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        // 0xf0 needs at least 0x90 next to avoid overlong forms, and 0xf4 at most 0x8f to stay
        // within U+10FFFF.
        lo = b0 == 0xf0 ? 0x90 : 0x80;
        hi = b0 == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end on a cut-off
    // sequence.
    if (pos + len > s.size()) {
        return 0;
    }
    if (byte(pos + 1) < lo || byte(pos + 1) > hi) {
        return 0;
    }
    for (std::size_t i = 2; i < len; ++i) {
        if (byte(pos + i) < 0x80 || byte(pos + i) > 0xbf) {
            return 0;
        }
    }
    return len;
}

// Advances a single byte after a bad one, so each byte of a broken sequence gets its own U+FFFD:
// the bytes e2 82 41 become two replacement characters and "A".
std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t len = utf8_sequence_length(s, pos);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            ++pos;
        } else {
            out.append(s.substr(pos, len));
            pos += len;
        }
    }
    return out;
}

std::string random_nonce() {
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    return std::to_string(value);
}

// Replaces every occurrence of `placeholder` with a fresh nonce; answers the nonces in order.
std::vector<std::string> fill_nonces(std::vector<std::uint8_t>& page,
                                     std::string_view placeholder) {
    std::vector<std::string> nonces;
    // A view into the page's own buffer, so the page may be overwritten only after the last read
    // from `text`.
    const std::string_view text(reinterpret_cast<const char*>(page.data()), page.size());
    if (text.find(placeholder) == std::string_view::npos) {
        return nonces;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (std::size_t hit = text.find(placeholder); hit != std::string_view::npos;
         hit = text.find(placeholder, pos)) {
        out.append(text.substr(pos, hit - pos));
        nonces.push_back(random_nonce());
        out += nonces.back();
        pos = hit + placeholder.size();
    }
    out.append(text.substr(pos));
    page.assign(out.begin(), out.end());
    return nonces;
}

// Extends the named directive, or creates it if it is missing. With no nonce and no hash of this
// kind it changes nothing, since a newly created directive would take the place of the default-src
// fallback in the browser.
void add_sources(std::vector<CspDirective>& directives, std::string_view name,
                 const std::vector<std::string>& nonces, std::span<const ScriptHash> hashes,
                 ScriptHashKind kind) {
    const bool has_hash = std::any_of(hashes.begin(), hashes.end(),
                                      [&](const ScriptHash& h) { return h.kind == kind; });
    if (nonces.empty() && !has_hash) {
        return;
    }
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const CspDirective& d) { return d.name == name; });
    if (it == directives.end()) {
        directives.push_back(CspDirective{std::string(name), {}});
        // push_back may have moved the elements, so the iterator is taken again.
        it = std::prev(directives.end());
    }
    auto& sources = it->sources;
    // A directive created here no longer falls back to default-src, so without 'self' the page's
    // own files would not be covered by it.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
        sources.emplace_back("'self'");
    }
    for (const auto& nonce : nonces) {
        sources.push_back("'nonce-" + nonce + "'");
    }
    for (const auto& hash : hashes) {
        if (hash.kind == kind) {
            sources.emplace_back(hash.text);
        }
    }
}

} // namespace

// Gives a key with a leading slash and no empty or "." components: "/a//./b/" becomes "/a/b", and
// both "" and "/" become "/index.html". A ".." is not resolved but stays as an ordinary component.
std::string asset_key_for_path(std::string_view request_path) {
    std::string_view path = request_path;
    if (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    // Decoding comes before the split, so an encoded slash separates components too. `rest` views
    // this string, which therefore has to stay alive until the key is built.
    std::string decoded = utf8_lossy(support::percent_decode(path));
    std::string_view rest = decoded;
    if (rest.empty()) {
        rest = "index.html";
    } else if (rest.front() == '/') {
        rest.remove_prefix(1);
    }
    std::string key;
    key.reserve(rest.size() + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find('/', start);
        if (end == std::string_view::npos) {
            end = rest.size();
        }
        const std::string_view component = rest.substr(start, end - start);
        if (!component.empty() && component != ".") {
            key += '/';
            key.append(component);
        }
        start = end + 1;
    }
    // Reached with no components left, for example for "//": one slash is cut at the end, the
    // other at the front.
    return key.empty() ? std::string("/") : key;
}

// For "/about" the order is "/about", "/about.html", "/about/index.html" and then "/index.html",
// so an unknown path gets the start page. It fails only when the table lacks that page as well.
// The answer is the key that matched, whose extension may be missing from the request.
Result<std::string> resolve_asset_key(const AssetTable& table, std::string_view request_path) {
    const std::string key = asset_key_for_path(request_path);
    for (std::string candidate : {key, key + ".html", key + "/index.html"}) {
        if (table.contains(candidate)) {
            return candidate;
        }
    }
    if (table.contains("/index.html")) {
        return std::string("/index.html");
    }
    return make_error("asset not found: " + std::string(request_path));
}

// Each placeholder gets a nonce of its own, so a page with three script placeholders adds three
// nonces to script-src. The policy is written after both add_sources calls, and the page is moved
// out last.
ServedPage build_page_policy(const std::vector<CspDirective>& configured,
                             std::span<const ScriptHash> hashes, std::vector<std::uint8_t> page) {
    const std::vector<std::string> script_nonces = fill_nonces(page, script_nonce_placeholder);
    const std::vector<std::string> style_nonces = fill_nonces(page, style_nonce_placeholder);
    std::vector<CspDirective> directives = configured;
    add_sources(directives, "script-src", script_nonces, hashes, ScriptHashKind::script);
    add_sources(directives, "style-src", style_nonces, hashes, ScriptHashKind::style);
    return ServedPage{csp_header_value(directives), std::move(page)};
}

// A directive without sources is written as its bare name, with no trailing space.
std::string csp_header_value(const std::vector<CspDirective>& directives) {
    std::string out;
    for (const auto& directive : directives) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive.name;
        for (const auto& source : directive.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

std::string_view content_type_for(std::string_view key) {
    // The size has to match the rows: a larger one would add entries with an empty extension, a
    // smaller one does not compile.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 34> types{{
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".webmanifest", "application/manifest+json"},
        {".txt", "text/plain; charset=utf-8"},
        {".toml", "text/plain; charset=utf-8"},
        {".xml", "application/xml"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".avif", "image/avif"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".mp3", "audio/mpeg"},
        {".wav", "audio/wav"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".zip", "application/zip"},
        {".tflite", "application/octet-stream"},
        {".bin", "application/octet-stream"},
    }};
    // Cutting off the folders first keeps a dot in a folder name from counting: "/v1.2/readme" has
    // no extension and gets the fallback type.
    const std::size_t slash = key.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        // Only the last dot counts, and ASCII capitals are lowered, so "LOGO.PNG" is found as
        // ".png".
        std::string ext(name.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
            return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        });
        for (const auto& [extension, type] : types) {
            if (ext == extension) {
                return type;
            }
        }
    }
    return "application/octet-stream";
}

} // namespace merrowtalk::context
