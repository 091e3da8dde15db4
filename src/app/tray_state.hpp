#pragma once

#include "shell/app.hpp"

#include <mutex>
#include <optional>

namespace merrowtalk::app {

// The tray icon and the last captioned visibility of the main window and the overlay.
struct TrayMenuState {
    explicit TrayMenuState(shell::Tray t) : tray(std::move(t)) {}

    struct Pair {
        bool main_visible = false;
        bool overlay_visible = false;
    };

    shell::Tray tray;
    std::mutex mutex;
    std::optional<Pair> captioned; // guarded by mutex
};

inline constexpr const char* item_open = "open";
inline constexpr const char* item_mox_show = "mox-show";
inline constexpr const char* item_mox_reset = "mox-reset";
inline constexpr const char* item_exit = "exit";

} // namespace merrowtalk::app
