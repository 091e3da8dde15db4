#pragma once

#include "mox_overlay/engine.hpp"
#include "mox_overlay/region.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace merrowtalk::shell {
class AppHandle;
}

namespace merrowtalk::mox {

inline constexpr std::size_t max_hit_regions = 8192;
// CSS pixels: no region reaches past this on either axis, and no walk goes further.
inline constexpr double hit_region_extent = 600.0;
inline constexpr double max_walk_offset = 280.0;

// Refuses a walk offset that is not finite or too large ("invalid walk offset"), then too many
// regions or a region with a value not finite, negative or reaching past the extent ("invalid
// hit regions"). An empty list passes.
[[nodiscard]] Status check_hit_regions(const std::vector<Region>& regions,
                                       std::optional<double> walk_offset);

// Where the walk puts the window: the offset kept within the walk room, in physical pixels at
// the placed scale (halves away from zero), added to the placed x in 64 bits and held within the
// 32-bit range. No offset walks the window back to its placed position.
[[nodiscard]] WindowPlacement walked_position(const WindowPlacement& placed,
                                              std::optional<double> walk_offset, double walk_left,
                                              double walk_right);

// The overlay window's shape: input over the regions (CSS pixels × scale, rounded outward),
// everywhere during a drag, nowhere without regions; the regions are also what must show.
[[nodiscard]] shell::WindowShape overlay_shape(const std::vector<Region>& regions,
                                               bool drag_pending, double scale);

// Hands the overlay window the shape that the Engine's regions, drag and placement call for,
// unless the window already has it. Main thread, with the Engine unlocked.
Status refresh_overlay_shape(Engine& engine, const shell::Window& window);

// The overlay page's clickable rectangles after a render, and the walk offset while it walks.
[[nodiscard]] Status mox_hit_regions(const shell::Window& window, const shell::AppHandle& app,
                                     std::string_view epoch, std::vector<Region> regions,
                                     std::optional<double> walk_offset);

// A press on the mascot: the whole window takes the mouse and follows the pointer.
[[nodiscard]] Status mox_start_drag(const shell::Window& window, const shell::AppHandle& app,
                                    std::string_view epoch);

// The release: unless the button is still held, the drag ends and the new place is saved.
[[nodiscard]] Status mox_finish_drag(const shell::Window& window, const shell::AppHandle& app,
                                     std::string_view epoch);

} // namespace merrowtalk::mox
