#include "shell/gtk/desktop_session_watch.hpp"

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "support/log.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <array>
#include <cstdlib>
#include <exception>
#include <functional>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Xlib's own name for its status codes would hide the program's Status.
#undef Status

namespace merrowtalk::shell::gtk {
namespace {

constexpr const char* logind_name = "org.freedesktop.login1";
constexpr const char* logind_path = "/org/freedesktop/login1";
constexpr const char* logind_manager = "org.freedesktop.login1.Manager";
constexpr const char* logind_session = "org.freedesktop.login1.Session";
constexpr const char* properties_interface = "org.freedesktop.DBus.Properties";
constexpr const char* notifications_name = "org.freedesktop.Notifications";
constexpr const char* notifications_path = "/org/freedesktop/Notifications";
constexpr const char* xfconf_name = "org.xfce.Xfconf";
constexpr const char* xfconf_path = "/org/xfce/Xfconf";
constexpr const char* xfconf_channel = "xfce4-notifyd";
constexpr const char* xfconf_dnd_property = "/do-not-disturb";
constexpr const char* gnome_notifications_schema = "org.gnome.desktop.notifications";
constexpr const char* gnome_banners_key = "show-banners";

// How long a call to a desktop service may go unanswered before it counts as failed.
constexpr gint call_timeout_ms = 5000;
// How long a Lock waits for a lock screen to confirm it (logind's LockedHint or a screensaver
// that runs): a request that nothing confirms must not keep the mascot away for good.
constexpr guint lock_confirmation_ms = 10000;
// Least time between two hand-overs of the watch's state to the program, so that a flood of
// signals costs one hand-over per interval; a change that hides the mascot goes at once.
constexpr gint64 delivery_interval_us = 100'000;

struct ScreensaverService {
    const char* name;
    const char* path;
};
constexpr std::array<ScreensaverService, 2> screensavers = {{
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
}};

// The service does not offer what was asked (as opposed to failing to answer it).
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

SourceReading reading_of(std::optional<bool> value) {
    return SourceReading{
        value ? (*value ? SourceState::on : SourceState::off) : SourceState::unreadable, ""};
}

SourceReading absent(std::string why) {
    return SourceReading{SourceState::absent, std::move(why)};
}

SourceReading unreadable(std::string why) {
    return SourceReading{SourceState::unreadable, std::move(why)};
}

// A boolean from a variant, or none for a value of another type.
std::optional<bool> boolean_of(GVariant* value) {
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        return std::nullopt;
    }
    return g_variant_get_boolean(value) != FALSE;
}

// A boolean property from a proxy's cache: `missing` when the service has not got it.
SourceReading cached_boolean(GDBusProxy* proxy, const char* property, SourceReading missing) {
    GVariantPtr value(g_dbus_proxy_get_cached_property(proxy, property));
    if (!value) {
        return missing;
    }
    const auto flag = boolean_of(value.get());
    return flag ? reading_of(flag) : unreadable(std::string(property) + " is not a boolean");
}

// Combines the services that feed one condition: one that is on or cannot be read wins, then
// one that reads off; the condition is absent only when every service is.
SourceReading merge(const std::map<std::string, SourceReading>& parts) {
    SourceReading best{SourceState::absent, ""};
    auto rank = [](SourceState state) {
        switch (state) {
        case SourceState::on:
            return 4;
        case SourceState::unreadable:
            return 3;
        case SourceState::off:
            return 2;
        case SourceState::pending:
            return 1;
        case SourceState::absent:
            return 0;
        }
        return 0;
    };
    std::string absent_detail;
    for (const auto& [name, reading] : parts) {
        if (reading.state == SourceState::absent) {
            absent_detail += absent_detail.empty() ? reading.detail : "; " + reading.detail;
        }
        if (rank(reading.state) > rank(best.state)) {
            best = reading;
        }
    }
    if (best.state == SourceState::absent) {
        best.detail = absent_detail;
    }
    return best;
}

// What one appearance of a bus service holds; dropped whole when the service goes.
class ServiceLink {
public:
    ServiceLink(GDBusConnection* bus, std::string owner)
        : bus_(ref_object(bus)), owner_(std::move(owner)), cancellable_(g_cancellable_new()) {}
    ~ServiceLink() {
        g_cancellable_cancel(cancellable_.get());
        for (const guint id : subscriptions_) {
            g_dbus_connection_signal_unsubscribe(bus_.get(), id);
        }
        if (proxy_) {
            g_signal_handlers_disconnect_matched(proxy_.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, proxy_data_);
        }
    }
    ServiceLink(const ServiceLink&) = delete;
    ServiceLink& operator=(const ServiceLink&) = delete;

    GDBusConnection* bus() const { return bus_.get(); }
    // The unique name: signals are taken from it alone, so no other peer can speak for it.
    const char* owner() const { return owner_.c_str(); }
    GCancellable* cancellable() const { return cancellable_.get(); }

    // `arg0`: only signals whose first argument is this text (null: any).
    void subscribe(const char* path, const char* interface, const char* member,
                   GDBusSignalCallback callback, gpointer data, const char* arg0 = nullptr) {
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_.get(), owner_.c_str(), interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
            callback, data, nullptr));
    }

    void keep_proxy(GDBusProxy* proxy, gpointer data) {
        proxy_.reset(proxy);
        proxy_data_ = data;
    }
    GDBusProxy* proxy() const { return proxy_.get(); }

private:
    GObjectPtr<GDBusConnection> bus_;
    std::string owner_;
    GObjectPtr<GCancellable> cancellable_;
    std::vector<guint> subscriptions_;
    GObjectPtr<GDBusProxy> proxy_;
    gpointer proxy_data_ = nullptr;
};

class NameWatch {
public:
    NameWatch() = default;
    NameWatch(GDBusConnection* bus, const char* name, GBusNameAppearedCallback appeared,
              GBusNameVanishedCallback vanished, gpointer data)
        : id_(g_bus_watch_name_on_connection(bus, name, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared,
                                             vanished, data, nullptr)) {}
    ~NameWatch() {
        if (id_ != 0) {
            g_bus_unwatch_name(id_);
        }
    }
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

private:
    guint id_ = 0;
};

class GtkSessionWatch;

// One screensaver name on the session bus.
struct ScreensaverWatch {
    GtkSessionWatch* watch = nullptr;
    ScreensaverService service{};
    std::unique_ptr<ServiceLink> link;
    std::unique_ptr<NameWatch> name;
};

class GtkSessionWatch final : public DesktopSessionWatch {
public:
    GtkSessionWatch(DesktopSessionEvents events, GObjectPtr<GDBusConnection> system,
                    std::string system_error, GObjectPtr<GDBusConnection> session,
                    std::string session_error)
        : events_(std::move(events)), system_(std::move(system)),
          system_error_(std::move(system_error)), session_(std::move(session)),
          session_error_(std::move(session_error)) {}

    ~GtkSessionWatch() override {
        startup_.reset();
        delivery_.reset();
        lock_confirmation_.reset();
        if (filtering_) {
            gdk_window_remove_filter(nullptr, &GtkSessionWatch::on_x_event, this);
            forget_active_window();
        }
        if (banners_) {
            g_signal_handlers_disconnect_matched(banners_.get(), G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                                 nullptr, this);
        }
        // The links go before their name watches; neither calls back any more.
        logind_.reset();
        logind_name_.reset();
        notifications_.reset();
        notifications_name_.reset();
        xfconf_.reset();
        xfconf_name_.reset();
        for (auto& saver : screensavers_) {
            saver.link.reset();
            saver.name.reset();
        }
    }
    GtkSessionWatch(const GtkSessionWatch&) = delete;
    GtkSessionWatch& operator=(const GtkSessionWatch&) = delete;

    // Subscribes everything; what is missing is reported from the first turn of the loop.
    void start() {
        std::vector<std::pair<DesktopSource, SourceReading>> missing;
        if (system_) {
            // A system bus that goes away must not end the program.
            g_dbus_connection_set_exit_on_close(system_.get(), FALSE);
            logind_name_ = std::make_unique<NameWatch>(
                system_.get(), logind_name, &on_logind_appeared, &on_logind_vanished, this);
        } else {
            missing.emplace_back(DesktopSource::session_lock, absent(system_error_));
            missing.emplace_back(DesktopSource::sleep, absent(system_error_));
        }
        if (session_) {
            for (std::size_t i = 0; i < screensavers.size(); ++i) {
                screensavers_[i].watch = this;
                screensavers_[i].service = screensavers[i];
                screensavers_[i].name = std::make_unique<NameWatch>(
                    session_.get(), screensavers[i].name, &on_screensaver_appeared,
                    &on_screensaver_vanished, &screensavers_[i]);
            }
            notifications_name_ = std::make_unique<NameWatch>(session_.get(), notifications_name,
                                                              &on_notifications_appeared,
                                                              &on_notifications_vanished, this);
            xfconf_name_ = std::make_unique<NameWatch>(
                session_.get(), xfconf_name, &on_xfconf_appeared, &on_xfconf_vanished, this);
        } else {
            missing.emplace_back(DesktopSource::screensaver, absent(session_error_));
            missing.emplace_back(DesktopSource::notification_inhibition, absent(session_error_));
        }
        bool banners = start_banners();
        bool x_screen = start_x_screen();
        startup_ =
            add_idle("merrowtalk: desktop-session readings", [this, missing = std::move(missing),
                                                              banners, x_screen] {
                guarded("desktop-session start", [&] {
                    for (const auto& [source, reading] : missing) {
                        set(source, "bus", reading);
                    }
                    if (!session_) {
                        set(DesktopSource::do_not_disturb, "xfconf", absent(session_error_));
                    }
                    if (banners) {
                        read_banners();
                    } else {
                        set(DesktopSource::do_not_disturb, "gsettings",
                            absent(std::string("no ") + gnome_notifications_schema + " settings"));
                    }
                    if (x_screen) {
                        refresh_active_window();
                    } else {
                        set(DesktopSource::fullscreen_window, "x", absent("not an X display"));
                    }
                });
            });
    }

    // Whether any source can be watched at all.
    bool anything() const { return system_ || session_ || banners_ || filtering_; }

private:
    // What the sources say is gathered here and handed over later, in one delivery: a burst of
    // signals ends in its last state, passed on once.

    void set(DesktopSource source, const std::string& part, SourceReading reading) {
        auto& parts = parts_.at(index_of(source));
        parts[part] = std::move(reading);
        merged_.at(index_of(source)) = merge(parts);
        schedule_delivery(false);
    }

    void locked() {
        lock_event_ = true;
        schedule_delivery(true);
    }
    void unlocked() {
        lock_event_ = false;
        schedule_delivery(false);
    }
    void slept(bool going) {
        sleep_event_ = going;
        schedule_delivery(going);
    }

    // `hides`: the change takes the mascot off the screen, which must not wait for the interval.
    void schedule_delivery(bool hides) {
        const gint64 since = g_get_monotonic_time() - delivered_at_;
        const bool prompt = (hides && !hidden_by_delivery_) || since >= delivery_interval_us;
        if (delivery_ && (delivery_prompt_ || !prompt)) {
            return;
        }
        delivery_prompt_ = prompt;
        auto deliver = [this] { this->deliver(); };
        if (prompt) {
            delivery_ = add_idle("merrowtalk: desktop-session delivery", deliver);
        } else {
            const auto wait_ms = static_cast<guint>((delivery_interval_us - since + 999) / 1000);
            delivery_ = add_timeout("merrowtalk: desktop-session delivery", wait_ms, deliver,
                                    G_PRIORITY_DEFAULT_IDLE);
        }
    }

    void deliver() {
        // Dropped when this returns: the source is the one running now.
        const GSourcePtr running = std::move(delivery_);
        delivered_at_ = g_get_monotonic_time();
        for (const DesktopSource source : desktop_sources) {
            const auto& merged = merged_.at(index_of(source));
            auto& reported = reported_.at(index_of(source));
            if (!merged || (reported && *reported == *merged)) {
                continue;
            }
            reported = merged;
            if (events_.reading) {
                events_.reading(source, *merged);
            }
        }
        if (const auto going = std::exchange(sleep_event_, std::nullopt)) {
            hidden_by_delivery_ = *going;
            if (events_.sleep) {
                events_.sleep(*going);
            }
        }
        if (const auto lock = std::exchange(lock_event_, std::nullopt)) {
            hidden_by_delivery_ = *lock;
            if (*lock && events_.locked) {
                events_.locked();
            } else if (!*lock && events_.unlocked) {
                events_.unlocked();
            }
        }
    }

    // logind

    static void on_logind_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                   gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("logind watch", [&] { self->logind_appeared(bus, owner); });
    }

    static void on_logind_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("logind watch", [&] { self->logind_vanished(); });
    }

    void logind_appeared(GDBusConnection* bus, const char* owner) {
        forget_session();
        logind_ = std::make_unique<ServiceLink>(bus, owner);
        logind_->subscribe(logind_path, logind_manager, "PrepareForSleep", &on_prepare_for_sleep,
                           this);
        set(DesktopSource::sleep, "logind", SourceReading{SourceState::off, ""});
        // The session this program runs in; logind picks the user's display session for "auto".
        const char* id = std::getenv("XDG_SESSION_ID");
        g_dbus_connection_call(bus, owner, logind_path, logind_manager, "GetSession",
                               g_variant_new("(s)", id && *id ? id : "auto"), G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, logind_->cancellable(),
                               &on_session_path, this);
    }

    void logind_vanished() {
        logind_.reset();
        forget_session();
        const std::string why = std::string(logind_name) + " is not on the system bus";
        set(DesktopSource::session_lock, "logind", absent(why));
        set(DesktopSource::sleep, "logind", absent(why));
        // Nobody is left to say the machine woke up: it must not stay asleep for good.
        if (sleeping_) {
            sleeping_ = false;
            slept(false);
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

    static void on_session_path(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (cancelled(error)) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("logind session", [&] {
            if (!self->logind_) {
                return;
            }
            if (!reply) {
                const std::string name = remote_error_name(error);
                // Outside a login session (a service, a remote shell) nothing can lock it.
                const bool no_session = name == "org.freedesktop.login1.NoSessionForPID" ||
                                        name == "org.freedesktop.login1.NoSuchSession" ||
                                        not_offered(error);
                self->session_unreadable(
                    (no_session ? "no login session: " : "the login session cannot be found: ") +
                    error_text(error, "unknown"));
                return;
            }
            const char* path = nullptr;
            g_variant_get(reply.get(), "(&o)", &path);
            self->watch_session(path);
        });
        g_clear_error(&error);
    }

    void watch_session(const char* path) {
        logind_->subscribe(path, logind_session, "Lock", &on_session_signal, this);
        logind_->subscribe(path, logind_session, "Unlock", &on_session_signal, this);
        logind_->subscribe(path, properties_interface, "PropertiesChanged",
                           &on_session_properties_changed, this, logind_session);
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
        g_dbus_connection_call(logind_->bus(), logind_->owner(), session_path_.c_str(),
                               properties_interface, "GetAll", g_variant_new("(s)", logind_session),
                               G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                               logind_->cancellable(), &on_session_properties, this);
    }

    static void on_session_properties(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (cancelled(error)) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("logind session", [&] {
            if (!self->logind_) {
                return;
            }
            self->reading_properties_ = false;
            if (!reply) {
                self->session_unreadable("the session object cannot be read: " +
                                         error_text(error, "unknown"));
            } else {
                GVariantPtr properties(g_variant_get_child_value(reply.get(), 0));
                GVariantPtr hint(g_variant_lookup_value(properties.get(), "LockedHint", nullptr));
                self->session_object_ = SessionState::readable;
                self->take_hint(hint.get());
                self->update_session_lock();
            }
            if (std::exchange(self->read_again_, false)) {
                self->read_session_properties();
            }
        });
        g_clear_error(&error);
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
            locked();
        } else if (hint && !*hint && before == true) {
            // The confirmed lock is over, and with it any request that came around it.
            end_lock_request();
            unlocked();
        } else if (!hint && (value || before == true)) {
            request_lock();
            locked();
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
            unlocked();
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
        set(DesktopSource::session_lock, "logind", session_lock_reading());
    }

    static void on_session_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* signal, GVariant*, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("logind session", [&] {
            const std::string_view name = signal ? signal : "";
            if (name == "Lock") {
                self->request_lock();
                self->update_session_lock();
                self->locked();
            } else if (name == "Unlock") {
                // Whether a lock screen is still up is the hint's word, read with the others.
                self->end_lock_request();
                self->update_session_lock();
                self->unlocked();
            }
        });
    }

    // Only LockedHint speaks of the lock: the session's other properties (its idle hint) change
    // around a lock too, and must not undo a Lock that the lock screen has not confirmed yet.
    static void on_session_properties_changed(GDBusConnection*, const gchar*, const gchar*,
                                              const gchar*, const gchar*, GVariant* parameters,
                                              gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("logind session", [&] {
            if (!self->logind_ || self->session_path_.empty() ||
                !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
                return;
            }
            GVariantPtr changed(g_variant_get_child_value(parameters, 1));
            GVariantPtr invalidated(g_variant_get_child_value(parameters, 2));
            GVariantPtr hint(g_variant_lookup_value(changed.get(), "LockedHint", nullptr));
            if (hint) {
                self->session_object_ = SessionState::readable;
                self->take_hint(hint.get());
                self->update_session_lock();
                return;
            }
            GVariantIter names;
            g_variant_iter_init(&names, invalidated.get());
            const gchar* name = nullptr;
            while (g_variant_iter_next(&names, "&s", &name)) {
                if (g_strcmp0(name, "LockedHint") == 0) {
                    self->read_session_properties();
                    return;
                }
            }
        });
    }

    static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar*, GVariant* parameters, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("logind sleep", [&] {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
                return;
            }
            gboolean going = FALSE;
            g_variant_get(parameters, "(b)", &going);
            self->sleeping_ = going != FALSE;
            self->slept(self->sleeping_);
        });
    }

    // screensavers

    static std::string screensaver_part(const ScreensaverWatch& saver) {
        return saver.service.name;
    }

    static void on_screensaver_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                        gpointer data) {
        auto* saver = static_cast<ScreensaverWatch*>(data);
        guarded("screensaver watch", [&] {
            saver->link = std::make_unique<ServiceLink>(bus, owner);
            saver->link->subscribe(saver->service.path, saver->service.name, "ActiveChanged",
                                   &on_active_changed, saver);
            g_dbus_connection_call(bus, owner, saver->service.path, saver->service.name,
                                   "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
                                   G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                   saver->link->cancellable(), &on_screensaver_active, saver);
        });
    }

    static void on_screensaver_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* saver = static_cast<ScreensaverWatch*>(data);
        guarded("screensaver watch", [&] {
            saver->link.reset();
            saver->watch->set(
                DesktopSource::screensaver, screensaver_part(*saver),
                absent(std::string(saver->service.name) + " is not on the session bus"));
        });
    }

    static void on_screensaver_active(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (cancelled(error)) {
            g_error_free(error);
            return;
        }
        auto* saver = static_cast<ScreensaverWatch*>(data);
        guarded("screensaver watch", [&] {
            SourceReading reading;
            if (reply) {
                gboolean active = FALSE;
                g_variant_get(reply.get(), "(b)", &active);
                reading = reading_of(active != FALSE);
            } else if (not_offered(error)) {
                reading = absent(error_text(error, "no GetActive"));
            } else {
                reading = unreadable(error_text(error, "GetActive failed"));
            }
            saver->watch->set(DesktopSource::screensaver, screensaver_part(*saver), reading);
        });
        g_clear_error(&error);
    }

    static void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar*, GVariant* parameters, gpointer data) {
        auto* saver = static_cast<ScreensaverWatch*>(data);
        guarded("screensaver watch", [&] {
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
                return;
            }
            gboolean active = FALSE;
            g_variant_get(parameters, "(b)", &active);
            saver->watch->set(DesktopSource::screensaver, screensaver_part(*saver),
                              reading_of(active != FALSE));
            if (active) {
                saver->watch->locked();
            } else {
                saver->watch->unlocked();
            }
        });
    }

    // the notification server's inhibition

    static void on_notifications_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                          gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("notification server watch", [&] {
            self->notifications_ = std::make_unique<ServiceLink>(bus, owner);
            g_dbus_proxy_new(bus, G_DBUS_PROXY_FLAGS_GET_INVALIDATED_PROPERTIES, nullptr, owner,
                             notifications_path, notifications_name,
                             self->notifications_->cancellable(), &on_notifications_proxy, self);
        });
    }

    static void on_notifications_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("notification server watch", [&] {
            self->notifications_.reset();
            self->set(DesktopSource::notification_inhibition, "server",
                      absent("no notification server on the session bus"));
        });
    }

    static void on_notifications_proxy(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusProxy* proxy = g_dbus_proxy_new_finish(result, &error);
        if (cancelled(error)) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("notification server watch", [&] {
            if (!proxy || !self->notifications_) {
                if (proxy) {
                    g_object_unref(proxy);
                }
                self->set(DesktopSource::notification_inhibition, "server",
                          unreadable(error_text(error, "the notification server cannot be read")));
                return;
            }
            self->notifications_->keep_proxy(proxy, self);
            g_signal_connect(proxy, "g-properties-changed",
                             G_CALLBACK(&on_notifications_properties), self);
            self->set(DesktopSource::notification_inhibition, "server", self->inhibited());
        });
        g_clear_error(&error);
    }

    SourceReading inhibited() const {
        if (!notifications_ || !notifications_->proxy()) {
            return absent("no notification server on the session bus");
        }
        return cached_boolean(notifications_->proxy(), "Inhibited",
                              absent("the notification server offers no inhibition"));
    }

    static void on_notifications_properties(GDBusProxy*, GVariant*, const gchar* const*,
                                            gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("notification server watch", [&] {
            self->set(DesktopSource::notification_inhibition, "server", self->inhibited());
        });
    }

    // do-not-disturb: Xfce's notification daemon keeps its switch in xfconf

    static void on_xfconf_appeared(GDBusConnection* bus, const gchar*, const gchar* owner,
                                   gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("xfconf watch", [&] {
            self->xfconf_ = std::make_unique<ServiceLink>(bus, owner);
            self->xfconf_->subscribe(xfconf_path, xfconf_name, "PropertyChanged",
                                     &on_xfconf_changed, self);
            self->xfconf_->subscribe(xfconf_path, xfconf_name, "PropertyRemoved",
                                     &on_xfconf_changed, self);
            g_dbus_connection_call(bus, owner, xfconf_path, xfconf_name, "GetProperty",
                                   g_variant_new("(ss)", xfconf_channel, xfconf_dnd_property),
                                   G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms,
                                   self->xfconf_->cancellable(), &on_xfconf_value, self);
        });
    }

    static void on_xfconf_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("xfconf watch", [&] {
            self->xfconf_.reset();
            self->set(DesktopSource::do_not_disturb, "xfconf",
                      absent(std::string(xfconf_name) + " is not on the session bus"));
        });
    }

    static void on_xfconf_value(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error));
        if (cancelled(error)) {
            g_error_free(error);
            return;
        }
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("xfconf watch", [&] {
            SourceReading reading;
            if (reply) {
                GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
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
            self->set(DesktopSource::do_not_disturb, "xfconf", reading);
        });
        g_clear_error(&error);
    }

    static void on_xfconf_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* signal, GVariant* parameters, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("xfconf watch", [&] {
            const char* channel = nullptr;
            const char* property = nullptr;
            if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
                GVariant* value = nullptr;
                g_variant_get(parameters, "(&s&sv)", &channel, &property, &value);
                GVariantPtr held(value);
                if (g_strcmp0(channel, xfconf_channel) == 0 &&
                    g_strcmp0(property, xfconf_dnd_property) == 0) {
                    const auto on = boolean_of(held.get());
                    self->set(DesktopSource::do_not_disturb, "xfconf",
                              on ? reading_of(on) : unreadable("/do-not-disturb is not a boolean"));
                }
            } else if (g_strcmp0(signal, "PropertyRemoved") == 0 &&
                       g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
                g_variant_get(parameters, "(&s&s)", &channel, &property);
                if (g_strcmp0(channel, xfconf_channel) == 0 &&
                    g_strcmp0(property, xfconf_dnd_property) == 0) {
                    self->set(DesktopSource::do_not_disturb, "xfconf", reading_of(false));
                }
            }
        });
    }

    // do-not-disturb: GNOME's switch hides the notification banners

    bool start_banners() {
        GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
        if (!schemas) {
            return false;
        }
        GSettingsSchema* schema =
            g_settings_schema_source_lookup(schemas, gnome_notifications_schema, TRUE);
        if (!schema) {
            return false;
        }
        const bool usable = g_settings_schema_has_key(schema, gnome_banners_key);
        g_settings_schema_unref(schema);
        if (!usable) {
            return false;
        }
        banners_.reset(g_settings_new(gnome_notifications_schema));
        g_signal_connect(banners_.get(), "changed::show-banners", G_CALLBACK(&on_banners_changed),
                         this);
        return true;
    }

    void read_banners() {
        GVariantPtr value(g_settings_get_value(banners_.get(), gnome_banners_key));
        const auto shown = boolean_of(value.get());
        set(DesktopSource::do_not_disturb, "gsettings",
            shown ? reading_of(!*shown) : unreadable("show-banners is not a boolean"));
    }

    static void on_banners_changed(GSettings*, const gchar*, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        guarded("do-not-disturb watch", [&] { self->read_banners(); });
    }

    // a full-screen window active on the X screen

    bool start_x_screen() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) {
            return false;
        }
        display_ = display;
        xdisplay_ = GDK_DISPLAY_XDISPLAY(display);
        root_ = gdk_x11_get_default_root_xwindow();
        active_atom_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
        state_atom_ = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE");
        fullscreen_atom_ =
            gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_FULLSCREEN");
        GdkWindow* root = gdk_get_default_root_window();
        gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) |
                                                              GDK_PROPERTY_CHANGE_MASK));
        gdk_window_add_filter(nullptr, &GtkSessionWatch::on_x_event, this);
        filtering_ = true;
        return true;
    }

    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkSessionWatch*>(data);
        const auto* event = static_cast<const XEvent*>(native);
        if (event->type != PropertyNotify) {
            return GDK_FILTER_CONTINUE;
        }
        guarded("full-screen watch", [&] {
            if (event->xproperty.window == self->root_ &&
                event->xproperty.atom == self->active_atom_) {
                self->refresh_active_window();
            } else if (self->active_ != 0 && event->xproperty.window == self->active_ &&
                       event->xproperty.atom == self->state_atom_) {
                self->refresh_fullscreen();
            }
        });
        return GDK_FILTER_CONTINUE;
    }

    // The atoms of a 32-bit property, or none when it cannot be read (the window went).
    std::optional<std::vector<unsigned long>> read_property(::Window window, Atom property,
                                                            Atom type) const {
        gdk_x11_display_error_trap_push(display_);
        Atom actual_type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        const int result = XGetWindowProperty(xdisplay_, window, property, 0, 64, False, type,
                                              &actual_type, &format, &count, &remaining, &data);
        const int trapped = gdk_x11_display_error_trap_pop(display_);
        std::optional<std::vector<unsigned long>> values;
        if (result == Success && trapped == 0) {
            values.emplace();
            if (data && actual_type == type && format == 32) {
                const auto* items = reinterpret_cast<const unsigned long*>(data);
                values->assign(items, items + count);
            }
        }
        if (data) {
            XFree(data);
        }
        return values;
    }

    void refresh_active_window() {
        const auto active = read_property(root_, active_atom_, XA_WINDOW);
        const ::Window window = active && !active->empty() ? active->front() : 0;
        if (window != active_) {
            forget_active_window();
            active_ = window;
            // Property changes of a window of another client are only sent when asked for;
            // the program's own windows are asked for already, and must keep their event mask.
            if (active_ != 0 && !gdk_x11_window_lookup_for_display(display_, active_)) {
                gdk_x11_display_error_trap_push(display_);
                XSelectInput(xdisplay_, active_, PropertyChangeMask);
                gdk_x11_display_error_trap_pop_ignored(display_);
                selected_ = true;
            }
        }
        refresh_fullscreen();
    }

    void forget_active_window() {
        if (active_ != 0 && selected_) {
            gdk_x11_display_error_trap_push(display_);
            XSelectInput(xdisplay_, active_, NoEventMask);
            gdk_x11_display_error_trap_pop_ignored(display_);
        }
        selected_ = false;
        active_ = 0;
    }

    void refresh_fullscreen() {
        bool fullscreen = false;
        if (active_ != 0) {
            if (const auto states = read_property(active_, state_atom_, XA_ATOM)) {
                for (const unsigned long atom : *states) {
                    fullscreen = fullscreen || atom == fullscreen_atom_;
                }
            }
        }
        set(DesktopSource::fullscreen_window, "x", reading_of(fullscreen));
    }

    DesktopSessionEvents events_;
    GObjectPtr<GDBusConnection> system_;
    std::string system_error_;
    GObjectPtr<GDBusConnection> session_;
    std::string session_error_;

    std::array<std::map<std::string, SourceReading>, desktop_sources.size()> parts_{};
    // What the parts say now, and what the program was last told.
    std::array<std::optional<SourceReading>, desktop_sources.size()> merged_{};
    std::array<std::optional<SourceReading>, desktop_sources.size()> reported_{};
    // The last lock and sleep events not handed over yet.
    std::optional<bool> lock_event_;
    std::optional<bool> sleep_event_;
    GSourcePtr delivery_;
    bool delivery_prompt_ = false;
    gint64 delivered_at_ = 0;
    // The last delivery took the mascot away (a lock or the machine going to sleep).
    bool hidden_by_delivery_ = false;
    // The first readings, on the main loop; dropped unrun when the watch goes first.
    GSourcePtr startup_;

    std::unique_ptr<NameWatch> logind_name_;
    std::unique_ptr<ServiceLink> logind_;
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

    std::array<ScreensaverWatch, screensavers.size()> screensavers_{};

    std::unique_ptr<NameWatch> notifications_name_;
    std::unique_ptr<ServiceLink> notifications_;
    std::unique_ptr<NameWatch> xfconf_name_;
    std::unique_ptr<ServiceLink> xfconf_;

    GObjectPtr<GSettings> banners_;

    bool filtering_ = false;
    GdkDisplay* display_ = nullptr;
    Display* xdisplay_ = nullptr;
    ::Window root_ = 0;
    Atom active_atom_ = 0;
    Atom state_atom_ = 0;
    Atom fullscreen_atom_ = 0;
    ::Window active_ = 0;
    bool selected_ = false;
};

} // namespace

Result<std::unique_ptr<DesktopSessionWatch>> watch_desktop_session(DesktopSessionEvents events) {
    GErrorSlot system_error;
    GObjectPtr<GDBusConnection> system(
        g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, system_error.out()));
    GErrorSlot session_error;
    GObjectPtr<GDBusConnection> session(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, session_error.out()));
    auto watch = std::make_unique<GtkSessionWatch>(
        std::move(events), std::move(system), "no system bus: " + system_error.text("unknown"),
        std::move(session), "no session bus: " + session_error.text("unknown"));
    watch->start();
    if (!watch->anything()) {
        return make_error("no system bus, no session bus, no desktop settings, no X display");
    }
    return std::unique_ptr<DesktopSessionWatch>(std::move(watch));
}

} // namespace merrowtalk::shell::gtk
