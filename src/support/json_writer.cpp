/*
 * Appends JSON values to a caller's string without clearing it, so a document can be built piece
 * by piece. Strings are scanned once, with stretches that need no change copied in one go and the
 * rest escaped or replaced. The UTF-8 check shares its sequence test with the string writer, so
 * both agree on what is well formed. Doubles are turned into their shortest digits and an
 * exponent, from which the layout is chosen.
 */
#include "support/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace merrowtalk::support {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    // Plain char may be signed, which would make bytes from 0x80 up compare as negative.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    // Limits for the second byte, narrowed below for four lead bytes. Later bytes always range
    // from 0x80 to 0xBF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) {
            // Below 0xA0 the sequence would be an overlong form of a character under U+0800.
            low = 0xA0;
        } else if (lead == 0xED) {
            // Above 0x9F lie the surrogates, U+D800 to U+DFFF, which UTF-8 does not allow.
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) {
            // Below 0x90 the sequence would be an overlong form of a character under U+10000.
            low = 0x90;
        } else if (lead == 0xF4) {
            // Above 0x8F the sequence would pass U+10FFFF, the last code point.
            high = 0x8F;
        }
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) {
        return 0;
    }
    if (byte(i + 1) < low || byte(i + 1) > high) {
        return 0;
    }
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
            return 0;
        }
    }
    return length;
}

} // namespace

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
        } else if (const std::size_t length = utf8_sequence_length(text, i); length > 0) {
            i += length;
        } else {
            return false;
        }
    }
    return true;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run_start = 0;
    std::size_t i = 0;
    // Copies the pending stretch from `run_start` up to `i`. Each caller in the loop then moves
    // `run_start` past the byte it replaced, or that byte would be copied as well.
    const auto flush = [&] { out.append(text.substr(run_start, i - run_start)); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (const std::size_t length = utf8_sequence_length(text, i); length > 0) {
                i += length;
                continue;
            }
            // Only one byte is replaced before scanning resumes, so a cut-off "E2 82" at the end
            // becomes two U+FFFD, and a valid character right after a bad byte is kept.
            flush();
            out.append("\xEF\xBF\xBD");
            run_start = ++i;
            continue;
        }
        flush();
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
            break;
        }
        run_start = ++i;
    }
    flush();
    out.push_back('"');
}

void append_json_u64(std::string& out, std::uint64_t value) {
    // The largest value has 20 digits, so the conversion cannot run out of room.
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out.append(buffer.data(), result.ptr);
}

void append_json_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.25e+01", laid out the way the pages'
    // JSON reader expects.
    std::array<char, 40> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    std::string_view text(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    if (!text.empty() && text.front() == '-') {
        out.push_back('-');
        text.remove_prefix(1);
    }
    const std::size_t e_at = text.find('e');
    std::string digits;
    // Drops the point, so "1.25e+01" leaves the digits "125" and the exponent 1.
    for (char c : text.substr(0, e_at)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    const std::string_view exponent_text = text.substr(e_at + 1);
    // from_chars accepts a minus sign but no plus sign, so the plus is skipped.
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1; // digits × 10^(point − length)
    const int trailing_zeros = point - length;
    // Whole numbers: 280 has digits "28" and point 3, so one zero is added to give "280.0". Zero
    // takes this path too, as "0.0". 1e15 is still written out, while 1e16 has point 17 and goes
    // to the exponent form.
    if (trailing_zeros >= 0 && point <= 16) {
        out.append(digits);
        out.append(static_cast<std::size_t>(trailing_zeros), '0');
        out.append(".0");
    } else if (point > 0 && point <= 16) {
        // The point falls inside the digits: "125" with point 2 gives "12.5".
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // Small fractions: 0.00001 has point -4, so four zeros precede the "1". 0.000001 has point
        // -5 and becomes "1e-6".
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else {
        out.push_back(digits.front());
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out.append(std::to_string(point - 1));
    }
}

void append_json_bool(std::string& out, bool value) {
    out.append(value ? "true" : "false");
}

} // namespace merrowtalk::support
