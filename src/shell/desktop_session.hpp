#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace merrowtalk::shell {

// Where the desktop says whether a window on it may show now.
enum class DesktopSource : std::uint8_t {
    // The session's own lock state (logind's session object).
    session_lock,
    // A screensaver that runs (and usually locks) the screen.
    screensaver,
    // The machine going to sleep and waking up (logind).
    sleep,
    // The notification server holding notifications back.
    notification_inhibition,
    // The desktop's do-not-disturb switch.
    do_not_disturb,
    // A full-screen window active on the screen.
    fullscreen_window,
};

inline constexpr std::array<DesktopSource, 6> desktop_sources = {
    DesktopSource::session_lock,   DesktopSource::screensaver,
    DesktopSource::sleep,          DesktopSource::notification_inhibition,
    DesktopSource::do_not_disturb, DesktopSource::fullscreen_window,
};

constexpr std::size_t index_of(DesktopSource source) {
    return static_cast<std::size_t>(source);
}

enum class SourceState : std::uint8_t {
    // Still being looked up.
    pending,
    // This desktop has no such source, or it went away.
    absent,
    // The source is there but its answer could not be read (a failed call, a value of the wrong
    // type).
    unreadable,
    off,
    on,
};

struct SourceReading {
    SourceState state = SourceState::pending;
    // For absent and unreadable: why.
    std::string detail;

    bool operator==(const SourceReading&) const = default;
};

// What a desktop-session watch reports, always on the main thread and never from inside the call
// that starts the watch.
struct DesktopSessionEvents {
    // A source's reading changed.
    std::function<void(DesktopSource, const SourceReading&)> reading;
    // The session was locked, or a screensaver started.
    std::function<void()> locked;
    // The session was unlocked, or a screensaver stopped; whether it is still locked is for the
    // readings to say.
    std::function<void()> unlocked;
    // The machine is about to sleep (true) or has woken (false).
    std::function<void(bool going)> sleep;
};

// A running watch of the desktop session. Destroying it (on the main thread) ends every
// subscription: no event comes after.
class DesktopSessionWatch {
public:
    virtual ~DesktopSessionWatch() = default;
};

} // namespace merrowtalk::shell
