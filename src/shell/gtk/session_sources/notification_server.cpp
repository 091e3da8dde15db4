/*
 * Reports whether the notification server is inhibiting notifications. When the server's name
 * appears, a link is made and a proxy is requested asynchronously; once the proxy arrives it is
 * kept in the link, and readings come from its property cache, first directly and then on each
 * property change. When the name vanishes, the link is dropped and the reading becomes absent.
 */
#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

namespace merrowtalk::shell::gtk {
namespace {

constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";

// The notification server's Inhibited property, read through a proxy that follows its changes.
class NotificationServerSource final : public BusSource {
public:
    static constexpr const char* where = "notification server watch";

    NotificationServerSource(SessionSink& sink, GDBusConnection* session) : BusSource(sink) {
        name_ = NameWatch::follow<&NotificationServerSource::appeared,
                                  &NotificationServerSource::vanished>(session, notifications_name,
                                                                       this);
    }

private:
    void appeared(GDBusConnection* bus, const char* owner) {
        link_ = std::make_unique<ServiceLink>(bus, owner);
        // The flag makes the proxy fetch a property that the server only announces as invalidated,
        // without its new value; otherwise the cache would have no value to read. The proxy is
        // made for this owner, so a later owner gets a new link and a new proxy.
        g_dbus_proxy_new(bus, G_DBUS_PROXY_FLAGS_GET_INVALIDATED_PROPERTIES, nullptr, owner,
                         notifications_path, notifications_name, link_->cancellable(),
                         &NotificationServerSource::on_proxy, this);
    }

    void vanished() {
        link_.reset();
        sink_.set(DesktopSource::notification_inhibition, "server",
                  absent("no notification server on the session bus"));
    }

    static void on_proxy(GObject*, GAsyncResult* result, gpointer data) {
        GErrorSlot error;
        // Owned at once: whatever happens next, the proxy is not lost.
        GObjectPtr<GDBusProxy> proxy(g_dbus_proxy_new_finish(result, error.out()));
        // Checked before `data` is used: after a cancelled call the source may no longer exist.
        if (cancelled(error.get())) {
            return;
        }
        auto* self = static_cast<NotificationServerSource*>(data);
        guarded(where, [&] { self->proxy_made(std::move(proxy), error.get()); });
    }

    void proxy_made(GObjectPtr<GDBusProxy> proxy, const GError* error) {
        // A missing proxy reads as unreadable, not absent, since the server's name did appear. The
        // fallback text covers the case where there is no error to quote.
        if (!proxy || !link_) {
            sink_.set(DesktopSource::notification_inhibition, "server",
                      unreadable(error_text(error, "the notification server cannot be read")));
            return;
        }
        // Taken before the move, which leaves `proxy` empty.
        GDBusProxy* held = proxy.get();
        link_->keep_proxy(std::move(proxy), this);
        g_signal_connect(held, "g-properties-changed",
                         G_CALLBACK(&NotificationServerSource::on_properties), this);
        // Read last: `inhibited` finds the proxy through the link, so it must be kept there first,
        // and with the handler already connected a later change is not missed.
        sink_.set(DesktopSource::notification_inhibition, "server", inhibited());
    }

    // No link or no proxy gives absent rather than off, so a lacking server is not mistaken for
    // one that allows notifications.
    SourceReading inhibited() const {
        if (!link_ || !link_->proxy()) {
            return absent("no notification server on the session bus");
        }
        return cached_boolean(link_->proxy(), "Inhibited",
                              absent("the notification server offers no inhibition"));
    }

    static void on_properties(GDBusProxy*, GVariant*, const gchar* const*, gpointer data) {
        auto* self = static_cast<NotificationServerSource*>(data);
        guarded(where, [&] {
            self->sink_.set(DesktopSource::notification_inhibition, "server", self->inhibited());
        });
    }
};

} // namespace

std::unique_ptr<SessionSource> notification_server_source(SessionSink& sink,
                                                          GDBusConnection* session) {
    return std::make_unique<NotificationServerSource>(sink, session);
}

} // namespace merrowtalk::shell::gtk
