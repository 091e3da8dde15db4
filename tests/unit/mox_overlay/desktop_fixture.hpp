#pragma once

#include "mox_overlay/labels.hpp"
#include "overlay_app.hpp"
#include "shell/geometry.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace merrowtalk::mox::fixtures {

// A monitor whose work area is the given physical rectangle, with a taskbar-free full area 40
// pixels taller.
inline shell::Monitor make_monitor(std::string name, std::int32_t x, std::int32_t y,
                                   std::uint32_t width, std::uint32_t height, double scale = 1.0) {
    shell::Monitor monitor;
    monitor.name = std::move(name);
    monitor.position = {x, y};
    monitor.size = {width, height + 40};
    monitor.work_area_position = {x, y};
    monitor.work_area_size = {width, height};
    monitor.scale_factor = scale;
    return monitor;
}

// The overlay application on one 1920 by 1040 work area at scale 1.
class DesktopApp : public OverlayApp {
protected:
    DesktopApp() { backend().monitor_list = {make_monitor("DP-1", 0, 0, 1920, 1040)}; }

    std::filesystem::path position_file() const { return app_.data_dir() / "mox-position.json"; }

    void write_position_file(const std::string& text) {
        std::filesystem::create_directories(app_.data_dir());
        std::ofstream(position_file(), std::ios::binary) << text;
    }

    std::optional<std::string> read_position_file() const {
        std::ifstream in(position_file(), std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // A bare "mox-overlay" window, as if built earlier, without the overlay's own attributes.
    shell::Window bare_overlay(shell::PhysicalPosition at = {100, 100},
                               shell::PhysicalSize size = {496, 520}) {
        shell::Window window = open(std::string(overlay_window_label), false);
        auto native = backend().window(std::string(overlay_window_label));
        native->position = at;
        native->size = size;
        return window;
    }
};

} // namespace merrowtalk::mox::fixtures
