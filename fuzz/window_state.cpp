// The window-geometry store's file, ".window-state.json", and where its windows are put back.
#include "plugins/window_state.hpp"

#include "fuzz_support.hpp"

using merrowtalk::fuzz::expect;
using namespace merrowtalk;
using namespace merrowtalk::plugins;

namespace {

shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                       double scale) {
    shell::Monitor m;
    m.name = "m";
    m.position = {x, y};
    m.size = {width, height};
    // The top 32 units are left out of the work area. The heights are unsigned, so a monitor lower
    // than 32 would wrap to a huge work area; the test monitors are 1080 and 2160 high.
    m.work_area_position = {x, y + 32};
    m.work_area_size = {width, height - 32};
    m.scale_factor = scale;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto windows = parse_window_states(fuzz::as_text(data, size));
    if (!windows) {
        return 0;
    }
    // The parsed values are compared, not the texts, so the input may be spelled differently from
    // what the formatter writes.
    auto again = parse_window_states(format_window_states(*windows));
    expect(again.ok() && *again == *windows, "the written file reads back the same");

    // The second monitor starts where the first ends and spans y from -200 to 1960, which brings
    // in negative coordinates and a second scale factor.
    const std::vector<shell::Monitor> monitors = {monitor(0, 0, 1920, 1080, 1.0),
                                                  monitor(1920, -200, 3840, 2160, 2.0)};
    for (const auto& [label, saved] : *windows) {
        for (const auto& primary :
             {std::optional<shell::Monitor>(monitors[0]), std::optional<shell::Monitor>()}) {
            const WindowPlacement placed = place_saved_window(saved, monitors, primary);
            // This check and the next can both hold only if the saved width and height are at
            // least 1.
            expect(placed.size.width >= 1 && placed.size.height >= 1, "a placed window has a size");
            expect(placed.size.width <= saved.size.width && placed.size.height <= saved.size.height,
                   "a placed window is never larger than it was");
        }
        const WindowPlacement alone = place_saved_window(saved, {}, std::nullopt);
        expect(alone.position == saved.position && alone.size == saved.size,
               "without monitors the window stays as it was");
    }
    return 0;
}
