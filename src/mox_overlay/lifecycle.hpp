#pragma once

#include "shell/app.hpp"
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace merrowtalk::mox {

inline constexpr std::string_view overlay_label = "mox-overlay";

// Starts following the desktop: for now the first sync, which brings the overlay up.
void start_overlay_watchers(const shell::AppHandle& app);

// Switches the overlay off for the rest of the process: clears the enabled flag, wakes every
// waiter, ends the session, empties the hit regions and hides the overlay window.
void disable_overlay(const shell::AppHandle& app);

// The tray's mascot actions by name: "show", "hide", "pause", "resume", "reset".
Status run_named_action(const shell::AppHandle& app, std::string_view name);

} // namespace merrowtalk::mox
