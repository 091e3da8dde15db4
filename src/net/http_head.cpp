/*
 * Turns the bytes at the start of the input into a request head, or says why it cannot. The input
 * is first split into lines up to the empty one, and only then are the request line and the fields
 * parsed. No state is kept between calls: after incomplete, the caller passes the same bytes again
 * with more behind them. The head owns copies of its text, so it can outlive the input.
 */
#include "net/http_head.hpp"

namespace merrowtalk::net {
namespace {

bool parse_request_line(std::string_view line, HeadRead& read) {
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return false;
    }
    const std::string_view method = line.substr(0, first);
    // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (!is_token(method) || target.empty()) {
        return false;
    }
    for (const char c : target) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f) {
            return false;
        }
    }
    if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
        version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return false;
    }
    read.head.method = std::string(method);
    read.head.target = std::string(target);
    // Another major version, such as HTTP/2.0, is still well formed: the result is true and the
    // outcome tells it apart.
    if (version[5] != '1') {
        read.outcome = HeadRead::Outcome::version;
        return true;
    }
    // A later 1.x speaks at least 1.1.
    read.head.minor_version = version[7] == '0' ? 0 : 1;
    return true;
}

bool parse_field(std::string_view line, RequestHead& head) {
    // The first colon ends the name, so "Host: a:80" gives "host" and "a:80".
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) {
        return false;
    }
    const std::string_view value = trim_ows(line.substr(colon + 1));
    for (const char c : value) {
        // Without the cast, a signed char would make bytes from 0x80 up negative and refuse them
        // as control characters; here they pass.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7f) {
            return false;
        }
    }
    head.fields.push_back({lower_ascii(line.substr(0, colon)), std::string(value)});
    return true;
}

} // namespace

// The views point into fields and last only while that vector is unchanged. The comparison is
// exact because parse_field stores names in lower case.
std::vector<std::string_view> RequestHead::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Field& field : fields) {
        if (field.name == name) {
            out.emplace_back(field.value);
        }
    }
    return out;
}

bool RequestHead::has_token(std::string_view name, std::string_view token) const {
    for (const std::string_view value : values(name)) {
        for (const std::string_view element : list_elements(value)) {
            if (iequals(element, token)) {
                return true;
            }
        }
    }
    return false;
}

HeadRead read_request_head(std::string_view bytes) {
    HeadRead read;
    std::size_t pos = 0;
    // Blank lines before a request are allowed (some clients send one after a body).
    while (pos < bytes.size() && (bytes[pos] == '\n' || bytes[pos] == '\r')) {
        if (bytes[pos] == '\r') {
            // This CR may be half of a CRLF: the loop below finds no newline and reports
            // incomplete, unless the size limit is reached.
            if (pos + 1 == bytes.size()) {
                break;
            }
            if (bytes[pos + 1] != '\n') {
                read.outcome = HeadRead::Outcome::malformed;
                return read;
            }
            ++pos;
        }
        ++pos;
    }
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t newline = bytes.find('\n', pos);
        // The limit counts from the start of bytes. A newline at index 16383 makes exactly 16384
        // bytes and passes; 16384 bytes with the line still open are refused, since its newline
        // would exceed the limit.
        if (newline == std::string_view::npos ? bytes.size() >= max_head_size
                                              : newline + 1 > max_head_size) {
            read.outcome = HeadRead::Outcome::too_large;
            return read;
        }
        if (newline == std::string_view::npos) {
            read.outcome = HeadRead::Outcome::incomplete;
            return read;
        }
        std::string_view line = bytes.substr(pos, newline - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        pos = newline + 1;
        if (line.find('\r') != std::string_view::npos) {
            read.outcome = HeadRead::Outcome::malformed;
            return read;
        }
        if (line.empty()) {
            if (lines.empty()) {
                read.outcome = HeadRead::Outcome::malformed;
                return read;
            }
            break;
        }
        lines.push_back(line);
        // The extra one is the request line, so the 102nd line is refused.
        if (lines.size() > max_fields + 1) {
            read.outcome = HeadRead::Outcome::too_large;
            return read;
        }
    }
    // Set before parsing because parse_request_line may replace it with version.
    read.outcome = HeadRead::Outcome::complete;
    if (!parse_request_line(lines.front(), read)) {
        read.outcome = HeadRead::Outcome::malformed;
        return read;
    }
    if (read.outcome == HeadRead::Outcome::version) {
        return read;
    }
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A line that starts with white space would continue the previous one (obsolete
        // folding): refused rather than guessed at.
        if (lines[i].front() == ' ' || lines[i].front() == '\t' ||
            !parse_field(lines[i], read.head)) {
            read.outcome = HeadRead::Outcome::malformed;
            read.head = {};
            return read;
        }
    }
    // pos is just past the empty line, where a body or the next request starts; the other outcomes
    // leave length at 0.
    read.length = pos;
    return read;
}

} // namespace merrowtalk::net
