/*
 * Converts a mascot anchor, in logical pixels from the work area's corner, into a physical window
 * rectangle and back. compute_placement picks a monitor, leaves the arithmetic to plan_placement,
 * records the layout, sizes and moves the window, then records the position and the walk room. The
 * Engine's lock is not held during the size and move calls. A changed layout or walk room raises
 * the model's revision and drops the ready acknowledgement.
 */
#include "mox_overlay/placement.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/hit_regions.hpp"
#include "shell/app.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace merrowtalk::mox {
namespace {

// A monitor that reports no usable scale is treated as unscaled rather than dividing by it.
double usable_scale(const shell::Monitor& monitor) {
    const double s = monitor.scale_factor;
    return std::isfinite(s) && s > 0.0 ? s : 1.0;
}

// Converting a double outside the integer's range is undefined in C++, so NaN becomes 0 and values
// beyond the limits stop at them. Fractions are cut towards zero: -12.7 gives -12.
std::int32_t saturate_to_i32(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    return static_cast<std::int32_t>(truncated);
}

// Screen coordinates wrap like the platform's 32-bit arithmetic instead of overflowing.
std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
    // The detour through unsigned is what makes the sum wrap; signed overflow would be undefined.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

std::int32_t wrapping_sub(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

std::optional<std::string> name_of(const shell::Monitor& monitor) {
    if (monitor.name.empty()) {
        return std::nullopt;
    }
    return monitor.name;
}

std::optional<shell::Monitor> choose_monitor(const shell::AppHandle& app,
                                             const shell::Window& window,
                                             const std::vector<shell::Monitor>& monitors,
                                             const std::optional<Position>& saved, bool reset) {
    if (reset) {
        return app.primary_monitor();
    }
    if (saved) {
        for (const auto& monitor : monitors) {
            // Two absent names compare equal, so a position saved without a monitor name goes to
            // the first unnamed monitor.
            if (name_of(monitor) == saved->monitor) {
                return monitor;
            }
        }
    }
    // When the saved monitor is not listed, the saved anchor is still used: plan_placement applies
    // it to the monitor chosen here.
    if (auto current = window.current_monitor()) {
        return current.value();
    }
    return app.primary_monitor();
}

bool differs(double a, double b) {
    // NaN differs from everything, itself included.
    return !(a == b);
}

} // namespace

PlacementPlan plan_placement(const shell::Monitor& monitor, const std::optional<Position>& saved,
                             bool reset) {
    PlacementPlan plan;
    plan.scale = usable_scale(monitor);
    const double work_width = monitor.work_area_size.width / plan.scale;
    const double work_height = monitor.work_area_size.height / plan.scale;

    double w = 0.0;
    double h = 0.0;
    double ux = 0.0;
    double uy = 0.0;
    if (reset) {
        // The window's right edge lands at ax + 160, which is work_width / 2 + 88 for a centred
        // box, so a wider window would start left of the work area. A work width of 800 gives w =
        // 488, ax = 328 and ux = 0; 1920 gives w = 496, ax = 888 and ux = 552. The height follows
        // the same pattern with 164 and 86.
        w = std::min(overlay_max_width, work_width / 2.0 + 88.0);
        h = std::min(overlay_max_height, work_height / 2.0 + 86.0);
        const double ax = std::max(work_width - mascot_width, 0.0) / 2.0;
        const double ay = std::max(work_height - mascot_height, 0.0) / 2.0;
        ux = ax - (w - 160.0);
        uy = ay - (h - 164.0);
    } else {
        w = std::min(overlay_max_width, work_width);
        h = std::min(overlay_max_height, work_height);
        const bool usable = saved && std::isfinite(saved->x) && std::isfinite(saved->y);
        // The default leaves 32 pixels between the box and the work area's right and bottom edges:
        // 176 is 144 + 32 and 188 is 156 + 32.
        const double ax = usable ? saved->x : work_width - 176.0;
        const double ay = usable ? saved->y : work_height - 188.0;
        // The box takes the window corner nearer to the work area's edge, so the rest of the
        // window reaches towards the middle. The anchor, the box's top-left corner, decides the
        // side, not the box's centre.
        plan.layout_left = ax < work_width / 2.0;
        plan.layout_top = ay < work_height / 2.0;
        // The box sits 16 pixels from the window's side and 8 from its top or bottom: 160 is 144 +
        // 16 and 164 is 156 + 8. On a 1920-wide work area the default ax of 1744 gives ux = 1744 -
        // 336 = 1408.
        ux = ax - (plan.layout_left ? 16.0 : w - 160.0);
        uy = ay - (plan.layout_top ? 8.0 : h - 164.0);
        // Keeping the window inside can move the box off its anchor: ax = 4 gives ux = -12, raised
        // to 0, and the box then appears at 16.
        ux = std::min(std::max(ux, 0.0), std::max(work_width - w, 0.0));
        uy = std::min(std::max(uy, 0.0), std::max(work_height - h, 0.0));
    }
    plan.size = {w, h};
    // The free width on each side of the window, in logical pixels. With ux = 1408 and w = 496 on
    // a width of 1920, that is 1408 to the left and 16 to the right.
    plan.walk_left = std::max(ux, 0.0);
    plan.walk_right = std::max(work_width - w - ux, 0.0);
    // The work area's origin is already physical, so it is added after scaling: ux = 100 at scale
    // 1.5 with an origin of 2560 gives 2710.
    plan.position = {wrapping_add(saturate_to_i32(ux * plan.scale), monitor.work_area_position.x),
                     wrapping_add(saturate_to_i32(uy * plan.scale), monitor.work_area_position.y)};
    return plan;
}

Position mascot_anchor(const shell::Monitor& monitor, shell::PhysicalPosition outer_position,
                       shell::PhysicalSize outer_size, bool layout_left, bool layout_top) {
    const double s = usable_scale(monitor);
    const double dx = wrapping_sub(outer_position.x, monitor.work_area_position.x);
    const double dy = wrapping_sub(outer_position.y, monitor.work_area_position.y);
    // Uses the same offsets as plan_placement, so the layout flags must be those the window was
    // placed with. Where the plan clamped or cut a fraction, the original anchor does not come
    // back exactly.
    double x = dx / s + (layout_left ? 16.0 : outer_size.width / s - 160.0);
    double y = dy / s + (layout_top ? 8.0 : outer_size.height / s - 164.0);
    x = std::min(std::max(x, 0.0), std::max(monitor.work_area_size.width / s - mascot_width, 0.0));
    y = std::min(std::max(y, 0.0),
                 std::max(monitor.work_area_size.height / s - mascot_height, 0.0));
    return Position{name_of(monitor), x, y};
}

Status compute_placement(const shell::AppHandle& app, const shell::Window& window,
                         bool ignore_saved, bool reset) {
    const std::vector<shell::Monitor> monitors = app.available_monitors();
    const std::optional<Position> saved = ignore_saved ? std::nullopt : load_saved_position(app);
    const auto monitor = choose_monitor(app, window, monitors, saved, reset);
    if (!monitor) {
        return make_error("monitor unavailable");
    }
    const PlacementPlan plan = plan_placement(*monitor, saved, reset);
    const auto engine = engine_of(app);
    {
        // The layout is recorded before the window calls, so it stays recorded even when one of
        // them fails.
        auto state = engine->lock();
        state->reset_placement = reset;
        if (state->model.layout_left != plan.layout_left ||
            state->model.layout_top != plan.layout_top) {
            state->model.layout_left = plan.layout_left;
            state->model.layout_top = plan.layout_top;
            state->ready_acknowledgement.reset();
            ++state->model.revision;
        }
    }
    if (Status sized = window.set_size(plan.size); !sized) {
        return sized;
    }
    if (Status moved = window.set_position(plan.position); !moved) {
        return moved;
    }
    {
        // Reached only after both window calls succeeded, so a failed move leaves the recorded
        // position and walk room as they were.
        auto state = engine->lock();
        const WindowPlacement placed{plan.position.x, plan.position.y, plan.scale};
        state->placed_position = placed;
        state->applied_position = placed;
        if (differs(state->model.walk_left, plan.walk_left) ||
            differs(state->model.walk_right, plan.walk_right)) {
            state->model.walk_left = plan.walk_left;
            state->model.walk_right = plan.walk_right;
            state->ready_acknowledgement.reset();
            ++state->model.revision;
        }
    }
    // The regions are scaled by the placed scale, which may have changed with the monitor.
    (void)refresh_overlay_shape(*engine, window);
    return {};
}

Status apply_placement(const shell::AppHandle& app, const shell::Window& window) {
    bool reset = false;
    {
        // The lock ends with this block because compute_placement takes it again itself.
        auto state = engine_of(app)->lock();
        reset = state->reset_placement;
    }
    return compute_placement(app, window, false, reset);
}

} // namespace merrowtalk::mox
