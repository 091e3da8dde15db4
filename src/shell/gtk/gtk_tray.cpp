#include "shell/gtk/gtk_tray.hpp"

#include "shell/gtk/gobject_ptr.hpp"

#include <filesystem>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <map>
#include <unistd.h>

namespace merrowtalk::shell::gtk {
namespace {

// Whether a StatusNotifier host is there to show the icon: without one the indicator library
// would fall back to an icon that nobody embeds.
Status check_tray_host() {
    GErrorSlot error;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus) {
        return make_error("no session bus: " + error.text("no session bus"));
    }
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, error.out()));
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

class GtkTray final : public NativeTray {
public:
    explicit GtkTray(const TrayAttributes& attributes) : attributes_(attributes) {}

    ~GtkTray() override {
        if (indicator_) {
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
        }
        if (menu_) {
            gtk_widget_destroy(menu_);
            g_object_unref(menu_);
        }
        if (!icon_dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(icon_dir_, ec);
        }
    }

    Status build() {
        if (Status s = check_tray_host(); !s) {
            return s;
        }
        std::string icon_name = "merrowtalk-tray";
        if (Status s = write_icon(icon_name); !s) {
            return s;
        }
        indicator_ = app_indicator_new_with_path(attributes_.id.c_str(), icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir_.c_str());
        if (!indicator_) {
            return make_error("cannot create the tray indicator");
        }
        app_indicator_set_title(indicator_, attributes_.tooltip.c_str());
        menu_ = gtk_menu_new();
        g_object_ref_sink(menu_);
        for (const auto& item : attributes_.items) {
            GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
            g_object_set_data_full(G_OBJECT(widget), "merrowtalk-id", g_strdup(item.id.c_str()),
                                   g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu_), widget);
            items_[item.id] = widget;
        }
        gtk_widget_show_all(menu_);
        app_indicator_set_menu(indicator_, GTK_MENU(menu_));
        // Indicator hosts open the menu on a left click and pass no click on but the middle one
        // ("secondary activate"), which the library delivers only to a visible menu item: it
        // stands for the first item, "open".
        if (!attributes_.items.empty()) {
            app_indicator_set_secondary_activate_target(indicator_,
                                                        items_[attributes_.items.front().id]);
        }
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        return {};
    }

    Status set_item_text_impl(const std::string& item_id, const std::string& text) override {
        auto it = items_.find(item_id);
        if (it == items_.end()) {
            return make_error("no tray menu item " + item_id);
        }
        gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
        return {};
    }

private:
    static void on_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<GtkTray*>(data);
        const char* id =
            static_cast<const char*>(g_object_get_data(G_OBJECT(item), "merrowtalk-id"));
        if (id && self->attributes_.on_menu_item) {
            self->attributes_.on_menu_item(id);
        }
    }

    Status write_icon(const std::string& name) {
        if (attributes_.icon_rgba.empty() || attributes_.icon_width == 0 ||
            attributes_.icon_height == 0 ||
            attributes_.icon_rgba.size() <
                std::size_t{attributes_.icon_width} * attributes_.icon_height * 4) {
            return make_error("the tray has no icon");
        }
        const char* runtime = g_get_user_runtime_dir();
        icon_dir_ =
            std::filesystem::path(runtime) / ("merrowtalk-tray-" + std::to_string(::getpid()));
        std::error_code ec;
        std::filesystem::create_directories(icon_dir_, ec);
        if (ec) {
            return make_error("cannot prepare the tray icon: " + ec.message());
        }
        GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
            attributes_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
            static_cast<int>(attributes_.icon_width), static_cast<int>(attributes_.icon_height),
            static_cast<int>(attributes_.icon_width * 4), nullptr, nullptr));
        GErrorSlot error;
        std::string file = (icon_dir_ / (name + ".png")).string();
        if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", error.out(), nullptr)) {
            return make_error("cannot write the tray icon: " + error.text("unknown error"));
        }
        return {};
    }

    TrayAttributes attributes_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::map<std::string, GtkWidget*> items_;
    std::filesystem::path icon_dir_;
};

} // namespace

Result<std::unique_ptr<NativeTray>> create_gtk_tray(const TrayAttributes& attributes) {
    auto tray = std::make_unique<GtkTray>(attributes);
    if (Status s = tray->build(); !s) {
        return make_error(s.error());
    }
    return std::unique_ptr<NativeTray>(std::move(tray));
}

} // namespace merrowtalk::shell::gtk
