#pragma once

#include "shell/app.hpp"

#include <optional>

namespace merrowtalk::mox {

// Starts following the desktop: the desktop-session watch, then the pointer-watch thread, then
// the first sync, which brings the overlay up. Once, during set-up, on the main thread. When no
// source of the desktop session can be watched at all, the overlay is marked unsupported and
// stays suppressed; the thread starts all the same.
void start_overlay_watchers(const shell::AppHandle& app);

// Switches the overlay off for the rest of the process: clears the enabled flag, wakes and joins
// the pointer-watch thread, ends the session, empties the hit regions, hides the overlay window
// and removes the desktop-session watch. At exit and before an update installer starts. A second
// call does nothing.
void disable_overlay(const shell::AppHandle& app);

// Reads whether the session counts as locked and whether the user takes notifications now, from
// what the desktop-session watch last heard, and applies both. Called by the pointer-watch thread
// at most once a second; it never waits for the event loop or the bus.
void poll_desktop_activity(const shell::AppHandle& app);

// Stores the desktop's conditions (an absent value leaves that one as it is) and prints one line
// when any of them changed. While the session is locked or the machine sleeps, or the user takes
// no notifications, the mascot is suppressed, its window hidden and the page's ready
// acknowledgement cleared; showing it again is the sync's work. A wake-up marks the window for
// placement. Requests a sync every time. Callable from any thread with the Engine unlocked.
void apply_environment(const shell::AppHandle& app, std::optional<bool> locked,
                       std::optional<bool> sleeping, std::optional<bool> blocked);

} // namespace merrowtalk::mox
