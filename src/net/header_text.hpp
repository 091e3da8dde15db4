#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small readers of HTTP header text, shared by the server and the curl clients.
namespace merrowtalk::net {

// ASCII lower case.
std::string lower_ascii(std::string_view text);
bool iequals(std::string_view a, std::string_view b);
// A token: one or more of the characters a method or a field name may hold.
bool is_token(std::string_view text);
// `text` without the spaces and tabs around it.
std::string_view trim_ows(std::string_view text);
// A header line as curl hands it over, without the spaces and tabs around it and without its line
// end.
std::string_view trim_header_line(std::string_view line);
// The non-empty elements of a comma-separated field value, each trimmed.
std::vector<std::string_view> list_elements(std::string_view value);
// Parses a "Content-Length" value: decimal digits with an optional leading "+", at most 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

} // namespace merrowtalk::net
