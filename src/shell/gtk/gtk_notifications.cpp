#include "shell/gtk/gtk_notifications.hpp"

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace merrowtalk::shell::gtk {
namespace {

constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";
constexpr const char* server_interface = "org.freedesktop.Notifications";

// One call to the server: answered by its reply or by its time-out, whichever comes first. The
// bus call, the wait for the bus and the timer each hold it until they end.
class Call {
public:
    using Finish = std::function<void(GVariant* reply, const GError* error, bool timed_out)>;

    // `parameters`: held already (not floating), or null.
    Call(std::string method, GVariantPtr parameters, const GVariantType* reply_type,
         std::chrono::milliseconds timeout, Finish finish)
        : method_(std::move(method)), parameters_(std::move(parameters)), reply_type_(reply_type),
          timeout_(timeout), finish_(std::move(finish)), cancellable_(g_cancellable_new()) {}

    static void start(const std::shared_ptr<Call>& call) {
        const auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(
            1, std::min<std::chrono::milliseconds::rep>(call->timeout_.count(), G_MAXINT)));
        // The timer holds the call until it fires or the answer drops it.
        call->timer_ = add_timeout("merrowtalk: notification time-out", ms,
                                   [call] { call->answer(nullptr, nullptr, true); });
        g_bus_get(G_BUS_TYPE_SESSION, call->cancellable_.get(), &Call::on_bus, hand_over(call));
    }

private:
    // A hold on the call for a GLib callback, taken back by held().
    static gpointer hand_over(const std::shared_ptr<Call>& call) {
        return std::make_unique<std::shared_ptr<Call>>(call).release();
    }
    static std::unique_ptr<std::shared_ptr<Call>> held(gpointer data) {
        return std::unique_ptr<std::shared_ptr<Call>>(static_cast<std::shared_ptr<Call>*>(data));
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        const auto hold = held(data);
        Call& self = **hold;
        GErrorSlot error;
        GObjectPtr<GDBusConnection> bus(g_bus_get_finish(result, error.out()));
        guarded("notification call", [&] {
            if (!bus) {
                self.answer(nullptr, error.get(), false);
                return;
            }
            const auto ms = static_cast<gint>(
                std::min<std::chrono::milliseconds::rep>(self.timeout_.count(), G_MAXINT));
            // The server may be started on demand by the bus. The parameters are not floating: the
            // call takes a reference of its own for the message and drops it with the message,
            // while the call object keeps ours.
            g_dbus_connection_call(bus.get(), server_name, server_path, server_interface,
                                   self.method_.c_str(), self.parameters_.get(), self.reply_type_,
                                   G_DBUS_CALL_FLAGS_NONE, ms, self.cancellable_.get(),
                                   &Call::on_reply, hand_over(*hold));
        });
    }

    static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
        const auto hold = held(data);
        GErrorSlot error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        guarded("notification reply", [&] { (*hold)->answer(reply.get(), error.get(), false); });
    }

    void answer(GVariant* reply, const GError* error, bool timed_out) {
        if (answered_) {
            return;
        }
        answered_ = true;
        timer_.reset();
        // Whatever is still on its way is of no use now.
        g_cancellable_cancel(cancellable_.get());
        Finish finish = std::move(finish_);
        finish_ = nullptr;
        finish(reply, error, timed_out);
    }

    std::string method_;
    GVariantPtr parameters_;
    const GVariantType* reply_type_;
    std::chrono::milliseconds timeout_;
    Finish finish_;
    GObjectPtr<GCancellable> cancellable_;
    GSourcePtr timer_;
    bool answered_ = false;
};

// Why the server gave no answer, in the page's words.
std::string failure_text(const GError* error, bool timed_out, std::chrono::milliseconds timeout) {
    if (timed_out || (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))) {
        return fmt::format("the notification server did not answer within {} ms", timeout.count());
    }
    if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
        return "no notification server on the session bus";
    }
    return "the notification server failed: " + error_text(error, "no answer");
}

// D-Bus strings must be valid UTF-8.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        return text;
    }
    GCharPtr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
    return valid ? std::string(valid.get()) : std::string();
}

} // namespace

void ask_notification_capabilities(std::chrono::milliseconds timeout,
                                   NotificationCapabilitiesDone done) {
    auto call = std::make_shared<Call>(
        "GetCapabilities", GVariantPtr(), G_VARIANT_TYPE("(as)"), timeout,
        [timeout, done = std::move(done)](GVariant* reply, const GError* error, bool timed_out) {
            if (!reply) {
                done(make_error(failure_text(error, timed_out, timeout)));
                return;
            }
            std::vector<std::string> capabilities;
            GVariantIter* iter = nullptr;
            g_variant_get(reply, "(as)", &iter);
            const GVariantIterPtr list(iter);
            const gchar* item = nullptr;
            while (g_variant_iter_next(list.get(), "&s", &item)) {
                capabilities.emplace_back(item);
            }
            done(std::move(capabilities));
        });
    Call::start(call);
}

void send_desktop_notification(const NotificationContent& content,
                               std::chrono::milliseconds timeout, NotificationDone done) {
    const std::string app_name = valid_utf8(content.app_name);
    const std::string summary = valid_utf8(content.summary);
    const std::string body = valid_utf8(content.body);
    const std::string desktop_entry = valid_utf8(content.desktop_entry);
    // Nothing from here to the message's end throws: the builders are ended by g_variant_new.
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!desktop_entry.empty()) {
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(desktop_entry.c_str()));
    }
    GVariantPtr parameters(
        g_variant_ref_sink(g_variant_new("(susssasa{sv}i)", app_name.c_str(), 0U, "",
                                         summary.c_str(), body.c_str(), &actions, &hints, -1)));
    auto call = std::make_shared<Call>(
        "Notify", std::move(parameters), G_VARIANT_TYPE("(u)"), timeout,
        [timeout, done = std::move(done)](GVariant* reply, const GError* error, bool timed_out) {
            if (!reply) {
                done(make_error(failure_text(error, timed_out, timeout)));
                return;
            }
            done({});
        });
    Call::start(call);
}

} // namespace merrowtalk::shell::gtk
