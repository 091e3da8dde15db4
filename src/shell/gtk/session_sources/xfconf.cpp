/*
 * Reads Xfce's do-not-disturb switch from xfconf and follows it. When the service appears, the
 * source subscribes to changes and asks for the current value; `value_read` reports the reply and
 * `changed` reports later signals, both under the same part name, so the newer reading replaces
 * the older. When the service vanishes, the link goes and the reading becomes absent.
 */
#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

#include <string_view>

namespace merrowtalk::shell::gtk {
namespace {

constexpr const char* xfconf_name = "org.xfce.Xfconf";
constexpr const char* xfconf_path = "/org/xfce/Xfconf";
constexpr const char* xfconf_channel = "xfce4-notifyd";
constexpr const char* xfconf_dnd_property = "/do-not-disturb";

// Xfce's notification daemon keeps its do-not-disturb switch in xfconf.
class XfconfSource final : public BusSource {
public:
    static constexpr const char* where = "xfconf watch";

    XfconfSource(SessionSink& sink, GDBusConnection* session) : BusSource(sink) {
        name_ = NameWatch::follow<&XfconfSource::appeared, &XfconfSource::vanished>(
            session, xfconf_name, this);
    }

private:
    void appeared(GDBusConnection* bus, const char* owner) {
        link_ = std::make_unique<ServiceLink>(bus, owner);
        // Both subscriptions come before the read: a change made while the call is under way would
        // otherwise be lost. Removal needs its own signal, because a reset property has no value
        // to announce.
        link_->subscribe<&XfconfSource::changed>(xfconf_path, xfconf_name, "PropertyChanged", this);
        link_->subscribe<&XfconfSource::changed>(xfconf_path, xfconf_name, "PropertyRemoved", this);
        g_dbus_connection_call(bus, owner, xfconf_path, xfconf_name, "GetProperty",
                               g_variant_new("(ss)", xfconf_channel, xfconf_dnd_property),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                               link_->cancellable(), &call_done<&XfconfSource::value_read>, this);
    }

    void vanished() {
        link_.reset();
        sink_.set(DesktopSource::do_not_disturb, "xfconf",
                  absent(std::string(xfconf_name) + " is not on the session bus"));
    }

    void value_read(GVariant* reply, const GError* error) {
        SourceReading reading;
        if (reply) {
            GVariantPtr value(g_variant_get_child_value(reply, 0));
            // The reply is a variant inside a tuple: child 0 of (<true>,) is still the wrapper,
            // and unwrapping it gives the boolean.
            GVariantPtr inner(g_variant_get_variant(value.get()));
            reading = boolean_of(inner.get()) ? reading_of(boolean_of(inner.get()))
                                              : unreadable("/do-not-disturb is not a boolean");
        } else if (remote_error_name(error) == "org.xfce.Xfconf.Error.PropertyNotFound" ||
                   remote_error_name(error) == "org.xfce.Xfconf.Error.ChannelNotFound") {
            // Never switched on.
            reading = reading_of(false);
        } else if (not_offered(error)) {
            reading = absent(error_text(error, "no xfconf"));
        } else {
            reading = unreadable(error_text(error, "xfconf cannot be read"));
        }
        sink_.set(DesktopSource::do_not_disturb, "xfconf", reading);
    }

    // Handles both signals, telling them apart mainly by the type of their parameters: (ssv)
    // carries a new value, (ss) only names what was removed. Parameters of any other type are
    // ignored and the last reading stands.
    void changed(std::string_view signal, GVariant* parameters) {
        const char* channel = nullptr;
        const char* property = nullptr;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
            GVariant* value = nullptr;
            g_variant_get(parameters, "(&s&sv)", &channel, &property, &value);
            // The "&s" strings are borrowed from `parameters` and must not be freed, but "v" hands
            // out a new reference. It is owned before the filter below, so signals for other
            // properties release it too.
            GVariantPtr held(value);
            // The subscription names no channel or property, so changes of other Xfce settings
            // arrive here and must be passed over.
            if (g_strcmp0(channel, xfconf_channel) == 0 &&
                g_strcmp0(property, xfconf_dnd_property) == 0) {
                const auto on = boolean_of(held.get());
                sink_.set(DesktopSource::do_not_disturb, "xfconf",
                          on ? reading_of(on) : unreadable("/do-not-disturb is not a boolean"));
            }
        } else if (signal == "PropertyRemoved" &&
                   g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
            g_variant_get(parameters, "(&s&s)", &channel, &property);
            if (g_strcmp0(channel, xfconf_channel) == 0 &&
                g_strcmp0(property, xfconf_dnd_property) == 0) {
                // Removed means back to the default, the same off that `value_read` gives for a
                // property not found.
                sink_.set(DesktopSource::do_not_disturb, "xfconf", reading_of(false));
            }
        }
    }
};

} // namespace

std::unique_ptr<SessionSource> xfconf_source(SessionSink& sink, GDBusConnection* session) {
    return std::make_unique<XfconfSource>(sink, session);
}

} // namespace merrowtalk::shell::gtk
