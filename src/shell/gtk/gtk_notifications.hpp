#pragma once

#include "shell/backend.hpp"

#include <chrono>

namespace merrowtalk::shell::gtk {

// Desktop notifications over the session bus (org.freedesktop.Notifications), asked without
// waiting: main thread only; each answer comes later on the main loop, once, and no later than
// its time-out.
void ask_notification_capabilities(std::chrono::milliseconds timeout,
                                   NotificationCapabilitiesDone done);
void send_desktop_notification(const NotificationContent& content,
                               std::chrono::milliseconds timeout, NotificationDone done);

} // namespace merrowtalk::shell::gtk
