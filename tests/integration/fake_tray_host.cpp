// A stand-in for a desktop's tray on the session bus: it owns the StatusNotifierWatcher name, reads
// the item that registers and its menu, and lets a test act as the user on the icon and the menu
// by lines on standard input.
//
// Usage: fake_tray_host [-- PROGRAM ARGS...]
// With a program, the host starts it once the watcher name is owned (so the program finds a tray
// host), and ends with the program's exit code when it ends.
//
// Output lines (standard output, flushed one by one):
//   HOST bus <address>             the session bus the host is on (for further programs)
//   HOST watching                  the watcher name is owned
//   HOST started <pid>             the program was started
//   HOST registered <service>      an item registered
//   HOST title <text>              the item's Title
//   HOST tooltip <text>            the title of the item's ToolTip
//   HOST item-is-menu <0|1>        the item's ItemIsMenu
//   HOST icon <w> <h> <hash>       the item's first IconPixmap: size and FNV-1a (hex) of its bytes
//   HOST item <id> <label>         one menu item, in menu order
//   HOST ready                     the first listing of the registered item's menu is complete
//   HOST caption <id> <label>      the item announced a changed caption
//   HOST listed / clicked <label> / activated / secondary-activated / context-menu
//                                  a command is done
//   HOST error <text>              a command or a bus call failed
//   HOST exited <code>             the program ended
// Commands: "list", "click <label>" (a menu item, through the exported menu), "activate" (the
// item's Activate: a left click), "secondary" (SecondaryActivate: a middle click),
// "context <x> <y>" (ContextMenu: the item shows its own menu at that point).
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <glib-unix.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* menu_interface = "com.canonical.dbusmenu";

constexpr const char* watcher_xml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s" name="service"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct MenuEntry {
    int id = 0;
    std::string label;
};

struct Host {
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    std::vector<std::string> registered;
    std::string item_bus_name;
    std::string item_path;
    std::string menu_path;
    guint caption_subscription = 0;
    guint input_watch = 0;
    std::vector<std::string> program;
    GPid program_pid = 0;
    int exit_code = 0;
};

void say(const std::string& line) {
    std::fputs(("HOST " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string error_text(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

std::string label_of(GVariant* properties) {
    const char* label = nullptr;
    if (g_variant_lookup(properties, "label", "&s", &label) && label) {
        return label;
    }
    return {};
}

// The children of the root of a GetLayout answer "(u(ia{sv}av))".
std::vector<MenuEntry> entries_of(GVariant* reply) {
    std::vector<MenuEntry> entries;
    g_autoptr(GVariant) root = g_variant_get_child_value(reply, 1);
    g_autoptr(GVariant) children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        g_autoptr(GVariant) boxed = g_variant_get_child_value(children, i);
        g_autoptr(GVariant) child = g_variant_get_variant(boxed);
        g_autoptr(GVariant) properties = g_variant_get_child_value(child, 1);
        gboolean visible = TRUE;
        g_variant_lookup(properties, "visible", "b", &visible);
        if (!visible) {
            continue;
        }
        MenuEntry entry;
        g_variant_get_child(child, 0, "i", &entry.id);
        entry.label = label_of(properties);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// What to do with a fresh menu layout once it arrives.
using LayoutTask = void (*)(Host&, const std::vector<MenuEntry>&, const std::string& argument);

struct LayoutRequest {
    Host* host;
    LayoutTask task;
    std::string argument;
};

void on_layout(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<LayoutRequest> request(static_cast<LayoutRequest*>(data));
    GError* error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        say("error GetLayout: " + error_text(error));
        return;
    }
    request->task(*request->host, entries_of(reply), request->argument);
}

void fetch_layout(Host& host, LayoutTask task, std::string argument = {}) {
    if (host.menu_path.empty()) {
        say("error no menu yet");
        return;
    }
    const char* no_properties[] = {nullptr};
    g_dbus_connection_call(
        host.bus, host.item_bus_name.c_str(), host.menu_path.c_str(), menu_interface, "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_layout,
        std::make_unique<LayoutRequest>(LayoutRequest{&host, task, std::move(argument)}).release());
}

void print_entries(const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
        say("item " + std::to_string(entry.id) + " " + entry.label);
    }
}

void on_clicked(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> label(static_cast<std::string*>(data));
    GError* error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    say(reply ? "clicked " + *label : "error Event: " + error_text(error));
}

void click(Host& host, const std::vector<MenuEntry>& entries, const std::string& label) {
    for (const auto& entry : entries) {
        if (entry.label == label) {
            auto timestamp = static_cast<guint32>(g_get_monotonic_time() / 1000);
            g_dbus_connection_call(
                host.bus, host.item_bus_name.c_str(), host.menu_path.c_str(), menu_interface,
                "Event",
                g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_string(""), timestamp),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_clicked,
                std::make_unique<std::string>(label).release());
            return;
        }
    }
    say("error no menu item " + label);
}

void on_captions_updated(GDBusConnection*, const char*, const char*, const char*, const char*,
                         GVariant* parameters, gpointer) {
    g_autoptr(GVariant) updated = g_variant_get_child_value(parameters, 0);
    for (gsize i = 0; i < g_variant_n_children(updated); ++i) {
        g_autoptr(GVariant) change = g_variant_get_child_value(updated, i);
        g_autoptr(GVariant) properties = g_variant_get_child_value(change, 1);
        const char* label = nullptr;
        if (g_variant_lookup(properties, "label", "&s", &label) && label) {
            int id = 0;
            g_variant_get_child(change, 0, "i", &id);
            say("caption " + std::to_string(id) + " " + label);
        }
    }
}

std::string fnv1a_hex(const std::uint8_t* data, gsize size) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (gsize i = 0; i < size; ++i) {
        hash = (hash ^ data[i]) * 0x100000001b3ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void say_item_properties(GVariant* properties) {
    const char* title = nullptr;
    if (g_variant_lookup(properties, "Title", "&s", &title)) {
        say(std::string("title ") + title);
    }
    if (g_autoptr(GVariant) tooltip = g_variant_lookup_value(properties, "ToolTip", nullptr)) {
        const char* text = nullptr;
        g_variant_get_child(tooltip, 2, "&s", &text);
        say(std::string("tooltip ") + (text ? text : ""));
    }
    gboolean is_menu = FALSE;
    if (g_variant_lookup(properties, "ItemIsMenu", "b", &is_menu)) {
        say(std::string("item-is-menu ") + (is_menu ? "1" : "0"));
    }
    g_autoptr(GVariant) pixmaps =
        g_variant_lookup_value(properties, "IconPixmap", G_VARIANT_TYPE("a(iiay)"));
    if (pixmaps && g_variant_n_children(pixmaps) > 0) {
        g_autoptr(GVariant) first = g_variant_get_child_value(pixmaps, 0);
        gint32 width = 0, height = 0;
        g_variant_get_child(first, 0, "i", &width);
        g_variant_get_child(first, 1, "i", &height);
        g_autoptr(GVariant) bytes = g_variant_get_child_value(first, 2);
        gsize size = 0;
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        say("icon " + std::to_string(width) + " " + std::to_string(height) + " " +
            fnv1a_hex(data, size));
    } else {
        say("error the item has no icon pixmap");
    }
}

void on_item_properties(GObject* source, GAsyncResult* result, gpointer data) {
    auto& host = *static_cast<Host*>(data);
    GError* error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (!reply) {
        say("error GetAll: " + error_text(error));
        return;
    }
    g_autoptr(GVariant) properties = g_variant_get_child_value(reply, 0);
    say_item_properties(properties);
    const char* path = nullptr;
    if (!g_variant_lookup(properties, "Menu", "&o", &path)) {
        say("error the item has no Menu object path");
        return;
    }
    host.menu_path = path;
    if (host.caption_subscription != 0) {
        g_dbus_connection_signal_unsubscribe(host.bus, host.caption_subscription);
    }
    // Subscribed before the first listing so that no caption change falls between the two.
    host.caption_subscription = g_dbus_connection_signal_subscribe(
        host.bus, host.item_bus_name.c_str(), menu_interface, "ItemsPropertiesUpdated",
        host.menu_path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_captions_updated, &host,
        nullptr);
    fetch_layout(host, [](Host&, const std::vector<MenuEntry>& entries, const std::string&) {
        print_entries(entries);
        say("ready");
    });
}

void read_item(Host& host) {
    g_dbus_connection_call(host.bus, host.item_bus_name.c_str(), host.item_path.c_str(),
                           "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", item_interface), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_item_properties, &host);
}

void on_watcher_call(GDBusConnection* bus, const char* sender, const char*, const char*,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer data) {
    auto& host = *static_cast<Host*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierHost") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    if (std::strcmp(method, "RegisterStatusNotifierItem") != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
        return;
    }
    const char* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Items register either by bus name (the item then sits at the standard path) or, as the
    // indicator library does, by object path on the caller's own connection.
    if (service[0] == '/') {
        host.item_bus_name = sender;
        host.item_path = service;
    } else {
        host.item_bus_name = service;
        host.item_path = "/StatusNotifierItem";
    }
    std::string full = host.item_bus_name + host.item_path;
    host.registered.push_back(full);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, watcher_path, watcher_name,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", full.c_str()), nullptr);
    say("registered " + full);
    read_item(host);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*,
                              const char* property, GError** error, gpointer data) {
    auto& host = *static_cast<Host*>(data);
    if (std::strcmp(property, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& item : host.registered) {
            g_variant_builder_add(&builder, "s", item.c_str());
        }
        return g_variant_builder_end(&builder);
    }
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) {
        return g_variant_new_boolean(TRUE);
    }
    if (std::strcmp(property, "ProtocolVersion") == 0) {
        return g_variant_new_int32(0);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
}

void on_item_called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::string> done(static_cast<std::string*>(data));
    GError* error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    say(reply ? *done : "error " + *done + ": " + error_text(error));
}

// Calls a method of the item with a point of the screen, as a host does for a click on the icon.
void call_item(Host& host, const char* method, int x, int y, const std::string& done) {
    if (host.item_path.empty()) {
        say("error no item yet");
        return;
    }
    g_dbus_connection_call(host.bus, host.item_bus_name.c_str(), host.item_path.c_str(),
                           item_interface, method, g_variant_new("(ii)", x, y), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_item_called,
                           std::make_unique<std::string>(done).release());
}

void run_command(Host& host, const std::string& line) {
    int x = 0, y = 0;
    if (line == "list") {
        fetch_layout(host, [](Host&, const std::vector<MenuEntry>& entries, const std::string&) {
            print_entries(entries);
            say("listed");
        });
    } else if (line.rfind("click ", 0) == 0) {
        // The layout is read again first: captions change while the program runs.
        fetch_layout(host, click, line.substr(6));
    } else if (line == "activate") {
        call_item(host, "Activate", 0, 0, "activated");
    } else if (line == "secondary") {
        call_item(host, "SecondaryActivate", 0, 0, "secondary-activated");
    } else if (std::sscanf(line.c_str(), "context %d %d", &x, &y) == 2) {
        call_item(host, "ContextMenu", x, y, "context-menu");
    } else if (!line.empty()) {
        say("error unknown command " + line);
    }
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
    auto& host = *static_cast<Host*>(data);
    gchar* raw = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_AGAIN) {
        return G_SOURCE_CONTINUE;
    }
    if (status != G_IO_STATUS_NORMAL || !raw) {
        // No more commands; the host stays until its program ends or it is stopped.
        host.input_watch = 0;
        return G_SOURCE_REMOVE;
    }
    std::string line(raw, length);
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    run_command(host, line);
    return G_SOURCE_CONTINUE;
}

void on_program_exit(GPid pid, gint status, gpointer data) {
    auto& host = *static_cast<Host*>(data);
    g_spawn_close_pid(pid);
    host.program_pid = 0;
    host.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    say("exited " + std::to_string(host.exit_code));
    g_main_loop_quit(host.loop);
}

void start_program(Host& host) {
    std::vector<char*> argv;
    for (auto& arg : host.program) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    GPid pid = 0;
    GError* error = nullptr;
    // Standard input stays with the host: the program gets /dev/null.
    if (!g_spawn_async(nullptr, argv.data(), nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                       nullptr, nullptr, &pid, &error)) {
        say("error cannot start " + host.program.front() + ": " + error_text(error));
        host.exit_code = 127;
        g_main_loop_quit(host.loop);
        return;
    }
    host.program_pid = pid;
    say("started " + std::to_string(pid));
    g_child_watch_add(pid, on_program_exit, &host);
}

void on_name_acquired(GDBusConnection*, const char*, gpointer data) {
    auto& host = *static_cast<Host*>(data);
    say("watching");
    if (!host.program.empty()) {
        start_program(host);
    }
}

void on_name_lost(GDBusConnection*, const char*, gpointer data) {
    auto& host = *static_cast<Host*>(data);
    say("error the watcher name is taken");
    host.exit_code = 1;
    g_main_loop_quit(host.loop);
}

// A running program is stopped first; its end then ends the host with its code.
gboolean on_stop_signal(gpointer data) {
    auto& host = *static_cast<Host*>(data);
    if (host.program_pid > 0) {
        ::kill(host.program_pid, SIGTERM);
    } else {
        g_main_loop_quit(host.loop);
    }
    return G_SOURCE_CONTINUE;
}

const GDBusInterfaceVTable watcher_vtable = {on_watcher_call, on_watcher_property, nullptr, {}};

struct Introspection {
    GDBusNodeInfo* node = nullptr;
    ~Introspection() {
        if (node) {
            g_dbus_node_info_unref(node);
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    Host host;
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    say(std::string("bus ") + (address ? address : ""));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            host.program.assign(argv + i + 1, argv + argc);
            break;
        }
    }
    Introspection introspection;
    GError* error = nullptr;
    introspection.node = g_dbus_node_info_new_for_xml(watcher_xml, &error);
    if (!introspection.node) {
        std::fprintf(stderr, "fake_tray_host: %s\n", error_text(error).c_str());
        return 1;
    }
    host.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!host.bus) {
        std::fprintf(stderr, "fake_tray_host: no session bus: %s\n", error_text(error).c_str());
        return 1;
    }
    guint registration =
        g_dbus_connection_register_object(host.bus, watcher_path, introspection.node->interfaces[0],
                                          &watcher_vtable, &host, nullptr, &error);
    if (registration == 0) {
        std::fprintf(stderr, "fake_tray_host: %s\n", error_text(error).c_str());
        g_object_unref(host.bus);
        return 1;
    }
    host.loop = g_main_loop_new(nullptr, FALSE);

    // The name is taken only once the object answers, so an item never finds an empty watcher.
    guint owner =
        g_bus_own_name_on_connection(host.bus, watcher_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                     on_name_acquired, on_name_lost, &host, nullptr);

    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_channel_set_encoding(input, nullptr, nullptr);
    host.input_watch =
        g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, &host);
    guint term_watch = g_unix_signal_add(SIGTERM, on_stop_signal, &host);
    guint int_watch = g_unix_signal_add(SIGINT, on_stop_signal, &host);

    g_main_loop_run(host.loop);

    g_source_remove(term_watch);
    g_source_remove(int_watch);
    if (host.input_watch != 0) {
        g_source_remove(host.input_watch);
    }
    g_io_channel_unref(input);
    g_bus_unown_name(owner);
    if (host.caption_subscription != 0) {
        g_dbus_connection_signal_unsubscribe(host.bus, host.caption_subscription);
    }
    g_dbus_connection_unregister_object(host.bus, registration);
    g_main_loop_unref(host.loop);
    g_object_unref(host.bus);
    return host.exit_code;
}
