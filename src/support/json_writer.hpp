#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace merrowtalk::support {

// Appends `text` as a JSON string: quotation mark, reverse solidus and control characters are
// escaped, everything else is copied. A byte sequence that is not UTF-8 becomes U+FFFD so that
// the output always parses.
void append_json_string(std::string& out, std::string_view text);

// Whether `text` is well-formed UTF-8 throughout, as append_json_string reads it.
[[nodiscard]] bool is_utf8(std::string_view text);

void append_json_u64(std::string& out, std::uint64_t value);

// The shortest decimal form that reads back to the same double, with ".0" after a whole number
// ("280.0", "12.5", "1e20", "1.5e-7"); NaN and infinities are written as null.
void append_json_f64(std::string& out, double value);

void append_json_bool(std::string& out, bool value);

} // namespace merrowtalk::support
