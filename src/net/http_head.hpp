#pragma once

#include "net/header_text.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::net {

// A request's head as it came: the request line and the header fields, names in lower case and
// values without the white space around them.
struct RequestHead {
    struct Field {
        std::string name;
        std::string value;
    };

    std::string method;
    std::string target;
    int minor_version = 1; // HTTP/1.<minor_version>
    std::vector<Field> fields;

    // Every value of the field `name` (lower case), in the order they came.
    std::vector<std::string_view> values(std::string_view name) const;
    // True when one of the comma-separated elements of the field `name` is `token`, ignoring
    // ASCII case ("Connection: keep-alive, Close").
    bool has_token(std::string_view name, std::string_view token) const;
};

// The most a request head may take, blank lines before it included; more is refused.
inline constexpr std::size_t max_head_size = 16 * 1024;
inline constexpr std::size_t max_fields = 100;

struct HeadRead {
    enum class Outcome {
        complete,   // `head` holds the request, `length` bytes of the input were its head
        incomplete, // more bytes are needed
        malformed,  // not a request head
        too_large,  // longer than max_head_size, or more than max_fields fields
        version,    // an HTTP version other than 1.x
    };
    Outcome outcome = Outcome::incomplete;
    RequestHead head;
    std::size_t length = 0;
};

// Reads the request head at the start of `bytes`. Lines end in CRLF (a bare LF is taken too);
// blank lines before the request line are skipped. Strict where leniency lets two readers
// disagree: no white space before a field's colon, no folded lines, no bare CR, no control
// characters in values, exactly one space between the request line's parts.
HeadRead read_request_head(std::string_view bytes);

} // namespace merrowtalk::net
