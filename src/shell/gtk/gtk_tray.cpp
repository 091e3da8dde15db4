/*
 * Puts the program's icon and menu into the desktop's tray over the session bus and brings the
 * user's clicks back to the program's handlers. The factory at the end creates the tray and runs
 * build(), which needs a running tray host, makes the menu twice (one exported, one as a GTK
 * popup) and exports the item. Then two waits run on the main loop, for the menu to answer and for
 * the host's name to be seen, and the item registers once both are done. Later the host's calls
 * and property reads come in through static callbacks that hold a plain pointer to the tray, so
 * the destructor has to cut them off.
 */
#include "shell/gtk/gtk_tray.hpp"

#include "shell/gtk/gdk_pointer.hpp"
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>
#include <map>

namespace merrowtalk::shell::gtk {
namespace {

// Serves as the host's bus name and also as the interface name in the registration call.
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
// Where hosts look for an item that registered by bus name.
constexpr const char* item_path = "/StatusNotifierItem";
// Used by the menu server, by the probe and by the item's Menu property; the three must agree or
// the host looks for the menu in the wrong place.
constexpr const char* menu_path = "/MenuBar";
// Both kinds of menu item carry their id under this key, which lets choose() serve them alike.
constexpr const char* item_id_key = "merrowtalk-item-id";

// How often and how long the item waits for its menu to answer on the bus before it tells the
// host about itself anyway.
constexpr guint menu_probe_interval_ms = 25;
// Counts failed probes: the 400th gives up, after 399 pauses of 25 ms, so about 10 seconds plus
// the time the calls themselves take.
constexpr int menu_probe_limit = 400;

// Kept in step with called() and property(): a method or property declared here needs a branch
// there, or the host gets an error for it.
constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Parsed once; lives as long as the process.
GDBusInterfaceInfo* item_interface_info() {
    // A failed parse is kept as well: the static stays null and later calls return null again,
    // which build() reports as an error.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(item_xml, nullptr);
    return node && node->interfaces ? node->interfaces[0] : nullptr;
}

// The icon as the tray protocol carries it: one ARGB32 image, bytes in network order.
GVariant* icon_pixmaps(const TrayAttributes& attributes) {
    // Widened before multiplying so that the product is computed in std::size_t. The loop below
    // trusts icon_rgba to hold four bytes for each pixel, which build() checks first.
    const std::size_t pixels = std::size_t{attributes.icon_width} * attributes.icon_height;
    std::vector<std::uint8_t> argb(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        // Alpha moves from last to first: the RGBA bytes 10, 20, 30, 40 become 40, 10, 20, 30.
        const std::uint8_t* rgba = &attributes.icon_rgba[i * 4];
        argb[i * 4] = rgba[3];
        argb[i * 4 + 1] = rgba[0];
        argb[i * 4 + 2] = rgba[1];
        argb[i * 4 + 3] = rgba[2];
    }
    // GLib copies the bytes, so argb may go at the end of the function. Each new value is floating
    // and is taken over by the one built around it; the caller gets the outermost, still floating.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* image = g_variant_new("(ii@ay)", static_cast<gint32>(attributes.icon_width),
                                    static_cast<gint32>(attributes.icon_height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &image, 1);
}

// An empty array has no element to take its type from, so the type is spelled out. The result is
// floating, for the caller's container or reply to take over.
GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// The answer of the session bus to whether the desktop has a tray host right now.
Status check_tray_host(GDBusConnection* bus) {
    // This call blocks the main thread, for at most 2000 ms.
    GErrorSlot error;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
    // No reply means the bus could not be asked; a reply of false, below, means that it answered
    // and no host is running. The caller gets a different message for each.
    if (!reply) {
        return make_error("cannot ask the session bus for a tray host: " + error.text("no answer"));
    }
    gboolean has_owner = FALSE;
    g_variant_get(reply.get(), "(b)", &has_owner);
    if (!has_owner) {
        return make_error("the desktop has no system tray host");
    }
    return {};
}

// The program's tray icon as a StatusNotifierItem of its own on the session bus, with the menu
// exported through libdbusmenu. A host's left click ("Activate") and middle click
// ("SecondaryActivate") reach the icon handler; a host that draws no menu itself asks for ours
// ("ContextMenu"). Main thread only.
class GtkTray final : public NativeTray {
public:
    // Only stores its arguments; what can fail is left to build(). The cancellable exists from
    // here on, so the destructor can use it even when build() stopped early.
    explicit GtkTray(TrayAttributes attributes)
        : attributes_(std::move(attributes)), cancellable_(g_cancellable_new()) {}

    ~GtkTray() override {
        // Calls still on their way find the cancellable cancelled and leave this object alone.
        g_cancellable_cancel(cancellable_.get());
        // The retry timer captures this object and is not covered by the cancellable, so it has to
        // be dropped separately.
        retry_.reset();
        if (watch_ != 0) {
            g_bus_unwatch_name(watch_);
        }
        // The object was registered with a plain pointer to this tray and no destroy callback, so
        // it must leave the bus before the tray is gone. Zero means build() never got that far.
        if (registration_ != 0) {
            g_dbus_connection_unregister_object(bus_.get(), registration_);
        }
        server_.reset();
        items_.clear();
        root_.reset();
        // Destroying the popup also destroys its items, to which popup_items_ holds plain
        // pointers. The popup is null when build() failed before making it.
        if (popup_) {
            gtk_widget_destroy(popup_.get());
        }
    }

    // GLib callbacks hold this object's address, so it can be neither copied nor moved.
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;

    // Run once, right after construction. On an error it leaves what it has made so far in the
    // members, and the destructor takes that down.
    Status build() {
        // A 22 by 22 icon needs at least 22 * 22 * 4 = 1936 bytes. Without this check
        // icon_pixmaps() could read past the end of the buffer.
        if (attributes_.icon_width == 0 || attributes_.icon_height == 0 ||
            attributes_.icon_rgba.size() <
                std::size_t{attributes_.icon_width} * attributes_.icon_height * 4) {
            return make_error("the tray has no icon");
        }
        GErrorSlot error;
        bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
        if (!bus_) {
            return make_error("no session bus: " + error.text("no session bus"));
        }
        if (Status s = check_tray_host(bus_.get()); !s) {
            return s;
        }
        // Sunk into a reference of our own, because the same value answers each later read of
        // IconPixmap.
        icon_.reset(g_variant_ref_sink(icon_pixmaps(attributes_)));
        build_menu();
        build_popup();

        // There is no setter, as item_xml declares its properties read-only.
        static const GDBusInterfaceVTable vtable = {
            &GtkTray::on_method_call, &GtkTray::on_get_property, nullptr, {}};
        GDBusInterfaceInfo* info = item_interface_info();
        if (!info) {
            return make_error("the tray item's interface does not parse");
        }
        registration_ = g_dbus_connection_register_object(bus_.get(), item_path, info, &vtable,
                                                          this, nullptr, error.out());
        if (registration_ == 0) {
            return make_error("cannot put the tray item on the session bus: " +
                              error.text("unknown error"));
        }
        // The host hears of the item once it is there and its menu answers; a host that starts
        // again later hears of it again.
        watch_ = g_bus_watch_name_on_connection(
            bus_.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &GtkTray::on_watcher_appeared,
            &GtkTray::on_watcher_vanished, this, nullptr);
        // Starts the second wait. Its answer and the name watch's come on later turns of the main
        // loop, in either order, and register_with_host() copes with both.
        probe_menu();
        return {};
    }

    // The text has to change in the exported menu and in the popup. Both entries are looked up
    // before either is touched, so an unknown id changes neither.
    Status set_item_text_impl(const std::string& item_id, const std::string& text) override {
        auto item = items_.find(item_id);
        auto widget = popup_items_.find(item_id);
        if (item == items_.end() || widget == popup_items_.end()) {
            return make_error("no tray menu item " + item_id);
        }
        dbusmenu_menuitem_property_set(item->second.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                       text.c_str());
        gtk_menu_item_set_label(GTK_MENU_ITEM(widget->second), text.c_str());
        return {};
    }

private:
    void build_menu() {
        root_.reset(dbusmenu_menuitem_new());
        for (const auto& entry : attributes_.items) {
            GObjectPtr<DbusmenuMenuitem> item(dbusmenu_menuitem_new());
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                           entry.text.c_str());
            // The item owns this copy of the id and frees it with itself; choose() reads it back
            // when the item is activated.
            g_object_set_data_full(G_OBJECT(item.get()), item_id_key, g_strdup(entry.id.c_str()),
                                   g_free);
            g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                             G_CALLBACK(&GtkTray::on_menu_item_activated), this);
            dbusmenu_menuitem_child_append(root_.get(), item.get());
            items_[entry.id] = std::move(item);
        }
        // The server puts the menu on the session bus once it has the bus, on a later turn of
        // the loop: probe_menu() waits for that.
        server_.reset(dbusmenu_server_new(menu_path));
        dbusmenu_server_set_root(server_.get(), root_.get());
    }

    // The same menu as a popup of the program's own, for hosts that ask the item to show it.
    void build_popup() {
        // Held by the tray, not by a parent widget.
        popup_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
        for (const auto& entry : attributes_.items) {
            // The popup takes ownership of the widget when it is appended; popup_items_ keeps only
            // a borrowed pointer for later label changes.
            GtkWidget* widget = gtk_menu_item_new_with_label(entry.text.c_str());
            g_object_set_data_full(G_OBJECT(widget), item_id_key, g_strdup(entry.id.c_str()),
                                   g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(&GtkTray::on_popup_item_activated),
                             this);
            gtk_menu_shell_append(GTK_MENU_SHELL(popup_.get()), widget);
            popup_items_[entry.id] = widget;
        }
        // For a GtkMenu this shows the items but not the menu itself, which comes up only in
        // pop_up_menu().
        gtk_widget_show_all(popup_.get());
    }

    // Asks our own connection, under its unique name, for a property of the menu object: a reply
    // proves that the menu is exported. The call must not block, since the export itself needs
    // this loop to turn.
    void probe_menu() {
        g_dbus_connection_call(bus_.get(), g_dbus_connection_get_unique_name(bus_.get()), menu_path,
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "com.canonical.dbusmenu", "Version"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                               cancellable_.get(), &GtkTray::on_menu_probed, this);
    }

    static void on_menu_probed(GObject* source, GAsyncResult* result, gpointer data) {
        GErrorSlot error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        // A cancelled call means the tray is being destroyed or is already gone, so data must not
        // be touched before this check.
        if (!reply && cancelled(error.get())) {
            return;
        }
        auto* self = static_cast<GtkTray*>(data);
        guarded(
            "tray menu probe", [&] { self->menu_probed(reply.get(), error); },
            support::LogTopic::tray);
    }

    void menu_probed(GVariant* reply, const GErrorSlot& error) {
        // The count goes up only when a probe fails. Failures 1 to 399 each set a new timer that
        // probes again; failure 400 falls through to the log line and the registration.
        if (!reply && ++menu_probes_ < menu_probe_limit) {
            retry_ = add_timeout("merrowtalk: tray menu probe", menu_probe_interval_ms,
                                 [this] { probe_menu(); });
            return;
        }
        if (!reply) {
            support::log_line(support::LogTopic::tray,
                              "the tray menu is not on the session bus: {}",
                              error.text("no answer"));
        }
        // Set even when the probes gave up, so that the icon still appears if the menu never
        // answered.
        menu_ready_ = true;
        register_with_host();
    }

    void register_with_host() {
        // Called from both waits, and only the later one gets past this line. If the host is seen
        // first, menu_ready_ is still false and nothing is sent; menu_probed() then calls again. A
        // host that comes back passes at once, because menu_ready_ stays true.
        if (!menu_ready_ || !host_present_) {
            return;
        }
        // Registers under the connection's unique name, so the program needs no well-known bus
        // name; the host then finds the item at item_path.
        g_dbus_connection_call(
            bus_.get(), watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
            g_variant_new("(s)", g_dbus_connection_get_unique_name(bus_.get())), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, cancellable_.get(), &GtkTray::on_registered, this);
    }

    // Leaves the tray pointer unused, so it may run after the tray is gone. A refusal is only
    // logged; the next attempt comes when the host's name appears again.
    static void on_registered(GObject* source, GAsyncResult* result, gpointer) {
        GErrorSlot error;
        GVariantPtr reply(
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
        if (!reply && !cancelled(error.get())) {
            support::log_line(support::LogTopic::tray, "the tray host did not take the icon: {}",
                              error.text("no answer"));
        }
    }

    static void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer data) {
        auto* self = static_cast<GtkTray*>(data);
        guarded(
            "tray host watch",
            [self] {
                self->host_present_ = true;
                self->register_with_host();
            },
            support::LogTopic::tray);
    }

    static void on_watcher_vanished(GDBusConnection*, const char*, gpointer data) {
        // Also called at the start if the name has no owner. Clearing the flag holds back a
        // registration until a host appears.
        static_cast<GtkTray*>(data)->host_present_ = false;
    }

    static void on_method_call(GDBusConnection*, const char*, const char*, const char*,
                               const char* method, GVariant* parameters,
                               GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<GtkTray*>(data);
        guarded(
            "tray item call", [&] { self->called(method, parameters, invocation); },
            support::LogTopic::tray);
    }

    // Each branch answers the invocation exactly once, which GDBus requires: the answer also
    // consumes the invocation, so it must not be used afterwards.
    void called(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
        const std::string_view name(method);
        // Answered first: the host does not wait while the program shows its window.
        if (name == "Activate" || name == "SecondaryActivate") {
            // A null value stands for an empty reply, which fits methods without out arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            TrayIconEvent event;
            event.kind = TrayIconEvent::Kind::click;
            event.button =
                name == "Activate" ? TrayIconEvent::Button::left : TrayIconEvent::Button::middle;
            // The host reports a finished click, so a single event with the button up is raised
            // and no press comes before it. The host's coordinates are not passed on.
            event.state = TrayIconEvent::State::up;
            raise(event);
        } else if (name == "ContextMenu") {
            gint32 x = 0, y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            pop_up_menu(x, y);
        } else if (name == "Scroll") {
            // Accepted without effect, so that a host which sends wheel turns gets no error.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else {
            // GDBus itself turns away methods that item_xml does not declare, so this answers for
            // one that is declared there but has no branch here.
            g_dbus_method_invocation_return_error(
                invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
        }
    }

    static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                     const char* property, GError** error, gpointer data) {
        const auto* self = static_cast<const GtkTray*>(data);
        return guarded_or<GVariant*>(
            nullptr, "tray item property", [&] { return self->property(property, error); },
            support::LogTopic::tray);
    }

    // Returns a value for GDBus to take over, or null with the error set for an unknown name.
    GVariant* property(const char* property, GError** error) const {
        const std::string_view name(property);
        const TrayAttributes& a = attributes_;
        if (name == "Category") {
            return g_variant_new_string("ApplicationStatus");
        }
        if (name == "Id") {
            return g_variant_new_string(a.id.c_str());
        }
        if (name == "Title") {
            return g_variant_new_string(a.tooltip.c_str());
        }
        if (name == "Status") {
            return g_variant_new_string("Active");
        }
        if (name == "WindowId") {
            return g_variant_new_int32(0);
        }
        if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
            name == "AttentionIconName" || name == "AttentionMovieName") {
            return g_variant_new_string("");
        }
        if (name == "IconPixmap") {
            // The stored value is no longer floating, so GDBus would take over our own reference;
            // the extra one is given away instead and icon_ stays valid for the next read.
            return g_variant_ref(icon_.get());
        }
        if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") {
            return no_pixmaps();
        }
        if (name == "ToolTip") {
            // The tooltip text goes into the title field, after the icon name and the pixmaps. The
            // "@" takes the ready-made array as it is and takes over its floating reference.
            return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), a.tooltip.c_str(), "");
        }
        if (name == "ItemIsMenu") {
            // A left click is the program's, not the menu's.
            return g_variant_new_boolean(FALSE);
        }
        if (name == "Menu") {
            return g_variant_new_object_path(menu_path);
        }
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
        return nullptr;
    }

    // Shows the popup at the host's point (physical pixels of the screen).
    void pop_up_menu(int x, int y) {
        GdkDevice* pointer = default_pointer(gdk_display_get_default());
        GdkWindow* root = gdk_get_default_root_window();
        // The host already has its reply by now, so without a pointer or a root window the menu
        // just stays closed.
        if (!pointer || !root) {
            return;
        }
        // GDK counts in logical pixels: at scale 2 the host's point (3000, 50) becomes (1500, 25).
        // The lower bound of 1 keeps the division valid.
        const int scale = std::max(1, gdk_window_get_scale_factor(root));
        GdkRectangle point{x / scale, y / scale, 1, 1};
        // GTK places and grabs for a menu after the event that asked for it; the host's click is
        // not ours, so one stands in for it.
        const std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> trigger(
            gdk_event_new(GDK_BUTTON_RELEASE), &gdk_event_free);
        // gdk_event_free() drops a reference to the event's window, so the event needs one of its
        // own; otherwise the root window would lose a reference with each popup.
        trigger->button.window = GDK_WINDOW(g_object_ref(root));
        trigger->button.send_event = TRUE;
        trigger->button.time = GDK_CURRENT_TIME;
        trigger->button.button = GDK_BUTTON_SECONDARY;
        trigger->button.x_root = point.x;
        trigger->button.y_root = point.y;
        // The menu takes the device to grab from its trigger event, and a newly made event has
        // none.
        gdk_event_set_device(trigger.get(), pointer);
        // Puts the menu's top left corner at the host's point.
        gtk_menu_popup_at_rect(GTK_MENU(popup_.get()), root, &point, GDK_GRAVITY_NORTH_WEST,
                               GDK_GRAVITY_NORTH_WEST, trigger.get());
    }

    static void on_menu_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
        static_cast<GtkTray*>(data)->choose(G_OBJECT(item));
    }

    static void on_popup_item_activated(GtkMenuItem* item, gpointer data) {
        static_cast<GtkTray*>(data)->choose(G_OBJECT(item));
    }

    // Both menus end here, since the exported item and the GTK widget are GObjects with the id
    // under the same key. An item without an id, or a tray without a handler, is ignored.
    void choose(GObject* item) {
        const auto* id = static_cast<const char*>(g_object_get_data(item, item_id_key));
        if (!id || !attributes_.on_menu_item) {
            return;
        }
        guarded(
            "the tray menu handler", [&] { attributes_.on_menu_item(id); },
            support::LogTopic::tray);
    }

    void raise(const TrayIconEvent& event) {
        if (!attributes_.on_icon_event) {
            return;
        }
        guarded(
            "the tray icon handler", [&] { attributes_.on_icon_event(event); },
            support::LogTopic::tray);
    }

    TrayAttributes attributes_;
    // Given to the asynchronous calls that carry this object's pointer, so that the destructor can
    // call them off together.
    GObjectPtr<GCancellable> cancellable_;
    GObjectPtr<GDBusConnection> bus_;
    GVariantPtr icon_;
    // Zero means not registered, and likewise not watching for watch_; the destructor relies on
    // that after a partial build().
    guint registration_ = 0;
    guint watch_ = 0;
    GSourcePtr retry_;
    int menu_probes_ = 0;
    // Goes from false to true once and stays so, whereas host_present_ follows the host as it
    // comes and goes.
    bool menu_ready_ = false;
    bool host_present_ = false;
    GObjectPtr<DbusmenuMenuitem> root_;
    std::map<std::string, GObjectPtr<DbusmenuMenuitem>> items_;
    GObjectPtr<DbusmenuServer> server_;
    GObjectPtr<GtkWidget> popup_;
    // Borrowed pointers, valid only as long as popup_ keeps its items.
    std::map<std::string, GtkWidget*> popup_items_;
};

} // namespace

// The tray works on its own copy of the attributes, so the caller's may go after this returns.
Result<std::unique_ptr<NativeTray>> create_gtk_tray(const TrayAttributes& attributes) {
    auto tray = std::make_unique<GtkTray>(attributes);
    // On failure the half-built tray is destroyed on return, and its destructor undoes whatever
    // build() had already set up.
    if (Status s = tray->build(); !s) {
        return make_error(s.error());
    }
    return std::unique_ptr<NativeTray>(std::move(tray));
}

} // namespace merrowtalk::shell::gtk
