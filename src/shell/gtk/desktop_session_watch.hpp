#pragma once

#include "shell/desktop_session.hpp"
#include "support/result.hpp"

#include <memory>

namespace merrowtalk::shell::gtk {

// Watches the desktop session through what this desktop offers: logind's session object and its
// sleep signal on the system bus; the screensaver, the notification server's inhibition and the
// do-not-disturb settings on the session bus and in GSettings; the active window on an X screen.
// Every subscription lives on the main context; readings arrive from it, never from this call.
// Fails only when none of these can be reached at all. Main thread.
Result<std::unique_ptr<DesktopSessionWatch>> watch_desktop_session(DesktopSessionEvents events);

} // namespace merrowtalk::shell::gtk
