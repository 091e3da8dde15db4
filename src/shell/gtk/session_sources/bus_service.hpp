#pragma once

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

#include <gio/gio.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What the bus sources of the desktop-session watch share: following a service on the bus, and
// the callbacks that lead GDBus's answers and signals to a source's member functions through the
// one guard. A source names itself in its `where` (a static text), the label of its failures.
namespace merrowtalk::shell::gtk {

// How long a call to a desktop service may go unanswered before it counts as failed.
inline constexpr gint call_timeout_ms = 5000;

// The service does not offer what was asked (as opposed to failing to answer it).
bool not_offered(const GError* error);
// The D-Bus name of a failure that the service answered, or the empty text.
std::string remote_error_name(const GError* error);
// A boolean from a variant, or none for a value of another type.
std::optional<bool> boolean_of(GVariant* value);
// A boolean property from a proxy's cache: `missing` when the service has not got it.
SourceReading cached_boolean(GDBusProxy* proxy, const char* property, SourceReading missing);

template <class Method>
struct method_owner;
template <class Owner, class R, class... Args>
struct method_owner<R (Owner::*)(Args...)> {
    using type = Owner;
};

// The end of a g_dbus_connection_call, for the source in `data`: Method(reply, error), unless the
// call was cancelled because the source (or its service) is gone.
template <auto Method>
void call_done(GObject* connection, GAsyncResult* result, gpointer data) {
    using Self = typename method_owner<decltype(Method)>::type;
    GErrorSlot error;
    GVariantPtr reply(
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, error.out()));
    if (cancelled(error.get())) {
        return;
    }
    auto* self = static_cast<Self*>(data);
    guarded(Self::where, [&] { (self->*Method)(reply.get(), error.get()); });
}

// A signal for the source in `data`: Method(signal name, parameters).
template <auto Method>
void signal_received(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* signal, GVariant* parameters, gpointer data) {
    using Self = typename method_owner<decltype(Method)>::type;
    auto* self = static_cast<Self*>(data);
    guarded(Self::where, [&] { (self->*Method)(signal ? signal : "", parameters); });
}

// What one appearance of a bus service holds; dropped whole when the service goes.
class ServiceLink {
public:
    ServiceLink(GDBusConnection* bus, std::string owner);
    ~ServiceLink();
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    GDBusConnection* bus() const { return bus_.get(); }
    // The unique name: signals are taken from it alone, so no other peer can speak for it.
    const char* owner() const { return owner_.c_str(); }
    // Cancelled when the link goes: calls made with it answer no more.
    GCancellable* cancellable() const { return cancellable_.get(); }

    // Method(signal, parameters) of `self` for each signal `member` of `interface` at `path`;
    // `arg0`: only signals whose first argument is this text (null: any).
    template <auto Method>
    void subscribe(const char* path, const char* interface, const char* member,
                   typename method_owner<decltype(Method)>::type* self,
                   const char* arg0 = nullptr) {
        subscribe_raw(path, interface, member, &signal_received<Method>, self, arg0);
    }

    // Keeps `proxy` with the link; the handlers connected to it for `data` go with it.
    void keep_proxy(GObjectPtr<GDBusProxy> proxy, gpointer data);
    GDBusProxy* proxy() const { return proxy_.get(); }

private:
    void subscribe_raw(const char* path, const char* interface, const char* member,
                       GDBusSignalCallback callback, gpointer data, const char* arg0);

    GObjectPtr<GDBusConnection> bus_;
    std::string owner_;
    GObjectPtr<GCancellable> cancellable_;
    std::vector<guint> subscriptions_;
    GObjectPtr<GDBusProxy> proxy_;
    gpointer proxy_data_ = nullptr;
};

// Follows a name on a bus: Appeared(bus, owner) each time a peer takes it, Vanished() each time
// none has it (also at once when none has it now). Ends with the object.
class NameWatch {
public:
    template <auto Appeared, auto Vanished>
    static std::unique_ptr<NameWatch>
    follow(GDBusConnection* bus, const char* name,
           typename method_owner<decltype(Appeared)>::type* self) {
        using Self = typename method_owner<decltype(Appeared)>::type;
        return std::unique_ptr<NameWatch>(new NameWatch(
            bus, name,
            [](GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
                auto* source = static_cast<Self*>(data);
                guarded(Self::where, [&] { (source->*Appeared)(connection, owner); });
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* source = static_cast<Self*>(data);
                guarded(Self::where, [&] { (source->*Vanished)(); });
            },
            self));
    }
    ~NameWatch();
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

private:
    NameWatch(GDBusConnection* bus, const char* name, GBusNameAppearedCallback appeared,
              GBusNameVanishedCallback vanished, gpointer data);

    guint id_ = 0;
};

// A source that follows one service on a bus, and tells `sink_` what it hears.
class BusSource : public SessionSource {
public:
    BusSource(const BusSource&) = delete;
    BusSource& operator=(const BusSource&) = delete;

protected:
    explicit BusSource(SessionSink& sink) : sink_(sink) {}

    SessionSink& sink_;
    // The name watch is made first and goes last: the service's link goes before it, and neither
    // calls back any more.
    std::unique_ptr<NameWatch> name_;
    std::unique_ptr<ServiceLink> link_;
};

} // namespace merrowtalk::shell::gtk
