#pragma once

#include <string>
#include <string_view>

namespace merrowtalk::support {

// Decodes every "%XX" with two hexadecimal digits; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

} // namespace merrowtalk::support
