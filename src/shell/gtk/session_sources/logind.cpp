#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/lock_feed.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace merrowtalk::shell::gtk {
namespace {

constexpr const char* logind_name = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* logind_manager = "org.freedesktop.login1.Manager";
constexpr const char* logind_session = "org.freedesktop.login1.Session";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";

class LogindSource final : public BusSource {
public:
    static constexpr const char* where = "logind watch";

    LogindSource(SessionSink& sink, LockFeed& lock, GDBusConnection* system)
        : BusSource(sink),
          lock_(lock.add(DesktopSource::session_lock, "logind", [this] { read_session(); })) {
        // A system bus that goes away must not end the program.
        g_dbus_connection_set_exit_on_close(system, FALSE);
        name_ = NameWatch::follow<&LogindSource::appeared, &LogindSource::vanished>(
            system, logind_name, this);
    }

private:
    void appeared(GDBusConnection* bus, const char* owner) {
        session_path_.clear();
        link_ = std::make_unique<ServiceLink>(bus, owner);
        link_->subscribe<&LogindSource::prepare_for_sleep>(logind_path, logind_manager,
                                                           "PrepareForSleep", this);
        sink_.set(DesktopSource::sleep, "logind", SourceReading{SourceState::off, ""});
        lock_.returned();
    }

    void vanished() {
        link_.reset();
        session_path_.clear();
        const std::string why = std::string(logind_name) + " is not on the system bus";
        lock_.left(why);
        sink_.set(DesktopSource::sleep, "logind", absent(why));
        // Nobody is left to say the machine woke up: it must not stay asleep for good.
        if (sleeping_) {
            sleeping_ = false;
            sink_.slept(false);
        }
    }

    // One read of the lock: the session's path first (until logind has given it), then the
    // session's properties. Its end goes to `lock_.answered`.
    void read_session() {
        if (!link_) {
            lock_.answered(std::nullopt, std::string(logind_name) + " is not on the system bus");
            return;
        }
        if (!session_path_.empty()) {
            read_session_properties();
            return;
        }
        // The session this program runs in; logind picks the user's display session for "auto".
        const char* id = std::getenv("XDG_SESSION_ID");
        g_dbus_connection_call(link_->bus(), link_->owner(), logind_path, logind_manager,
                               "GetSession", g_variant_new("(s)", id && *id ? id : "auto"),
                               G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                               link_->cancellable(), &call_done<&LogindSource::session_path_found>,
                               this);
    }

    void session_path_found(GVariant* reply, const GError* error) {
        if (!reply) {
            const std::string name = remote_error_name(error);
            // Outside a login session (a service, a remote shell) nothing can lock it.
            const bool no_session = name == "org.freedesktop.login1.NoSessionForPID" ||
                                    name == "org.freedesktop.login1.NoSuchSession" ||
                                    not_offered(error);
            lock_.answered(std::nullopt, (no_session ? "no login session: "
                                                     : "the login session cannot be found: ") +
                                             error_text(error, "unknown"));
            return;
        }
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        link_->subscribe<&LogindSource::session_signal>(path, logind_session, "Lock", this);
        link_->subscribe<&LogindSource::session_signal>(path, logind_session, "Unlock", this);
        link_->subscribe<&LogindSource::session_properties_changed>(
            path, properties_interface, "PropertiesChanged", this, logind_session);
        session_path_ = path;
        read_session_properties();
    }

    void read_session_properties() {
        g_dbus_connection_call(link_->bus(), link_->owner(), session_path_.c_str(),
                               properties_interface, "GetAll", g_variant_new("(s)", logind_session),
                               G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                               link_->cancellable(),
                               &call_done<&LogindSource::session_properties_read>, this);
    }

    void session_properties_read(GVariant* reply, const GError* error) {
        if (!reply) {
            lock_.answered(std::nullopt,
                           "the session object cannot be read: " + error_text(error, "unknown"));
            return;
        }
        GVariantPtr properties(g_variant_get_child_value(reply, 0));
        GVariantPtr hint(g_variant_lookup_value(properties.get(), "LockedHint", nullptr));
        lock_.answered(boolean_of(hint.get()), hint ? "the session's LockedHint is not a boolean"
                                                    : "the session has no LockedHint");
    }

    void session_signal(std::string_view name, GVariant*) {
        if (name == "Lock") {
            lock_.lock_requested();
        } else if (name == "Unlock") {
            lock_.unlock_requested();
        }
    }

    // Only LockedHint speaks of the lock: the session's other properties (its idle hint) change
    // around a lock too, and must not undo a Lock that the lock screen has not confirmed yet.
    void session_properties_changed(std::string_view, GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
            lock_.heard(false);
            return;
        }
        GVariantPtr changed(g_variant_get_child_value(parameters, 1));
        GVariantPtr invalidated(g_variant_get_child_value(parameters, 2));
        GVariantPtr hint(g_variant_lookup_value(changed.get(), "LockedHint", nullptr));
        if (hint) {
            lock_.said(boolean_of(hint.get()), "the session's LockedHint is not a boolean");
            return;
        }
        GVariantIter names;
        g_variant_iter_init(&names, invalidated.get());
        const gchar* name = nullptr;
        bool stale = false;
        while (!stale && g_variant_iter_next(&names, "&s", &name)) {
            stale = g_strcmp0(name, "LockedHint") == 0;
        }
        lock_.heard(stale);
    }

    void prepare_for_sleep(std::string_view, GVariant* parameters) {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            return;
        }
        gboolean going = FALSE;
        g_variant_get(parameters, "(b)", &going);
        sleeping_ = going != FALSE;
        sink_.slept(sleeping_);
    }

    bool sleeping_ = false;
    // What logind said of the lock lives in the feed, past logind's link.
    LockFeed::Source lock_;
    // The session's object, once logind has given it; its signals come with logind's link.
    std::string session_path_;
};

} // namespace

std::unique_ptr<SessionSource> logind_source(SessionSink& sink, LockFeed& lock,
                                             GDBusConnection* system) {
    return std::make_unique<LogindSource>(sink, lock, system);
}

} // namespace merrowtalk::shell::gtk
