/*
 * Parses URLs and compiles two kinds of pattern: globs over a whole text, and URL patterns
 * compared component by component. parse_url and UrlPattern::compile cut their text with the same
 * split_url and split_authority and bring scheme, host and port to the same canonical form, so
 * matching is left with plain, case-sensitive comparison. Globs are compiled to tokens over code
 * points, and the text is decoded the same way while matching. Matching leaves a compiled pattern
 * unchanged.
 */
#include "context/patterns.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace merrowtalk::context {

namespace {

// ASCII only and independent of the locale, so a byte of a longer UTF-8 sequence does not count as
// a letter.
constexpr bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

constexpr bool is_hex(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), to_lower);
    return out;
}

bool is_scheme_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// "%" and bytes beyond ASCII are not among them, so a host written with either is refused.
bool is_host_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Schemes whose URLs always have a host and a path of at least "/".
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// Port text to its canonical form: digits only, at most 65535, leading zeros dropped, the
// scheme's default port as "". Absent when the text is not a port.
std::optional<std::string> canonical_port(std::string_view text, std::string_view scheme) {
    if (text.empty()) {
        return std::string();
    }
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value gets no higher than 655359 before the loop gives
        // up and cannot overflow, however long the text.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    std::string port = std::to_string(value);
    // For "https", "0443" becomes 443 and then "", the same as no port at all, so the spellings
    // compare equal. A scheme without a default port compares with "" here, which no number
    // equals.
    if (port == default_port(scheme)) {
        return std::string();
    }
    return port;
}

bool valid_ipv6_literal(std::string_view host) {
    // "[...]" with hex digits, ':' and '.' (embedded IPv4) inside.
    if (host.size() < 3 || host.front() != '[' || host.back() != ']') {
        return false;
    }
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

// Views into the text that was split, valid only as long as it is. An absent piece differs from an
// empty one: "/a?" has an empty query, "/a" has none.
struct SplitUrl {
    std::string_view scheme;
    std::optional<std::string_view> authority;
    std::string_view path;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

// Cuts "scheme:[//authority]path[?query][#fragment]" into its pieces without judging them.
std::optional<SplitUrl> split_url(std::string_view text, bool allow_star) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    SplitUrl split;
    split.scheme = text.substr(0, colon);
    // With `allow_star`, as for patterns, "*" may stand anywhere in the scheme, its first place
    // included.
    const bool scheme_ok = std::all_of(split.scheme.begin(), split.scheme.end(), [&](char c) {
        return is_scheme_char(c) || (allow_star && c == '*');
    });
    if (!scheme_ok || !(is_alpha(split.scheme.front()) || (allow_star && split.scheme[0] == '*'))) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(colon + 1);
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        split.authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    // The fragment goes first because a "?" after "#" belongs to it: "/a#b?c" has the fragment
    // "b?c" and no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        split.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        split.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    split.path = rest;
    return split;
}

// `port` is "" both for "host" and for "host:"; a missing user name or password stays absent,
// which patterns read as "any".
struct Authority {
    std::optional<std::string_view> username;
    std::optional<std::string_view> password;
    std::string_view host;
    std::string_view port;
};

std::optional<Authority> split_authority(std::string_view authority) {
    Authority out;
    std::string_view host_port = authority;
    // Cut at the last "@", so that the host is what follows all of them: "a@b@host" has the user
    // name "a@b". The password starts after the first ":", and may hold more of them.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        host_port = authority.substr(at + 1);
        const std::size_t colon = userinfo.find(':');
        out.username = userinfo.substr(0, colon);
        if (colon != std::string_view::npos) {
            out.password = userinfo.substr(colon + 1);
        }
    }
    // A bracketed host has colons of its own, so it is cut at "]" before a port is looked for:
    // "[::1]:8080" gives "[::1]" and "8080". After the "]" only a ":" may follow.
    if (host_port.starts_with('[')) {
        const std::size_t close = host_port.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        out.host = host_port.substr(0, close + 1);
        const std::string_view after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return std::nullopt;
            }
            out.port = after.substr(1);
        }
        return out;
    }
    // With more than one colon the rest lands in the port: "host:1:2" gives "1:2", which
    // canonical_port refuses.
    const std::size_t colon = host_port.find(':');
    out.host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) {
        out.port = host_port.substr(colon + 1);
    }
    return out;
}

bool has_control_or_space(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass as control
        // characters without the cast.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// One code point from `text` at `pos`; a byte that does not start a well-formed sequence stands
// for itself in the lone-surrogate range, which no well-formed text can produce.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const unsigned char lead = byte(0);
    const char32_t invalid = 0xDC00 + lead;
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t cp = 0;
    // The smallest code point that needs this many bytes. It catches overlong forms: 0xC0 0xAF
    // decodes to 0x2F, below 0x80, and so the first byte stands for itself.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {invalid, 1};
    }
    // A sequence cut off by the end of the text; this also keeps the loop below from reading past
    // it.
    if (pos + length > text.size()) {
        return {invalid, 1};
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) {
            return {invalid, 1};
        }
        // Each further byte adds six bits: 0xE2 0x82 0xAC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Refusing encoded surrogates keeps the range of `invalid` free for bad bytes alone.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {invalid, 1};
    }
    return {cp, length};
}

} // namespace

// Expects the scheme in lower case; "file" is among those that have no default and give "".
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return "80";
    }
    if (scheme == "https" || scheme == "wss") {
        return "443";
    }
    if (scheme == "ftp") {
        return "21";
    }
    return {};
}

std::optional<Url> parse_url(std::string_view text) {
    if (text.empty() || has_control_or_space(text)) {
        return std::nullopt;
    }
    const auto split = split_url(text, false);
    if (!split) {
        return std::nullopt;
    }
    Url url;
    // Lowered before anything else looks at it, since is_special and default_port know only
    // lower-case names.
    url.scheme = lower(split->scheme);
    const bool special = is_special(url.scheme);
    if (split->authority) {
        const auto authority = split_authority(*split->authority);
        if (!authority) {
            return std::nullopt;
        }
        url.has_authority = true;
        // From here on an absent user name or password and an empty one are the same.
        url.username = authority->username.value_or("");
        url.password = authority->password.value_or("");
        if (authority->host.starts_with('[')) {
            if (!valid_ipv6_literal(authority->host)) {
                return std::nullopt;
            }
        } else if (!std::all_of(authority->host.begin(), authority->host.end(), is_host_char)) {
            return std::nullopt;
        }
        url.host = lower(authority->host);
        if (url.host.empty() && special && url.scheme != "file") {
            return std::nullopt;
        }
        auto port = canonical_port(authority->port, url.scheme);
        if (!port) {
            return std::nullopt;
        }
        url.port = std::move(*port);
    } else if (special) {
        // "http:host" is refused, while "mailto:" and its like go on without an authority.
        return std::nullopt;
    }
    url.path = split->path;
    if (special && url.path.empty()) {
        url.path = "/";
    }
    url.query = split->query.value_or("");
    url.fragment = split->fragment.value_or("");
    return url;
}

// The text is decoded first, so that "?" and the members of a set stand for whole characters
// instead of bytes. Only a range out of order or a "[" without its "]" is an error.
Result<GlobPattern> GlobPattern::compile(std::string_view text) {
    GlobPattern pattern;
    pattern.source_ = std::string(text);
    std::vector<char32_t> chars;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [cp, length] = decode_utf8(text, pos);
        chars.push_back(cp);
        pos += length;
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        Token token;
        switch (chars[i]) {
        case U'*':
            // "a**b" gets the same tokens as "a*b": a second run in a row would match nothing
            // more.
            if (!pattern.tokens_.empty() && pattern.tokens_.back().kind == Token::Kind::any_run) {
                continue;
            }
            token.kind = Token::Kind::any_run;
            break;
        case U'?':
            token.kind = Token::Kind::any_one;
            break;
        case U'[': {
            token.kind = Token::Kind::set;
            std::size_t j = i + 1;
            if (j < chars.size() && (chars[j] == U'!' || chars[j] == U'^')) {
                token.negated = true;
                ++j;
            }
            bool closed = false;
            // A "]" in first place, also after the negation, is a member and does not close the
            // set: "[]a]" matches "]" or "a".
            for (bool first = true; j < chars.size(); first = false) {
                if (chars[j] == U']' && !first) {
                    closed = true;
                    break;
                }
                Range range{chars[j], chars[j]};
                // "-" makes a range only between two characters; in "[a-]" it is a member itself.
                if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
                    range.high = chars[j + 2];
                    j += 2;
                }
                if (range.high < range.low) {
                    return make_error("invalid range in pattern \"" + pattern.source_ + "\"");
                }
                token.ranges.push_back(range);
                ++j;
            }
            if (!closed) {
                return make_error(R"(unclosed "[" in pattern ")" + pattern.source_ + "\"");
            }
            // Leaves `i` on the closing "]", which the loop's own step then passes.
            i = j;
            break;
        }
        default:
            token.ch = chars[i];
            break;
        }
        // A single token of another kind is enough to make matches() walk the tokens instead of
        // comparing the text with the source.
        if (token.kind != Token::Kind::literal) {
            pattern.literal_ = false;
        }
        pattern.tokens_.push_back(std::move(token));
    }
    return pattern;
}

bool GlobPattern::token_matches(const Token& token, char32_t ch) {
    switch (token.kind) {
    case Token::Kind::literal:
        return token.ch == ch;
    case Token::Kind::any_one:
        return true;
    case Token::Kind::set: {
        const bool in_set = std::any_of(token.ranges.begin(), token.ranges.end(),
                                        [&](Range r) { return ch >= r.low && ch <= r.high; });
        // A negated set turns the answer round: "[!a-c]" refuses "b" and takes "d".
        return in_set != token.negated;
    }
    // Runs are handled by matches() itself, as they may take any number of characters.
    case Token::Kind::any_run:
        break;
    }
    return false;
}

// The whole text has to match, not a part of it.
bool GlobPattern::matches(std::string_view text) const {
    if (literal_) {
        return text == source_;
    }
    // Greedy walk that falls back to the last "*": linear in practice, never exponential.
    std::size_t p = 0;
    std::size_t t = 0;
    // The last "*" passed, and the place in the text up to which it reaches so far. An earlier "*"
    // need not be tried again: what came between the two has matched at its earliest place
    // already.
    std::optional<std::size_t> star_token;
    std::size_t star_text = 0;
    while (t < text.size()) {
        if (p < tokens_.size()) {
            if (tokens_[p].kind == Token::Kind::any_run) {
                // The run starts out empty and grows only when what follows it fails.
                star_token = p++;
                star_text = t;
                continue;
            }
            const auto [cp, length] = decode_utf8(text, t);
            if (token_matches(tokens_[p], cp)) {
                ++p;
                t += length;
                continue;
            }
        }
        // Reached on a mismatch and also when the tokens have run out before the text; without a
        // "*" to stretch, neither can be mended.
        if (!star_token) {
            return false;
        }
        // Lets the run take one more character and tries again from there. "*ab" on "aab": the run
        // is empty, "a" fits, "b" fails against the second "a"; the run takes the first "a", and
        // then "ab" fits.
        p = *star_token + 1;
        // Moves by a whole code point, so that the walk does not resume in the middle of a
        // character.
        star_text += decode_utf8(text, star_text).second;
        t = star_text;
    }
    // The text is used up, so the tokens left over may only be runs, which can be empty.
    while (p < tokens_.size() && tokens_[p].kind == Token::Kind::any_run) {
        ++p;
    }
    return p == tokens_.size();
}

namespace {

// Gives one piece more than there are stars, so there is at least one: "a*b*" becomes "a", "b" and
// "", and "*" becomes two empty pieces.
std::vector<std::string> split_on_star(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t star = text.find('*', start);
        pieces.emplace_back(text.substr(start, star - start));
        if (star == std::string_view::npos) {
            return pieces;
        }
        start = star + 1;
    }
}

} // namespace

bool UrlPattern::Part::matches(std::string_view text) const {
    // A single piece means there was no "*", so only the same text matches, and "" matches only
    // empty text.
    if (pieces.size() == 1) {
        return text == pieces.front();
    }
    const std::string& head = pieces.front();
    const std::string& tail = pieces.back();
    // The length is checked so that head and tail cannot share characters: "ab*ba" does not match
    // "aba", though that both starts with "ab" and ends with "ba".
    if (text.size() < head.size() + tail.size() || !text.starts_with(head) ||
        !text.ends_with(tail)) {
        return false;
    }
    std::string_view middle = text.substr(head.size(), text.size() - head.size() - tail.size());
    for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
        // Taking each inner piece at its earliest place leaves the most text for those after it,
        // so no other choice has to be tried.
        const std::size_t found = middle.find(pieces[i]);
        if (found == std::string_view::npos) {
            return false;
        }
        middle.remove_prefix(found + pieces[i].size());
    }
    return true;
}

// Reads the pattern as a URL whose components may hold "*". What is left out gets a meaning of its
// own: any user info, path, query and fragment, but only the scheme's default port.
Result<UrlPattern> UrlPattern::compile(std::string_view text) {
    const auto fail = [&](std::string_view why) {
        return make_error("invalid URL pattern \"" + std::string(text) + "\": " + std::string(why));
    };
    if (text.empty() || has_control_or_space(text)) {
        return fail("empty or containing spaces");
    }
    const auto split = split_url(text, true);
    if (!split) {
        return fail("no scheme");
    }
    const auto part = [](std::string_view piece) { return Part{split_on_star(piece)}; };
    UrlPattern pattern;
    pattern.source_ = std::string(text);
    const std::string scheme = lower(split->scheme);
    pattern.scheme_ = part(scheme);
    // A scheme with a "*" in it is not special, so no host is asked of it.
    const bool special = is_special(scheme);
    if (split->authority) {
        const auto authority = split_authority(*split->authority);
        if (!authority) {
            return fail("unclosed \"[\" in the host");
        }
        pattern.username_ = part(authority->username.value_or("*"));
        pattern.password_ = part(authority->password.value_or("*"));
        const std::string host = lower(authority->host);
        // "*" is allowed in a name but not inside brackets, where valid_ipv6_literal refuses it.
        const bool host_ok = host.starts_with('[')
                                 ? valid_ipv6_literal(host)
                                 : std::all_of(host.begin(), host.end(),
                                               [](char c) { return is_host_char(c) || c == '*'; });
        if (!host_ok) {
            return fail("bad host");
        }
        if (host.empty() && special && scheme != "file") {
            return fail("no host");
        }
        pattern.host_ = part(host);
        if (authority->port == "*") {
            pattern.port_ = part("*");
        } else {
            auto port = canonical_port(authority->port, scheme);
            if (!port) {
                return fail("bad port");
            }
            pattern.port_ = part(*port);
        }
    } else {
        if (special) {
            return fail("no host");
        }
        // Parts made from "" fit only URLs in which these components are empty.
        pattern.username_ = part("");
        pattern.password_ = part("");
        pattern.host_ = part("");
        pattern.port_ = part("");
    }
    const auto or_any = [&](std::optional<std::string_view> piece) {
        return piece && !piece->empty() ? part(*piece) : part("*");
    };
    pattern.path_ = split->path.empty() || split->path == "/" ? part("*") : part(split->path);
    pattern.query_ = or_any(split->query);
    pattern.fragment_ = or_any(split->fragment);
    return pattern;
}

// Since each component is compared on its own, a "*" in the host cannot reach into the path. The
// URL's scheme, host and port have to be in the canonical form parse_url gives them.
bool UrlPattern::matches(const Url& url) const {
    return scheme_.matches(url.scheme) && host_.matches(url.host) && port_.matches(url.port) &&
           path_.matches(url.path) && query_.matches(url.query) &&
           fragment_.matches(url.fragment) && username_.matches(url.username) &&
           password_.matches(url.password);
}

// Text that does not parse as a URL matches no pattern, however wide.
bool UrlPattern::matches(std::string_view url) const {
    const auto parsed = parse_url(url);
    return parsed && matches(*parsed);
}

} // namespace merrowtalk::context
