#include "app/proxy.hpp"

#include <cstdlib>
#include <vector>

namespace merrowtalk::app {
namespace {

// Decodes one UTF-8 sequence at `i`; answers the code point, or -1 for an invalid sequence.
long decode(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte gives the number of continuation bytes and, through the shifted mask, its own
    // payload bits. For C3 A9, `extra` is 1, `cp` starts as 3, and the next byte makes it E9.
    int extra = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : -1;
    // Also refuses a sequence cut off by the end of the text. `i` must be below `s.size()` on
    // entry.
    if (extra < 0 || s.size() - i <= static_cast<std::size_t>(extra)) {
        return -1;
    }
    long cp = b0 & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char b = byte(i + static_cast<std::size_t>(k));
        if ((b & 0xC0) != 0x80) {
            return -1;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    static constexpr long min_for[] = {0, 0x80, 0x800, 0x10000};
    // Refuses surrogates, values past the Unicode range and overlong forms: C0 AF would give 2F,
    // below the 80 that two bytes require.
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    // `i` moves only on success, so after -1 a caller has to stop or it would read the same bytes
    // again.
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

bool is_unicode_space(long cp) {
    switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim(std::string_view s) {
    // Leading: decode forward.
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        long cp = decode(s, next);
        if (cp < 0 || !is_unicode_space(cp)) {
            break;
        }
        i = next;
    }
    s.remove_prefix(i);
    // Trailing: find the end of the last non-space code point.
    std::size_t end = 0;
    // UTF-8 is decoded forwards, so the end is found by remembering where the last non-space
    // finished. For "a b ", `end` goes to 1, then 3. An invalid sequence leaves the tail
    // untrimmed.
    for (std::size_t j = 0; j < s.size();) {
        long cp = decode(s, j);
        if (cp < 0) {
            return s;
        }
        if (!is_unicode_space(cp)) {
            end = j;
        }
    }
    return s.substr(0, end);
}

// Folds A to Z only and ignores the locale; other bytes must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') {
            x = static_cast<char>(x - 'A' + 'a');
        }
        if (y >= 'A' && y <= 'Z') {
            y = static_cast<char>(y - 'A' + 'a');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (decode(text, i) < 0) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> merge_no_proxy(std::optional<std::string_view> current) {
    // These are views into `current`. The result is joined into a string of its own, so the
    // variable can be overwritten with it.
    std::vector<std::string_view> entries;
    std::string_view rest = current.value_or(std::string_view{});
    while (true) {
        auto comma = rest.find(',');
        auto piece = trim(rest.substr(0, comma));
        if (!piece.empty()) {
            entries.push_back(piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    for (auto entry : entries) {
        // A lone `*` already exempts every host, so there is nothing to add.
        if (entry == "*") {
            return std::nullopt;
        }
    }
    bool changed = false;
    for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
        bool present = false;
        for (auto entry : entries) {
            present = present || iequals_ascii(entry, host);
        }
        if (!present) {
            entries.push_back(host);
            changed = true;
        }
    }
    // No value means leave the variable alone, which keeps its original spacing and empty entries.
    if (!changed) {
        return std::nullopt;
    }
    std::string out;
    for (auto entry : entries) {
        if (!out.empty()) {
            out += ',';
        }
        out += entry;
    }
    return out;
}

std::optional<std::string> extend_proxy_bypass() {
    for (const char* name : {"NO_PROXY", "no_proxy"}) {
        const char* value = std::getenv(name);
        std::optional<std::string_view> current;
        if (value) {
            // A value that is not UTF-8 is left as it is, and the other name is still handled.
            if (!is_valid_utf8(value)) {
                continue;
            }
            current = value;
        }
        if (auto merged = merge_no_proxy(current)) {
            if (::setenv(name, merged->c_str(), 1) != 0) {
                return std::string(name) + "=" + *merged;
            }
        }
    }
    return std::nullopt;
}

} // namespace merrowtalk::app
