#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::app {

// Extends a proxy-bypass list with "localhost" and "127.0.0.1". Takes the variable's value (none
// when unset); answers the text to write back, or none when the variable is to stay as it is.
std::optional<std::string> merge_no_proxy(std::optional<std::string_view> current);

// For "NO_PROXY" and then "no_proxy": merge and write back. A value that is not valid UTF-8 is left
// alone. Answers the name of a variable that could not be written, if any.
std::optional<std::string> extend_proxy_bypass();

bool is_valid_utf8(std::string_view text);

} // namespace merrowtalk::app
