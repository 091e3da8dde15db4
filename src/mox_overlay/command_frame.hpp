#pragma once

#include "support/result.hpp"

#include <string_view>

namespace merrowtalk::mox {

// Which window may call which overlay command, compared byte for byte. Answers
// "window is not authorized" for every pair outside the table.
[[nodiscard]] Status authorize_command(std::string_view window_label, std::string_view command);

} // namespace merrowtalk::mox
