/*
 * Gives the desktop sources and their states fixed, readable names. Both functions return views of
 * string literals, which stay valid for the whole run, so callers need not copy them.
 */
#include "shell/desktop_session.hpp"

namespace merrowtalk::shell {

std::string_view source_state_name(SourceState state) {
    switch (state) {
    case SourceState::pending:
        return "pending";
    case SourceState::absent:
        return "absent";
    case SourceState::unreadable:
        return "unreadable";
    case SourceState::off:
        return "off";
    case SourceState::on:
        return "on";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

std::string_view desktop_source_name(DesktopSource source) {
    switch (source) {
    case DesktopSource::session_lock:
        return "session-lock";
    case DesktopSource::screensaver:
        return "screensaver";
    case DesktopSource::sleep:
        return "sleep";
    case DesktopSource::notification_inhibition:
        return "notification-inhibition";
    case DesktopSource::do_not_disturb:
        return "do-not-disturb";
    case DesktopSource::fullscreen_window:
        return "fullscreen-window";
    }
    return "unknown";
}

} // namespace merrowtalk::shell
