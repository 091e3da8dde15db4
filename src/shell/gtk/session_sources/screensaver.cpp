#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/session_source.hpp"
#include "shell/session_lock.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace merrowtalk::shell::gtk {
namespace {

struct ScreensaverService {
    const char* name;
    const char* path;
};
constexpr std::array<ScreensaverService, 2> screensavers = {{
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
}};

// One screensaver name on the session bus; its part of the screensaver condition is its name.
class ScreensaverSource final : public BusSource {
public:
    static constexpr const char* where = "screensaver watch";

    ScreensaverSource(SessionSink& sink, GDBusConnection* session, ScreensaverService service)
        : BusSource(sink), service_(service) {
        name_ = NameWatch::follow<&ScreensaverSource::appeared, &ScreensaverSource::vanished>(
            session, service_.name, this);
    }

private:
    void appeared(GDBusConnection* bus, const char* owner) {
        link_ = std::make_unique<ServiceLink>(bus, owner);
        link_->subscribe<&ScreensaverSource::active_changed>(service_.path, service_.name,
                                                             "ActiveChanged", this);
        g_dbus_connection_call(bus, owner, service_.path, service_.name, "GetActive", nullptr,
                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                               link_->cancellable(), &call_done<&ScreensaverSource::active_read>,
                               this);
    }

    void vanished() {
        link_.reset();
        // A screensaver that restarts while it locks the screen must not show the mascot over
        // it: what it said stands until it is back.
        report(reading_after_leaving(last_,
                                     std::string(service_.name) + " is not on the session bus"));
    }

    void report(SourceReading reading) {
        last_ = reading;
        sink_.set(DesktopSource::screensaver, service_.name, std::move(reading));
    }

    void active_read(GVariant* reply, const GError* error) {
        SourceReading reading;
        if (reply) {
            gboolean active = FALSE;
            g_variant_get(reply, "(b)", &active);
            reading = reading_of(active != FALSE);
        } else if (not_offered(error)) {
            reading = absent(error_text(error, "no GetActive"));
        } else {
            reading = unreadable(error_text(error, "GetActive failed"));
        }
        report(std::move(reading));
    }

    void active_changed(std::string_view, GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return;
        }
        gboolean active = FALSE;
        g_variant_get(parameters, "(b)", &active);
        report(reading_of(active != FALSE));
        if (active) {
            sink_.locked();
        } else {
            sink_.unlocked();
        }
    }

    ScreensaverService service_;
    SourceReading last_;
};

} // namespace

std::vector<std::unique_ptr<SessionSource>> screensaver_sources(SessionSink& sink,
                                                                GDBusConnection* session) {
    std::vector<std::unique_ptr<SessionSource>> sources;
    sources.reserve(screensavers.size());
    for (const ScreensaverService& service : screensavers) {
        sources.push_back(std::make_unique<ScreensaverSource>(sink, session, service));
    }
    return sources;
}

} // namespace merrowtalk::shell::gtk
