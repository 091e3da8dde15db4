#pragma once

#include "shell/app.hpp"

#include <string_view>

namespace merrowtalk::mox {

inline constexpr std::string_view overlay_label = "mox-overlay";

// Starts following the desktop: the pointer-watch thread, then the first sync, which brings the
// overlay up. Once, during set-up.
void start_overlay_watchers(const shell::AppHandle& app);

// Switches the overlay off for the rest of the process: clears the enabled flag, wakes and joins
// the pointer-watch thread, ends the session, empties the hit regions and hides the overlay
// window. At exit and before an update installer starts; main thread.
void disable_overlay(const shell::AppHandle& app);

// Reads whether the desktop can show the mascot now (session locked, notifications refused) and
// hands it to the overlay. Called by the pointer-watch thread at most once a second; it must not
// wait for the event loop. Nothing is watched yet: the desktop-session watcher fills this in.
void poll_desktop_activity(const shell::AppHandle& app);

} // namespace merrowtalk::mox
