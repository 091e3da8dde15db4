/*
 * Parses one tab-separated cookie line and rebuilds it in a single normal form, on which equality
 * and keys rest. The fields are checked as views into the caller's line; then a new text is
 * written, shared between copies, and the cookie's own views are cut from that text.
 */
#include "net/cookie_line.hpp"

#include "net/cookie_limits.hpp"
#include "net/header_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>

namespace merrowtalk::net {
namespace {

constexpr std::string_view http_only_mark = "#HttpOnly_";
constexpr std::size_t field_count = 7;

// The text between the `index`th tab and the next one.
std::string_view field(std::string_view line, std::size_t index) {
    // Counts on a line that has at least `index` tabs, as the text built in parse does; a missing
    // tab would remove nothing, since npos + 1 wraps to 0.
    for (std::size_t i = 0; i < index; ++i) {
        line.remove_prefix(line.find('\t') + 1);
    }
    return line.substr(0, line.find('\t'));
}

} // namespace

std::optional<CookieLine> CookieLine::parse(std::string_view line) {
    std::array<std::string_view, field_count> fields;
    for (std::size_t i = 0; i < field_count; ++i) {
        const std::size_t tab = line.find('\t');
        // A tab must follow each field but the last: a line of six fields fails at the sixth,
        // where the tab is missing, and one of eight at the seventh, where there is one too many.
        if ((tab == std::string_view::npos) != (i + 1 == field_count)) {
            return std::nullopt;
        }
        fields[i] = line.substr(0, tab);
        line.remove_prefix(tab == std::string_view::npos ? line.size() : tab + 1);
    }
    for (const auto& text : fields) {
        // The cast keeps the bytes of UTF-8 text, negative where char is signed, from passing for
        // control characters.
        if (std::any_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
            return std::nullopt;
        }
    }
    std::string_view domain = fields[0];
    const bool http_only = domain.starts_with(http_only_mark);
    if (http_only) {
        domain.remove_prefix(http_only_mark.size());
    }
    // Curl drops the dot and keeps the flag that says whether subdomains are served.
    if (domain.starts_with('.')) {
        domain.remove_prefix(1);
    }
    long long expiry = 0;
    const std::string_view when = fields[4];
    const auto [end, error] = std::from_chars(when.data(), when.data() + when.size(), expiry);
    // The number must fill its field: "12x" stops short of the end and is refused, as is a value
    // too large for long long.
    if (domain.empty() || !fields[2].starts_with('/') || when.empty() || error != std::errc{} ||
        end != when.data() + when.size()) {
        return std::nullopt;
    }
    CookieLine cookie;
    cookie.subdomains_ = iequals(fields[1], "TRUE");
    cookie.secure_ = iequals(fields[3], "TRUE");
    cookie.expiry_ = expiry;
    std::string text;
    // The 40 covers six tabs, two flags of up to five letters and an expiry of up to 20
    // characters, 36 in all.
    text.reserve(http_only_mark.size() + 1 + domain.size() + fields[2].size() + fields[5].size() +
                 fields[6].size() + 40);
    if (http_only) {
        text += http_only_mark;
    }
    if (cookie.subdomains_) {
        text += '.';
    }
    // Lower case here makes the domains in keys compare equal however the line spelled them.
    text += lower_ascii(domain);
    text += cookie.subdomains_ ? "\tTRUE\t" : "\tFALSE\t";
    text += fields[2];
    text += cookie.secure_ ? "\tTRUE\t" : "\tFALSE\t";
    text += std::to_string(expiry);
    text += '\t';
    text += fields[5];
    text += '\t';
    text += fields[6];
    cookie.text_ = std::make_shared<const std::string>(std::move(text));
    // The views must come from the shared text, not from `line`, whose buffer is the caller's.
    // That text stays where it is when the cookie is copied or moved, so the views stay valid.
    const std::string_view own(*cookie.text_);
    cookie.domain_ = field(own, 0);
    // For "#HttpOnly_.a.com" this removes 10 + 1 characters and leaves "a.com".
    cookie.domain_.remove_prefix((http_only ? http_only_mark.size() : 0) +
                                 (cookie.subdomains_ ? 1 : 0));
    cookie.path_ = field(own, 2);
    cookie.name_ = field(own, 5);
    cookie.value_ = field(own, 6);
    return cookie;
}

bool CookieLine::within_limits() const {
    // Name and value share one allowance: a name of 4000 bytes leaves 96 for the value.
    return name_.size() + value_.size() <= max_cookie_name_value_bytes &&
           domain_.size() <= max_cookie_attribute_bytes &&
           path_.size() <= max_cookie_attribute_bytes;
}

} // namespace merrowtalk::net
