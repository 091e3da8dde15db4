#include "shell/gtk/session_sources/bus_service.hpp"
#include "shell/gtk/session_sources/session_source.hpp"
#include "shell/session_lock.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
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
constexpr std::chrono::seconds lock_confirmation{10};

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
    using Event = SessionLockState::Event;

    void appeared(GDBusConnection* bus, const char* owner) {
        forget_session();
        lock_.returned();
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
        // A lock it reported stands until it is back: a restart of logind must not show the
        // mascot over the lock screen.
        lock_.left(why);
        update_session_lock();
        sink_.set(DesktopSource::sleep, "logind", absent(why));
        // Nobody is left to say the machine woke up: it must not stay asleep for good.
        if (sleeping_) {
            sleeping_ = false;
            sink_.slept(false);
        }
    }

    // The calls about the session go with logind's link, which cancels them; what it said of the
    // lock stays with `lock_`.
    void forget_session() {
        session_path_.clear();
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
            take_hint(hint.get());
        }
        if (std::exchange(read_again_, false)) {
            read_session_properties();
        }
    }

    void session_unreadable(std::string why) {
        lock_.session_unreadable(std::move(why));
        update_session_lock();
    }

    // The lock screen's word; a value that cannot be read is taken as a Lock.
    void take_hint(GVariant* value) {
        tell(lock_.hint(boolean_of(value), value != nullptr, std::chrono::steady_clock::now()));
    }

    // Hands the reading to the watch, then the step's event, and keeps the timer of an
    // unconfirmed Lock in step with its deadline.
    void tell(Event event) {
        update_session_lock();
        if (event == Event::locked) {
            sink_.locked();
        } else if (event == Event::unlocked) {
            sink_.unlocked();
        }
        follow_deadline();
    }

    void follow_deadline() {
        const auto deadline = lock_.deadline();
        if (!deadline) {
            lock_confirmation_.reset();
            return;
        }
        if (lock_confirmation_) {
            // Runs on: a later deadline is found when it fires.
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            *deadline - std::chrono::steady_clock::now());
        lock_confirmation_ =
            add_timeout("merrowtalk: lock confirmation",
                        static_cast<guint>(std::max<std::int64_t>(0, left.count())), [this] {
                            const GSourcePtr running = std::move(lock_confirmation_);
                            tell(lock_.expire(std::chrono::steady_clock::now()));
                        });
    }

    void update_session_lock() {
        sink_.set(DesktopSource::session_lock, "logind", lock_.reading());
    }

    void session_signal(std::string_view name, GVariant*) {
        if (name == "Lock") {
            tell(lock_.lock_signal(std::chrono::steady_clock::now()));
        } else if (name == "Unlock") {
            tell(lock_.unlock_signal());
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
            take_hint(hint.get());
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
    // What logind said of the lock; it outlives logind's link.
    SessionLockState lock_{lock_confirmation};
    std::string session_path_;
    bool reading_properties_ = false;
    bool read_again_ = false;
    // Ends a Lock that nothing confirmed; runs on while logind is away.
    GSourcePtr lock_confirmation_;
};

} // namespace

std::unique_ptr<SessionSource> logind_source(SessionSink& sink, GDBusConnection* system) {
    return std::make_unique<LogindSource>(sink, system);
}

} // namespace merrowtalk::shell::gtk
