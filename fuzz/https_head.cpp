// The update client's reading of an answer's head, line by line as curl hands it over, and of
// the length it announces: what the update host (or anyone between) sends before a manifest or
// an installer. The first line is the status curl reports and the body limit, as two numbers;
// the rest is the head.
#include "fuzz_support.hpp"
#include "net/header_text.hpp"
#include "net/https_client.hpp"

#include <charconv>
#include <string>

using merrowtalk::fuzz::expect;
using namespace merrowtalk::net;

namespace {

// "Content-Length" as the standard spells it, read apart from the client's reader: one or more
// decimal digits (a leading "+" tolerated) whose value fits in 64 bits.
std::optional<std::uint64_t> reference_length(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto [numbers, head] =
        merrowtalk::fuzz::first_line(merrowtalk::fuzz::as_text(data, size));
    long status = 0;
    std::uint64_t max_body = 0;
    const std::size_t space = numbers.find(' ');
    if (space != std::string_view::npos) {
        std::from_chars(numbers.data(), numbers.data() + space, status);
        std::from_chars(numbers.data() + space + 1, numbers.data() + numbers.size(), max_body);
    }

    std::optional<std::uint64_t> length;
    // What the reference reads: whether there is a length, and which.
    bool expected_set = false;
    std::uint64_t expected = 0;
    std::string_view rest = head;
    while (!rest.empty()) {
        // Curl hands over one line at a time, its line end included.
        const std::size_t end = rest.find('\n');
        const std::string_view line =
            end == std::string_view::npos ? rest : rest.substr(0, end + 1);
        rest.remove_prefix(line.size());

        const std::string_view trimmed = trim_header_line(line);
        expect(trimmed.empty() || (!is_blank(trimmed.front()) && !is_blank(trimmed.back()) &&
                                   trimmed.back() != '\r' && trimmed.back() != '\n'),
               "a trimmed line has no spaces or tabs around it and no line end");
        const HeadLine kind = read_head_line(line, length);
        // Curl ends the head at a line that starts with a line end.
        expect((kind == HeadLine::end) == (line.front() == '\r' || line.front() == '\n'),
               "only a line that starts with a line end ends the head");
        // Curl takes the protocol's name in any case.
        expect((kind == HeadLine::status) ==
                   (line.size() >= 5 && lower_ascii(line.substr(0, 5)) == "http/"),
               "a status line is one that starts with the protocol");
        if (kind == HeadLine::status) {
            expected_set = false;
            expected = 0;
        } else if (kind == HeadLine::field) {
            const std::size_t colon = line.find(':');
            if (colon != std::string_view::npos &&
                lower_ascii(trim_header_line(line.substr(0, colon))) == "content-length") {
                const auto reference = reference_length(trim_header_line(line.substr(colon + 1)));
                expected_set = reference.has_value();
                expected = reference.value_or(0);
            }
        }
        expect(length.has_value() == expected_set && length.value_or(0) == expected,
               "the announced length is the last one of this answer");
        if (kind == HeadLine::end) {
            const bool refused = announced_too_large(status, length, max_body);
            expect(refused == (status >= 200 && status <= 299 && max_body != 0 && length &&
                               *length > max_body),
                   "only a successful answer over a set limit is refused before its body");
        }
    }
    if (length) {
        expect(parse_content_length(std::to_string(*length)) == length,
               "a length reads back as itself");
    }
    return 0;
}
