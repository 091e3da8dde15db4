#pragma once

#include "shell/desktop_session.hpp"
#include "support/result.hpp"

#include <array>
#include <mutex>
#include <string_view>

namespace merrowtalk::shell {
class AppHandle;
}

namespace merrowtalk::mox {

// The desktop's sources as the session watch last reported them. Written on the main thread,
// read from any thread: the pointer-watch thread's poll reads only this, never the bus.
//
// A source this desktop does not have is not watched and reads as off, so a desktop without
// logind or a notification server never keeps the mascot hidden. A source that is there but
// whose answer cannot be read counts as on: notifications as blocked, and the session as locked
// (a lock source reads so only while it cannot confirm a lock it said).
class DesktopConditions {
public:
    // Records a reading; answers the one it replaces.
    shell::SourceReading update(shell::DesktopSource source, shell::SourceReading reading);
    [[nodiscard]] shell::SourceState state(shell::DesktopSource source) const;
    [[nodiscard]] shell::SourceReading reading(shell::DesktopSource source) const;

    // The session is locked, or a screensaver runs.
    [[nodiscard]] bool locked() const;
    // The user takes no notifications now: they are held back, do-not-disturb is on, or a
    // full-screen window is active.
    [[nodiscard]] bool blocked() const;

    // Whether a watch is installed; without one nothing can be read and nothing is polled.
    [[nodiscard]] bool watching() const;
    void set_watching(bool value);

private:
    [[nodiscard]] bool counts(shell::DesktopSource source) const;

    mutable std::mutex mutex_;
    std::array<shell::SourceReading, shell::desktop_sources.size()> readings_{};
    bool watching_ = false;
};

// Installs the watch of the desktop session and applies the lock state it can read. Main thread.
// Fails only when no source at all can be watched. A second call keeps the first watch.
Status watch_session_events(const shell::AppHandle& app);

// Removes the watch; no event comes after. Main thread; without a watch it does nothing.
void unwatch_session_events(const shell::AppHandle& app);

// Whether the session counts as locked now, from the readings alone (never waits).
[[nodiscard]] bool query_session_locked(const shell::AppHandle& app);

// Whether a desktop is expected to offer the source (logind, a screensaver, a notification
// server), so that its absence is worth a line; the switches of particular desktops (Xfce's,
// GNOME's) and the X screen's windows are looked for without a word.
[[nodiscard]] bool expected_desktop_source(shell::DesktopSource source);

// The line's wording for a source the desktop does not offer.
[[nodiscard]] std::string_view watched_condition_phrase(shell::DesktopSource source);

} // namespace merrowtalk::mox
