/*
 * Cuts, compares and parses HTTP header text byte by byte, independent of the locale. The trimming
 * and splitting functions copy no characters: their views point into the argument's text and last
 * only as long as it does. lower_ascii and iequals share one case folding, which changes only A to
 * Z, so they agree on which names are equal.
 */
#include "net/header_text.hpp"

#include <algorithm>
#include <charconv>

namespace merrowtalk::net {
namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

} // namespace

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads b for as long as a lasts.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_token(std::string_view text) {
    // all_of is true for an empty range, hence the separate test.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trim_header_line(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' ||
                             line.back() == '\n')) {
        line.remove_suffix(1);
    }
    return line;
}

std::vector<std::string_view> list_elements(std::string_view value) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t comma = value.find(',');
        // With no comma left, substr takes the whole rest. "a, ,b," gives "a" and "b".
        const std::string_view element = trim_ows(value.substr(0, comma));
        if (!element.empty()) {
            out.push_back(element);
        }
        if (comma == std::string_view::npos) {
            return out;
        }
        value.remove_prefix(comma + 1);
    }
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    // from_chars takes no plus sign, so one is removed here: "+5" gives 5, while "++5" fails the
    // digit check.
    if (!value.empty() && value.front() == '+') {
        value.remove_prefix(1);
    }
    if (value.empty()) {
        return std::nullopt;
    }
    for (char c : value) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint64_t parsed = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // Digits alone can still overflow: 18446744073709551616 is one past the largest value and
    // gives nullopt.
    if (ec != std::errc{} || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return parsed;
}

} // namespace merrowtalk::net
