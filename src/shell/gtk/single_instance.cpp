/*
 * Settles at start whether this process takes the program's name on the session bus or hands over
 * to the process that has it. claim connects, serves Activate on a context of its own, starts the
 * answering thread and then asks for the name, trying again while owners come and go. If the name
 * is held, it calls Activate on the holder, the same method that is served here. State is shared
 * with the answering thread, so the destructor withdraws the object and joins that thread before
 * State is freed. Bus failures end as unowned with a logged reason, and the program can still
 * start.
 */
#include "shell/gtk/single_instance.hpp"

#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "support/log.hpp"
#include "support/thread.hpp"

#include <atomic>
#include <gio/gio.h>
#include <optional>
#include <thread>

namespace merrowtalk::shell::gtk {
namespace {

// How long a start waits for the bus or the name's owner before it counts them as silent.
constexpr int answer_timeout_ms = 2000;
// The first try, and one more each time the owner went away meanwhile (it may have just ended).
constexpr int attempts = 3;

// Without this flag the bus would queue the request behind the present owner, and this process
// could come to own the name later, after claim had already settled on another outcome.
constexpr guint32 name_flag_do_not_queue = 4;
constexpr guint32 name_reply_primary_owner = 1;
constexpr guint32 name_reply_exists = 3;
constexpr guint32 name_reply_already_owner = 4;

constexpr const char* application_interface = "org.freedesktop.Application";
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg type="a{sv}" name="platform_data" direction="in"/></method>
  </interface>
</node>)";

// Where GLib's applications serve the interface, so that either kind of start finds the other.
std::string object_path_of(const std::string& app_id) {
    std::string path = "/" + app_id;
    for (char& c : path) {
        if (c == '.') {
            c = '/';
        } else if (c == '-') {
            c = '_';
        }
    }
    return path;
}

// Blocks for at most answer_timeout_ms. A floating `parameters` is consumed by the call. The
// result is null on failure, with the reason in `error`; a reply of another type than `reply`
// counts as a failure too, so callers can unpack it without checking.
GVariantPtr call_bus(GDBusConnection* bus, const char* destination, const char* path,
                     const char* interface, const char* method, GVariant* parameters,
                     const GVariantType* reply, GErrorSlot& error) {
    return GVariantPtr(g_dbus_connection_call_sync(bus, destination, path, interface, method,
                                                   parameters, reply, G_DBUS_CALL_FLAGS_NONE,
                                                   answer_timeout_ms, nullptr, error.out()));
}

// The unique name that owns `name` now, or none.
std::optional<std::string> owner_of(GDBusConnection* bus, const std::string& name) {
    GErrorSlot error;
    GVariantPtr reply =
        call_bus(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), error);
    // Any failure gives none, a timeout included, so claim treats a silent bus here like a
    // vanished owner and tries again.
    if (!reply) {
        return std::nullopt;
    }
    const char* owner = nullptr;
    // "&s" borrows the text from the reply, so it is copied before the reply is released.
    g_variant_get(reply.get(), "(&s)", &owner);
    return std::string(owner);
}

// Whether a failed call says that its addressee is gone (ended, or ending while it was asked).
bool addressee_gone(const GError* error) {
    // Null for errors raised on this side, such as a local timeout, which therefore never count as
    // gone.
    GCharPtr remote(error ? g_dbus_error_get_remote_error(error) : nullptr);
    if (!remote) {
        return false;
    }
    const std::string name(remote.get());
    return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
           name == "org.freedesktop.DBus.Error.NoReply";
}

bool timed_out(const GError* error) {
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// Only logs: the outcome is already unowned from the first line of claim.
void say_unowned(std::string_view why) {
    support::log_line(support::LogTopic::shell, "{}; starting as the only instance", why);
}

} // namespace

// Lives on the heap and never moves, because the registered object keeps a pointer to it and the
// answering thread keeps one to `stopping` and one to the context.
struct SingleInstance::State {
    GObjectPtr<GDBusConnection> bus;
    GMainContextPtr context{g_main_context_new()};
    std::atomic<bool> stopping{false};
    support::Thread answering;
    guint registration = 0;
    std::function<void()> on_activate;

    // Runs on the answering thread.
    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                               gpointer data) {
        if (g_strcmp0(method, "Activate") != 0) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.UnknownMethod", "not offered");
            return;
        }
        // The reply goes out only after on_activate returns, so a callback that takes longer than
        // 2000 ms makes the waiting start time out and run unowned.
        guarded("second start", static_cast<State*>(data)->on_activate);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The object goes first, so that no new calls are taken in, then the thread is stopped. A running
// on_activate is waited for, so this must not run on the answering thread itself.
SingleInstance::~SingleInstance() {
    if (state_->registration != 0) {
        g_dbus_connection_unregister_object(state_->bus.get(), state_->registration);
    }
    // A wake-up is kept until the context next polls, so the thread cannot miss it.
    state_->stopping = true;
    g_main_context_wakeup(state_->context.get());
    if (state_->answering.joinable()) {
        state_->answering.join();
    }
}

std::unique_ptr<SingleInstance> SingleInstance::claim(const std::string& app_id,
                                                      std::function<void()> on_activate,
                                                      Outcome& outcome) {
    outcome = Outcome::unowned;
    GErrorSlot error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        say_unowned("no session bus (" + error.text("unknown error") +
                    "), so no other instance can be known of");
        // The only null result; the other unowned endings return an instance.
        return nullptr;
    }

    auto state = std::make_unique<State>();
    state->bus = std::move(bus);
    state->on_activate = std::move(on_activate);
    GMainContext* context = state->context.get();
    // From here every return hands the state to the destructor, which undoes just what was set up:
    // registration 0 and a thread not started are skipped.
    std::unique_ptr<SingleInstance> instance(new SingleInstance(std::move(state)));
    State& s = *instance->state_;
    GDBusConnection* connection = s.bus.get();

    // Served before the name is asked for: a start that finds the name finds the answer too.
    GDBusNodeInfoPtr node(g_dbus_node_info_new_for_xml(introspection, nullptr));
    static const GDBusInterfaceVTable vtable = {&State::on_method_call, nullptr, nullptr, {}};
    const std::string path = object_path_of(app_id);
    // GDBus delivers an object's calls to the context that was the thread's default at
    // registration, so this push is what brings them to the answering thread.
    g_main_context_push_thread_default(context);
    s.registration = node
                         ? g_dbus_connection_register_object(
                               connection, path.c_str(),
                               g_dbus_node_info_lookup_interface(node.get(), application_interface),
                               &vtable, &s, nullptr, error.out())
                         : 0;
    g_main_context_pop_thread_default(context);
    if (s.registration == 0) {
        say_unowned("cannot answer later starts on the session bus (" +
                    error.text("unknown error") + ")");
        return instance;
    }
    // Started only now: the thread owns the context while it runs, and the registration above
    // pushes that context on this thread, which fails while another thread owns it.
    s.answering = support::start_thread("second-start", [context, stopping = &s.stopping] {
        g_main_context_push_thread_default(context);
        while (!stopping->load()) {
            // Sleeps until a call or the destructor's wake-up arrives, then `stopping` is read
            // again.
            g_main_context_iteration(context, TRUE);
        }
        g_main_context_pop_thread_default(context);
    });

    // An attempt makes up to four calls of at most 2000 ms each, so three attempts could take
    // about 24 s at the very worst.
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        const bool last = attempt == attempts;
        GVariantPtr reply = call_bus(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "RequestName",
                                     g_variant_new("(su)", app_id.c_str(), name_flag_do_not_queue),
                                     G_VARIANT_TYPE("(u)"), error);
        if (!reply) {
            if (last) {
                say_unowned("the session bus does not give the program's name (" +
                            error.text("unknown error") + ")");
                return instance;
            }
            continue;
        }
        guint32 answer = 0;
        g_variant_get(reply.get(), "(u)", &answer);
        // "Already owner" can follow a request that was granted but whose reply came too late: the
        // next attempt then finds the name held by this same connection.
        if (answer == name_reply_primary_owner || answer == name_reply_already_owner) {
            outcome = Outcome::owner;
            return instance;
        }
        if (answer != name_reply_exists) {
            continue;
        }
        // Asked by its unique name, so that the answer comes from the holder that was found.
        auto holder = owner_of(connection, app_id);
        if (!holder) {
            continue; // gone meanwhile
        }
        // The null reply type accepts whatever the holder returns, since only the fact of an
        // answer counts.
        GVariantPtr activated = call_bus(
            connection, holder->c_str(), path.c_str(), application_interface, "Activate",
            g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
            nullptr, error);
        if (activated) {
            outcome = Outcome::activated;
            return instance;
        }
        if (addressee_gone(error.get())) {
            continue;
        }
        if (timed_out(error.get())) {
            // A timeout alone does not tell a stuck holder from one that was ending. If ":1.42"
            // was asked and the name now belongs to ":1.57" or to nobody, another attempt is
            // worthwhile; if ":1.42" still has it, waiting again would not help.
            if (owner_of(connection, app_id) != holder) {
                continue;
            }
            say_unowned("the program's name on the session bus is held by " + *holder +
                        ", which does not answer");
            return instance;
        }
        // The holder did answer, but with an error such as an unknown method, which a further
        // attempt would not change.
        say_unowned("the program's name on the session bus is held by " + *holder +
                    ", which does not come forward (" + error.text("unknown error") + ")");
        return instance;
    }
    // Reached when the last attempt also ended in a retry.
    say_unowned("the program's name on the session bus changed hands too often to be settled");
    return instance;
}

} // namespace merrowtalk::shell::gtk
