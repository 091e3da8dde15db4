#include "shell/gtk/gtk_notifications.hpp"

#include <libnotify/notify.h>
#include <memory>
#include <mutex>

namespace merrowtalk::shell::gtk {
namespace {

// libnotify keeps global state without locks of its own.
std::mutex& library_mutex() {
    static std::mutex mutex;
    return mutex;
}

bool ensure_initialized(const std::string& app_name) {
    if (notify_is_initted()) {
        if (!app_name.empty()) {
            notify_set_app_name(app_name.c_str());
        }
        return true;
    }
    return notify_init(app_name.empty() ? "merrowtalk" : app_name.c_str());
}

// Whether a server answers on the session bus.
bool server_present() {
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec_version = nullptr;
    const bool present = notify_get_server_info(&name, &vendor, &version, &spec_version);
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec_version);
    return present;
}

} // namespace

Result<std::vector<std::string>> notification_server_capabilities() {
    std::lock_guard lock(library_mutex());
    if (!ensure_initialized({})) {
        return make_error("the notification library did not start");
    }
    if (!server_present()) {
        return make_error("no notification server on the session bus");
    }
    std::vector<std::string> capabilities;
    GList* list = notify_get_server_caps();
    for (GList* item = list; item != nullptr; item = item->next) {
        capabilities.emplace_back(static_cast<const char*>(item->data));
    }
    g_list_free_full(list, g_free);
    return capabilities;
}

Status show_desktop_notification(const NotificationContent& content) {
    std::lock_guard lock(library_mutex());
    if (!ensure_initialized(content.app_name)) {
        return make_error("the notification library did not start");
    }
    std::unique_ptr<NotifyNotification, decltype(&g_object_unref)> notification(
        notify_notification_new(content.summary.c_str(), content.body.c_str(), nullptr),
        &g_object_unref);
    if (!notification) {
        return make_error("cannot create the notification");
    }
    GError* error = nullptr;
    if (!notify_notification_show(notification.get(), &error)) {
        std::string text = error ? error->message : "the server did not take it";
        g_clear_error(&error);
        return make_error("the notification was not shown: " + text);
    }
    return {};
}

} // namespace merrowtalk::shell::gtk
