/*
 * Ties signal subscriptions, a proxy's handlers and a name watch to the lifetime of C++ objects,
 * and sorts D-Bus errors and cached properties into results a source can report. A NameWatch
 * follows who owns a name, while a ServiceLink is bound to one owner's name and undoes its
 * registrations when it is destroyed. Callbacks get their source as a raw pointer, so both objects
 * must go before that source does.
 */
#include "shell/gtk/session_sources/bus_service.hpp"

#include <utility>

namespace merrowtalk::shell::gtk {

// A timeout or a denied access gives false, as does an error from another domain such as
// G_IO_ERROR: those are failures to answer.
bool not_offered(const GError* error) {
    if (!error || error->domain != G_DBUS_ERROR) {
        return false;
    }
    switch (error->code) {
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_PROPERTY:
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NOT_SUPPORTED:
        return true;
    default:
        return false;
    }
}

std::string remote_error_name(const GError* error) {
    GCharPtr name(error ? g_dbus_error_get_remote_error(error) : nullptr);
    return name ? std::string(name.get()) : std::string();
}

std::optional<bool> boolean_of(GVariant* value) {
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        return std::nullopt;
    }
    return g_variant_get_boolean(value) != FALSE;
}

// Reads the proxy's cache alone and makes no call on the bus. A value of the wrong type becomes
// unreadable, not `missing`.
SourceReading cached_boolean(GDBusProxy* proxy, const char* property, SourceReading missing) {
    GVariantPtr value(g_dbus_proxy_get_cached_property(proxy, property));
    if (!value) {
        return missing;
    }
    const auto flag = boolean_of(value.get());
    return flag ? reading_of(flag) : unreadable(std::string(property) + " is not a boolean");
}

ServiceLink::ServiceLink(GDBusConnection* bus, std::string owner)
    : bus_(ref_object(bus)), owner_(std::move(owner)), cancellable_(g_cancellable_new()) {}

// Cancelling makes calls still in flight finish with a cancelled error, which call_done drops
// before it touches the source.
ServiceLink::~ServiceLink() {
    g_cancellable_cancel(cancellable_.get());
    for (const guint id : subscriptions_) {
        g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    }
    // Another reference may keep the proxy alive after the link, so its handlers are disconnected
    // here, matched by their data pointer alone.
    if (proxy_) {
        g_signal_handlers_disconnect_matched(proxy_.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                             nullptr, proxy_data_);
    }
}

void ServiceLink::subscribe_raw(const char* path, const char* interface, const char* member,
                                GDBusSignalCallback callback, gpointer data, const char* arg0) {
    // Room first: a subscription is never made without its id kept for the unsubscribe.
    subscriptions_.reserve(subscriptions_.size() + 1);
    subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus_.get(), owner_.c_str(), interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
        callback, data, nullptr));
}

void ServiceLink::keep_proxy(GObjectPtr<GDBusProxy> proxy, gpointer data) {
    proxy_ = std::move(proxy);
    proxy_data_ = data;
}

NameWatch::NameWatch(GDBusConnection* bus, const char* name, GBusNameAppearedCallback appeared,
                     GBusNameVanishedCallback vanished, gpointer data)
    : id_(g_bus_watch_name_on_connection(bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared,
                                         vanished, data, nullptr)) {}

NameWatch::~NameWatch() {
    if (id_ != 0) {
        g_bus_unwatch_name(id_);
    }
}

} // namespace merrowtalk::shell::gtk
