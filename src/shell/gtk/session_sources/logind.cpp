#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace merrowtalk::shell::gtk {
namespace {

constexpr const char* logind_name = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* logind_manager = "org.freedesktop.login1.Manager";
constexpr const char* logind_session = "org.freedesktop.login1.Session";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
// How long a Lock waits for a lock screen to confirm it (logind's LockedHint or a screensaver
// that runs): a request that nothing confirms must not keep the mascot away for good.
constexpr guint lock_confirmation_ms = 10000;

class LogindSource final : public BusSource {
public:
    static constexpr const char* where = "logind watch";

    LogindSource(SessionSink& sink, GDBusConnection* system) : BusSource(sink) {
        // A system bus that goes away must not end the program.
        g_dbus_connection_set_exit_on_close(system, FALSE);
        name_ = NameWatch::follow<&LogindSource::appeared, &LogindSource::vanished>(
            system, logind_name, this);
    }

private:
    void appeared(GDBusConnection* bus, const char* owner) {
        forget_session();
        link_ = std::make_unique<ServiceLink>(bus, owner);
        link_->subscribe<&LogindSource::prepare_for_sleep>(logind_path, logind_manager,
                                                           "PrepareForSleep", this);
        sink_.set(DesktopSource::sleep, "logind", SourceReading{SourceState::off, ""});
        // The session this program runs in; logind picks the user's display session for "auto".
        const char* id = std::getenv("XDG_SESSION_ID");
        g_dbus_connection_call(bus, owner, logind_path, logind_manager, "GetSession",
                               g_variant_new("(s)", id && *id ? id : "auto"), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, link_->cancellable(),
                               &call_done<&LogindSource::session_path_found>, this);
    }

    void vanished() {
        link_.reset();
        forget_session();
        const std::string why = std::string(logind_name) + " is not on the system bus";
        sink_.set(DesktopSource::session_lock, "logind", absent(why));
        sink_.set(DesktopSource::sleep, "logind", absent(why));
        // Nobody is left to say the machine woke up: it must not stay asleep for good.
        if (sleeping_) {
            sleeping_ = false;
            sink_.slept(false);
        }
    }

    // What is known of the session goes with logind's link, which cancels its calls.
    void forget_session() {
        session_object_ = SessionState::pending;
        session_detail_.clear();
        session_path_.clear();
        hint_.reset();
        lock_requested_ = false;
        lock_confirmation_.reset();
        reading_properties_ = false;
        read_again_ = false;
    }

    void session_path_found(GVariant* reply, const GError* error) {
        if (!link_) {
            return;
        }
        if (!reply) {
            const std::string name = remote_error_name(error);
            // Outside a login session (a service, a remote shell) nothing can lock it.
            const bool no_session = name == "org.freedesktop.login1.NoSessionForPID" ||
                                    name == "org.freedesktop.login1.NoSuchSession" ||
                                    not_offered(error);
            session_unreadable(
                (no_session ? "no login session: " : "the login session cannot be found: ") +
                error_text(error, "unknown"));
            return;
        }
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        watch_session(path);
    }

    void watch_session(const char* path) {
        link_->subscribe<&LogindSource::session_signal>(path, logind_session, "Lock", this);
        link_->subscribe<&LogindSource::session_signal>(path, logind_session, "Unlock", this);
        link_->subscribe<&LogindSource::session_properties_changed>(
            path, properties_interface, "PropertiesChanged", this, logind_session);
        session_path_ = path;
        read_session_properties();
    }

    // One read at a time: changes that come meanwhile ask for one more read after it.
    void read_session_properties() {
        if (reading_properties_) {
            read_again_ = true;
            return;
        }
        reading_properties_ = true;
        g_dbus_connection_call(link_->bus(), link_->owner(), session_path_.c_str(),
                               properties_interface, "GetAll", g_variant_new("(s)", logind_session),
                               G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                               link_->cancellable(),
                               &call_done<&LogindSource::session_properties_read>, this);
    }

    void session_properties_read(GVariant* reply, const GError* error) {
        if (!link_) {
            return;
        }
        reading_properties_ = false;
        if (!reply) {
            session_unreadable("the session object cannot be read: " +
                               error_text(error, "unknown"));
        } else {
            GVariantPtr properties(g_variant_get_child_value(reply, 0));
            GVariantPtr hint(g_variant_lookup_value(properties.get(), "LockedHint", nullptr));
            session_object_ = SessionState::readable;
            take_hint(hint.get());
            update_session_lock();
        }
        if (std::exchange(read_again_, false)) {
            read_session_properties();
        }
    }

    // A session that cannot be had is not watched, as if logind were not there; a Lock that
    // logind still sends is heard all the same.
    void session_unreadable(std::string why) {
        session_object_ = SessionState::unreadable;
        session_detail_ = std::move(why);
        hint_.reset();
        update_session_lock();
    }

    // The lock screen's word. A value that cannot be read is taken as a lock request: it hides
    // the mascot, but only until the request's time is up.
    void take_hint(GVariant* value) {
        const std::optional<bool> before = hint_;
        const auto hint = boolean_of(value);
        hint_ = hint;
        if (hint && *hint && before != true) {
            sink_.locked();
        } else if (hint && !*hint && before == true) {
            // The confirmed lock is over, and with it any request that came around it.
            end_lock_request();
            sink_.unlocked();
        } else if (!hint && (value || before == true)) {
            request_lock();
            sink_.locked();
        }
    }

    void request_lock() {
        lock_requested_ = true;
        lock_deadline_ = g_get_monotonic_time() + gint64{lock_confirmation_ms} * 1000;
        if (!lock_confirmation_) {
            arm_lock_confirmation(lock_confirmation_ms);
        }
    }

    void end_lock_request() {
        lock_requested_ = false;
        lock_confirmation_.reset();
    }

    void arm_lock_confirmation(guint milliseconds) {
        lock_confirmation_ = add_timeout("merrowtalk: lock confirmation", milliseconds, [this] {
            const GSourcePtr running = std::move(lock_confirmation_);
            const gint64 left = lock_deadline_ - g_get_monotonic_time();
            if (left > 0) {
                // A later Lock moved the deadline.
                arm_lock_confirmation(static_cast<guint>((left + 999) / 1000));
                return;
            }
            // Unconfirmed: the request ends. A confirmed lock holds through the hint or the
            // screensaver, which the program reads on its own.
            lock_requested_ = false;
            update_session_lock();
            sink_.unlocked();
        });
    }

    SourceReading session_lock_reading() const {
        if (hint_ == true || lock_requested_) {
            return SourceReading{SourceState::on, ""};
        }
        switch (session_object_) {
        case SessionState::pending:
            return SourceReading{SourceState::pending, ""};
        case SessionState::unreadable:
            return absent(session_detail_);
        case SessionState::readable:
            break;
        }
        return reading_of(false);
    }

    void update_session_lock() {
        sink_.set(DesktopSource::session_lock, "logind", session_lock_reading());
    }

    void session_signal(std::string_view name, GVariant*) {
        if (name == "Lock") {
            request_lock();
            update_session_lock();
            sink_.locked();
        } else if (name == "Unlock") {
            // Whether a lock screen is still up is the hint's word, read with the others.
            end_lock_request();
            update_session_lock();
            sink_.unlocked();
        }
    }

    // Only LockedHint speaks of the lock: the session's other properties (its idle hint) change
    // around a lock too, and must not undo a Lock that the lock screen has not confirmed yet.
    void session_properties_changed(std::string_view, GVariant* parameters) {
        if (!link_ || session_path_.empty() ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
            return;
        }
        GVariantPtr changed(g_variant_get_child_value(parameters, 1));
        GVariantPtr invalidated(g_variant_get_child_value(parameters, 2));
        GVariantPtr hint(g_variant_lookup_value(changed.get(), "LockedHint", nullptr));
        if (hint) {
            session_object_ = SessionState::readable;
            take_hint(hint.get());
            update_session_lock();
            return;
        }
        GVariantIter names;
        g_variant_iter_init(&names, invalidated.get());
        const gchar* name = nullptr;
        while (g_variant_iter_next(&names, "&s", &name)) {
            if (g_strcmp0(name, "LockedHint") == 0) {
                read_session_properties();
                return;
            }
        }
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
    // The login session: whether its object could be read, and what it says of the lock.
    enum class SessionState { pending, readable, unreadable };
    SessionState session_object_ = SessionState::pending;
    std::string session_detail_;
    std::string session_path_;
    std::optional<bool> hint_;
    bool reading_properties_ = false;
    bool read_again_ = false;
    // A Lock that no lock screen has confirmed yet, and until when it holds unconfirmed.
    bool lock_requested_ = false;
    gint64 lock_deadline_ = 0;
    GSourcePtr lock_confirmation_;
};

} // namespace

std::unique_ptr<SessionSource> logind_source(SessionSink& sink, GDBusConnection* system) {
    return std::make_unique<LogindSource>(sink, system);
}

} // namespace merrowtalk::shell::gtk
