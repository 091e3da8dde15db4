#pragma once

#include <string_view>

namespace merrowtalk::mox {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view overlay_window_label = "mox-overlay";
inline constexpr std::string_view state_event = "mox://state";

} // namespace merrowtalk::mox
