/*
 * Gives the overlay code its window labels and the state event's name.
 */
#pragma once

#include "context/window_labels.hpp"

#include <string_view>

namespace merrowtalk::mox {

using context::main_window_label;
using context::overlay_window_label;
inline constexpr std::string_view state_event = "mox://state";

} // namespace merrowtalk::mox
