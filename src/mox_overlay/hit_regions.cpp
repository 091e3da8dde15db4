/*
 * Turns the clickable regions and walk offset that the page reports into the overlay window's
 * shape and position, and starts and finishes drags. Regions, positions and the drag flag live in
 * the Engine state and are read and changed under its lock; window calls come after the lock is
 * released. refresh_overlay_shape is the common step: the three commands change the state first,
 * then call it to bring the window's shape in line.
 */
#include "mox_overlay/hit_regions.hpp"

#include "mox_overlay/position_file.hpp"
#include "mox_overlay/snapshot.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace merrowtalk::mox {
namespace {

// A double holds each 32-bit integer exactly, so these bounds lose nothing in rounding.
constexpr double i32_min = std::numeric_limits<std::int32_t>::min();
constexpr double i32_max = std::numeric_limits<std::int32_t>::max();

// The finite test is needed besides the sign test, since NaN is not below zero. Two huge finite
// values may add up to infinity, which then fails the extent comparison.
bool usable_region(const Region& region) {
    for (const double value : {region.x, region.y, region.width, region.height}) {
        // -0.0 is not below zero and passes.
        if (!std::isfinite(value) || value < 0.0) {
            return false;
        }
    }
    return region.x + region.width <= hit_region_extent &&
           region.y + region.height <= hit_region_extent;
}

// A pixel edge within what a window coordinate can hold.
std::int64_t edge(double value) {
    // Clamped before the cast, because converting a double that is out of range is undefined.
    return static_cast<std::int64_t>(std::clamp(value, 0.0, i32_max));
}

} // namespace

Status check_hit_regions(const std::vector<Region>& regions, std::optional<double> walk_offset) {
    // An absent offset is valid and later counts as zero.
    if (walk_offset &&
        (!std::isfinite(*walk_offset) || std::fabs(*walk_offset) > max_walk_offset)) {
        return make_error("invalid walk offset");
    }
    if (regions.size() > max_hit_regions ||
        !std::all_of(regions.begin(), regions.end(), usable_region)) {
        return make_error("invalid hit regions");
    }
    return {};
}

// The offset is limited in page units first and scaled after: an offset of 50 with walk_right 30
// and scale 1.5 shifts by 45 pixels, so a placed x of 100 becomes 145.
WindowPlacement walked_position(const WindowPlacement& placed, std::optional<double> walk_offset,
                                double walk_left, double walk_right) {
    // Two plain comparisons work for any pair of limits, while std::clamp requires the lower one
    // not to exceed the upper.
    double clamped = walk_offset.value_or(0.0);
    if (clamped < -walk_left) {
        clamped = -walk_left;
    }
    if (clamped > walk_right) {
        clamped = walk_right;
    }
    const double product = clamped * placed.scale;
    // std::round takes halves away from zero; a NaN product walks nowhere.
    const double shift =
        std::isnan(product) ? 0.0 : std::clamp(std::round(product), i32_min, i32_max);
    // Added in 64 bits, as two 32-bit extremes would overflow, then brought back into range.
    const std::int64_t x = std::clamp<std::int64_t>(
        std::int64_t{placed.x} + static_cast<std::int64_t>(shift),
        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    return WindowPlacement{static_cast<std::int32_t>(x), placed.y, placed.scale};
}

// Rounding outward, a region at x 10 with width 21 and scale 1.25 runs from 12.5 to 38.75 and
// becomes pixels 12 to 39, a width of 27.
shell::WindowShape overlay_shape(const std::vector<Region>& regions, bool drag_pending,
                                 double scale) {
    const double s = std::isfinite(scale) && scale > 0.0 ? scale : 1.0;
    std::vector<shell::PhysicalRect> rects;
    rects.reserve(regions.size());
    for (const Region& region : regions) {
        // An empty (or unordered) rectangle contains no point of the page.
        if (!(region.width > 0.0) || !(region.height > 0.0)) {
            continue;
        }
        // Outward, so that every device pixel that shows part of a region takes the click.
        const std::int64_t left = edge(std::floor(region.x * s));
        const std::int64_t top = edge(std::floor(region.y * s));
        const std::int64_t right = edge(std::ceil((region.x + region.width) * s));
        const std::int64_t bottom = edge(std::ceil((region.y + region.height) * s));
        // Clamping can bring both edges to the same value, which leaves nothing to add.
        if (right > left && bottom > top) {
            rects.push_back(shell::PhysicalRect{static_cast<std::int32_t>(left),
                                                static_cast<std::int32_t>(top),
                                                static_cast<std::uint32_t>(right - left),
                                                static_cast<std::uint32_t>(bottom - top)});
        }
    }
    shell::WindowShape shape;
    // Copied, not moved, because the input shape may still need the list.
    shape.visible = rects;
    // During a drag the input shape keeps its default and is not cut down to the regions.
    if (!drag_pending) {
        shape.input = std::move(rects);
    }
    return shape;
}

Status refresh_overlay_shape(Engine& engine, const shell::Window& window) {
    shell::WindowShape shape;
    {
        auto state = engine.lock();
        const double scale = state->placed_position ? state->placed_position->scale : 1.0;
        shape = overlay_shape(state->hit_regions, state->drag_pending, scale);
        // Compares with the shape the window last accepted and spares it a repeated request.
        if (state->window_shape == shape) {
            return {};
        }
    }
    // The window is asked between two separate locks, since no window request may run under the
    // Engine lock.
    if (Status set = window.set_shape(shape); !set) {
        return set;
    }
    engine.lock()->window_shape = std::move(shape);
    return {};
}

Status mox_hit_regions(const shell::Window& window, const shell::AppHandle& app,
                       std::string_view epoch, std::vector<Region> regions,
                       std::optional<double> walk_offset) {
    // Checked before anything is stored, so a bad report leaves the previous regions in force.
    if (Status checked = check_hit_regions(regions, walk_offset); !checked) {
        return checked;
    }
    const auto engine = engine_of(app);
    std::optional<WindowPlacement> move;
    {
        auto state = engine->lock();
        if (!state->model.epoch_matches(epoch)) {
            // A report from an old session is dropped quietly, whereas mox_start_drag answers it
            // with an error.
            return {};
        }
        state->hit_regions = std::move(regions);
        // A drag moves the window itself; before the first placement there is nothing to walk.
        if (!state->drag_pending && state->placed_position) {
            const WindowPlacement walked =
                walked_position(*state->placed_position, walk_offset, state->model.walk_left,
                                state->model.walk_right);
            // The walk is measured from the placed position, not the applied one, so offsets do
            // not add up: 10 and then 20 at scale 1 ends 20 pixels away. The window moves only if
            // the result differs from the last.
            if (state->applied_position != walked) {
                state->applied_position = walked;
                move = walked;
            }
        }
    }
    // A shape the window refused stays unrecorded, so the page's next render tries again.
    (void)refresh_overlay_shape(*engine, window);
    if (move) {
        return window.set_position(shell::PhysicalPosition{move->x, move->y});
    }
    return {};
}

Status mox_start_drag(const shell::Window& window, const shell::AppHandle& app,
                      std::string_view epoch) {
    const auto engine = engine_of(app);
    {
        auto state = engine->lock();
        if (!state->model.epoch_matches(epoch) ||
            !build_snapshot(state->model, support::now_millis()).desktop_active) {
            return make_error("overlay unavailable");
        }
        // Set before the refresh below, which reads it to choose the input shape for the drag.
        state->drag_pending = true;
        // From now on re-placements start from where the user puts the mascot.
        state->reset_placement = false;
    }
    if (Status opened = refresh_overlay_shape(*engine, window); !opened) {
        return opened;
    }
    return window.start_dragging();
}

// Only a button known to be down leaves the drag running; if the query fails, the drag is finished
// here.
Status mox_finish_drag(const shell::Window& window, const shell::AppHandle& app,
                       std::string_view epoch) {
    // Still held: the pointer-watch thread ends the drag when the button comes up.
    if (const auto down = app.left_button_down(); down && down.value()) {
        return {};
    }
    const auto engine = engine_of(app);
    {
        auto state = engine->lock();
        if (!state->model.epoch_matches(epoch)) {
            return {};
        }
        // Cleared first, so that the refresh below gives the window its regions as input shape
        // again.
        state->drag_pending = false;
    }
    (void)window.finish_dragging();
    (void)refresh_overlay_shape(*engine, window);
    // The caller hears only whether this step worked; failures of the two calls above are ignored.
    return save_position(app, window);
}

} // namespace merrowtalk::mox
