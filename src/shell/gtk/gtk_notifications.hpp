#pragma once

#include "shell/backend.hpp"

#include <string>
#include <vector>

namespace merrowtalk::shell::gtk {

// Desktop notifications through libnotify. Both are callable from any thread: the calls are
// made one at a time, and they wait for the notification server's answer.
Result<std::vector<std::string>> notification_server_capabilities();
Status show_desktop_notification(const NotificationContent& content);

} // namespace merrowtalk::shell::gtk
