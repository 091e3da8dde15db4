/*
 * Picks the inline scripts out of an HTML page and turns bytes into the hash form a
 * content-security policy names them by. The page is scanned once from "<" to "<": comments and
 * elements holding raw text are passed over whole, so that a "<script" inside them is not taken
 * for an element. For a real script the start tag is read first, to learn where the text begins
 * and whether there is a "src", and then the text is cut at the end tag. Nothing is shared between
 * calls.
 */
#include "context/page_scripts.hpp"

#include <array>
#include <sodium.h>

namespace merrowtalk::context {
namespace {

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Only the text is folded, so `word` has to be in lower case already. A word that would run past
// the end of the text is no match.
bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (lower(text[pos + i]) != word[i]) {
            return false;
        }
    }
    return true;
}

// `<name` or `</name` (prefix already matched at `pos`) ends where a tag name may end.
bool name_ends_at(std::string_view text, std::size_t pos) {
    return pos >= text.size() || is_space(text[pos]) || text[pos] == '/' || text[pos] == '>';
}

// Elements whose content is text to the parser: a "<script" inside them is no element.
constexpr std::array<std::string_view, 8> raw_text_elements{
    "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes", "noscript"};

// The position of `</name` (followed by a tag-name end) from `from`, or the text's size.
std::size_t find_end_tag(std::string_view text, std::size_t from, std::string_view name) {
    for (std::size_t pos = text.find("</", from); pos != std::string_view::npos;
         pos = text.find("</", pos + 2)) {
        // The check after the name keeps "</scripts>" from ending a "script".
        if (iequals_at(text, pos + 2, name) && name_ends_at(text, pos + 2 + name.size())) {
            return pos;
        }
    }
    return text.size();
}

struct StartTag {
    // Stays npos when the text ends inside the tag or a quoted value is not closed; inline_scripts
    // then stops scanning.
    std::size_t end = std::string_view::npos; // just past '>'
    bool has_src = false;
};

// Reads the attributes of a start tag from `pos` (just past its name) to its '>'.
StartTag read_start_tag(std::string_view text, std::size_t pos) {
    StartTag tag;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '>') {
            tag.end = pos + 1;
            return tag;
        }
        if (is_space(c) || c == '/') {
            ++pos;
            continue;
        }
        const std::size_t name_start = pos;
        // An "=" in first place counts as part of the name, so each round takes at least one
        // character and the outer loop cannot stand still.
        while (pos < text.size() && !is_space(text[pos]) && text[pos] != '/' && text[pos] != '>' &&
               (text[pos] != '=' || pos == name_start)) {
            ++pos;
        }
        // The length is compared too, so "srcset" does not count, and neither does "data-src",
        // whose name starts earlier.
        if (pos - name_start == 3 && iequals_at(text, name_start, "src")) {
            tag.has_src = true;
        }
        while (pos < text.size() && is_space(text[pos])) {
            ++pos;
        }
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
            while (pos < text.size() && is_space(text[pos])) {
                ++pos;
            }
            if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'')) {
                // A quoted value is skipped as a whole, since a ">" inside it does not end the
                // tag.
                const std::size_t close = text.find(text[pos], pos + 1);
                if (close == std::string_view::npos) {
                    return tag;
                }
                pos = close + 1;
            } else {
                // Unlike in a name, "/" belongs to an unquoted value: in "src=/a.js>" the value
                // runs up to the ">".
                while (pos < text.size() && !is_space(text[pos]) && text[pos] != '>') {
                    ++pos;
                }
            }
        }
    }
    return tag;
}

std::string normalize_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "\r\n" and a lone "\r" each give one "\n": "a\r\nb\rc" becomes "a\nb\nc".
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    std::size_t pos = 0;
    while ((pos = html.find('<', pos)) != std::string_view::npos) {
        if (html.compare(pos, 4, "<!--") == 0) {
            const std::size_t close = html.find("-->", pos + 4);
            if (close == std::string_view::npos) {
                break;
            }
            pos = close + 3;
            continue;
        }
        // 7 is the "<" and the six letters of "script".
        if (iequals_at(html, pos + 1, "script") && name_ends_at(html, pos + 7)) {
            const StartTag tag = read_start_tag(html, pos + 7);
            if (tag.end == std::string_view::npos) {
                break;
            }
            const std::size_t close = find_end_tag(html, tag.end, "script");
            if (!tag.has_src) {
                scripts.push_back(normalize_newlines(html.substr(tag.end, close - tag.end)));
            }
            // The scan goes on at the end tag itself; its "<" is followed by "/", so it matches no
            // name and is stepped over.
            pos = close;
            continue;
        }
        bool skipped = false;
        for (const std::string_view name : raw_text_elements) {
            if (iequals_at(html, pos + 1, name) && name_ends_at(html, pos + 1 + name.size())) {
                const StartTag tag = read_start_tag(html, pos + 1 + name.size());
                pos = tag.end == std::string_view::npos ? html.size()
                                                        : find_end_tag(html, tag.end, name);
                skipped = true;
                break;
            }
        }
        if (!skipped) {
            ++pos;
        }
    }
    return scripts;
}

std::string sha256_source(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    // The length includes the closing zero: 32 digest bytes give 44 characters and the zero, 45 in
    // all. That zero is what lets the string below be built from the bare pointer.
    std::array<char,
               sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)>
        base64{};
    sodium_bin2base64(base64.data(), base64.size(), digest.data(), digest.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64.data()) + "'";
}

} // namespace merrowtalk::context
