#pragma once

#include "mox_overlay/position_file.hpp"
#include "shell/geometry.hpp"
#include "support/result.hpp"

#include <optional>

namespace merrowtalk::shell {
class AppHandle;
class Window;
} // namespace merrowtalk::shell

namespace merrowtalk::mox {

// Logical pixels. The overlay page draws the mascot box in one corner of the window, chosen by
// the layout flags; placement and the position file convert through these offsets.
inline constexpr double overlay_max_width = 496.0;
inline constexpr double overlay_max_height = 520.0;
inline constexpr double mascot_width = 144.0;
inline constexpr double mascot_height = 156.0;

// Where and how large the overlay window goes on one monitor.
struct PlacementPlan {
    shell::LogicalSize size;
    shell::PhysicalPosition position; // outer top-left corner
    double scale = 1.0;
    bool layout_left = false;
    bool layout_top = false;
    double walk_left = 0.0;
    double walk_right = 0.0;
};

// With `reset` the mascot box is centred on the work area; otherwise it goes to the saved anchor
// when it is usable, else to the default spot near the bottom-right corner.
[[nodiscard]] PlacementPlan plan_placement(const shell::Monitor& monitor,
                                           const std::optional<Position>& saved, bool reset);

// The inverse of the window offset: the mascot anchor of a window at this outer rectangle,
// clamped so that the whole mascot box stays inside the work area.
[[nodiscard]] Position mascot_anchor(const shell::Monitor& monitor,
                                     shell::PhysicalPosition outer_position,
                                     shell::PhysicalSize outer_size, bool layout_left,
                                     bool layout_top);

// Chooses the monitor, sizes and moves the window and records the layout and walk room in the
// Engine. Requests no sync; its callers do. Main thread only.
[[nodiscard]] Status compute_placement(const shell::AppHandle& app, const shell::Window& window,
                                       bool ignore_saved, bool reset);

// Places the window from the position file, or centred while the reset placement holds.
[[nodiscard]] Status apply_placement(const shell::AppHandle& app, const shell::Window& window);

} // namespace merrowtalk::mox
