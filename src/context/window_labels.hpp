#pragma once

#include <string_view>

namespace merrowtalk::context {

// The program's two windows, by the labels that pages, commands and the access tables know them by.
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view overlay_window_label = "mox-overlay";

} // namespace merrowtalk::context
