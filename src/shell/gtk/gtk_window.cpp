/*
 * Runs a GTK 3 window that holds one WebKitGTK page, and turns toolkit and engine signals into
 * window events and callbacks for the program. build() hooks up the page, starts its load and then
 * has make_toplevel() create the window around it; until on_destroy() clears the two raw pointers
 * window_ and web_view_, the *_impl methods act on them, and afterwards they answer gone().
 * Navigations pass through decide_policy(), and a page whose engine process dies is loaded again
 * by page_died() and load_page_again(). On X11 a desktop overlay also gets a DesktopOverlay
 * helper, and if another client destroys its window, rebuild_overlay() moves the living page into
 * a new one. Coordinates handed to the program are physical pixels, GTK's logical ones multiplied
 * by the integer scale.
 */
#include "shell/gtk/gtk_window.hpp"

#include "shell/gtk/gdk_monitors.hpp"
#include "shell/gtk/gdk_pointer.hpp"
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/x_window_errors.hpp"
#include "shell/notice_page.hpp"
#include "support/log.hpp"

#include <X11/Xlib.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <gdk/gdkx.h>
#include <utility>

// Xlib's own name for its status codes would hide the program's Status.
#undef Status

namespace merrowtalk::shell::gtk {
namespace {

// What a window shows in place of its page while the page's engine process keeps dying.
std::string failing_page_notice() {
    // The text promises a retry after a few seconds and then pauses of up to a minute, so it has
    // to change together with the restart timing that page_died() gets from restarts_.
    return notice_page("Чат не удаётся показать",
                       R"(<p>Процесс, в котором работает страница чата, несколько раз подряд
завершился вскоре после запуска. Merrowtalk откроет чат снова сам: сначала через несколько секунд,
затем с паузами до минуты.</p>
<p>Так бывает, когда на диске кончилось место, не хватает памяти или процесс завершает другая
программа. Если чат так и не откроется, устраните причину и запустите Merrowtalk снова.</p>
)");
}

} // namespace

// With a related view the bridge's context is not used. Related views can share an engine process,
// which is why one process death may reach several windows in on_process_terminated().
GObjectPtr<WebKitWebView> new_page_view(const PageBridge& bridge, WebKitWebView* related) {
    // A related view takes its context from the view it joins.
    gpointer view =
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bridge.web_context(), nullptr);
    // A new widget starts with a floating reference. Sinking it gives the returned pointer a
    // reference of its own, so the view survives until a container takes it and can later be moved
    // between containers.
    return GObjectPtr<WebKitWebView>(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
}

// Makes no widgets: build() does that and has to succeed before the window can be used.
GtkNativeWindow::GtkNativeWindow(const WindowAttributes& attributes,
                                 NativeWindowCallbacks callbacks)
    : NativeWindow(attributes.label), callbacks_(std::move(callbacks)) {}

// The handlers are disconnected before the widget is destroyed, so on_destroy() does not run on an
// object that is half gone, and no destroyed event is raised on this path. If the window went
// earlier, on_destroy() has already cleared window_ and that whole block is skipped.
GtkNativeWindow::~GtkNativeWindow() {
    if (overlay_) {
        overlay_->detach();
    }
    if (window_) {
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
            gdk_window_remove_filter(gdk, &GtkNativeWindow::on_x_event, this);
            unwatch_x_window_errors(gdk);
        }
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(web_view_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

// Takes over the caller's reference to the view. web_view_ is a plain pointer: the parameter keeps
// the view alive through this call, and the container filled in make_toplevel() does so from then
// on. An empty view is refused before anything is touched.
Status GtkNativeWindow::build(const WindowAttributes& a, GObjectPtr<WebKitWebView> view) {
    if (!view) {
        return make_error("no web view for the window");
    }
    // The page's load goes out first: the engine works on it while the window is made.
    web_view_ = view.get();
    route_page_calls(web_view_, callbacks_.on_ipc);
    WebKitSettings* settings = webkit_web_view_get_settings(web_view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Stops scripts from opening windows unprompted. Those asked for on a user's gesture still
    // arrive at on_decide_policy() or on_create(), which pass the address on instead of opening a
    // view.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (a.desktop_overlay) {
        // A small see-through window of a few sprites: drawn without GPU layers it saves their GL
        // context and buffers in the engine process (some 25 MB under a software GL).
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    // Clears the page's own background. This is half of the transparency: the window around it
    // also needs an alpha-capable visual, which make_toplevel() sets.
    if (a.transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(web_view_, &clear);
    }
    // Connected before the load is asked for, so that the navigation filter and the crash handling
    // already stand for the very first page.
    g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(web_view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_process_terminated), this);
    if (a.local_html) {
        // With no base address the page counts as about:blank, so relative links inside the local
        // HTML have nothing to resolve against.
        webkit_web_view_load_html(web_view_, a.local_html->c_str(), nullptr);
    } else {
        webkit_web_view_load_uri(web_view_, a.url.c_str());
    }

    // Kept for later: rebuild_overlay() makes the new window from these attributes, and
    // load_page_again() finds in them the first page to load.
    attributes_ = a;
    make_toplevel(a);
    if (a.visible) {
        gtk_widget_show_all(GTK_WIDGET(window_));
    } else {
        // Marks just the view as shown while the window stays hidden; the view appears once the
        // window itself is shown.
        gtk_widget_show(GTK_WIDGET(web_view_));
    }
    return {};
}

// Serves both build() and rebuild_overlay(). It needs web_view_ to be set and without a parent,
// and leaves the window realized but not shown, so the caller decides on visibility.
void GtkNativeWindow::make_toplevel(const WindowAttributes& a) {
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, a.title.c_str());
    gtk_window_set_decorated(window_, a.decorations);
    gtk_window_set_keep_above(window_, a.always_on_top);
    gtk_window_set_skip_taskbar_hint(window_, a.skip_taskbar);
    gtk_window_set_skip_pager_hint(window_, a.skip_taskbar);
    // A window with neither focus_on_show, decorations nor desktop_overlay refuses the focus
    // altogether; see accept_focus below.
    gtk_window_set_focus_on_map(window_, a.focus_on_show);
    // A desktop overlay is kept from the window manager, which would otherwise hand it the focus;
    // it takes the focus itself when clicked.
    gtk_window_set_accept_focus(window_, a.focus_on_show || a.decorations || a.desktop_overlay);
    gtk_window_set_resizable(window_, a.resizable);
    if (a.inner_size) {
        gtk_window_set_default_size(window_, static_cast<int>(a.inner_size->width),
                                    static_cast<int>(a.inner_size->height));
    } else {
        gtk_window_set_default_size(window_, 1100, 760);
    }
    // The position goes to GTK unscaled here, unlike in set_position_impl(), which takes physical
    // pixels and divides them by the scale.
    if (a.position) {
        gtk_window_move(window_, static_cast<int>(a.position->x), static_cast<int>(a.position->y));
    }
    // The visual has to be chosen before the window is realized, since it is fixed when the X
    // window is created. A screen without an alpha visual leaves the window on its default one.
    // App-paintable keeps GTK from painting the theme's background over the clear one.
    if (a.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) {
            gtk_widget_set_visual(GTK_WIDGET(window_), visual);
        }
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
    }
    // The window holds the view from here on.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));

    // Each of these handlers carries this object as its data, which is what lets the destructor
    // and rebuild_overlay() drop them in one call.
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);

    // Realizing creates the GDK window without showing it. The event filter, the error watch and
    // the input shapes all need it, and must work for a window that starts hidden.
    gtk_widget_realize(GTK_WIDGET(window_));
    if (is_x11_display(gtk_widget_get_display(GTK_WIDGET(window_)))) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        // A filter sees X events before GDK handles them, so on_x_event() can take a DestroyNotify
        // away from GDK.
        gdk_window_add_filter(gdk, &GtkNativeWindow::on_x_event, this);
        watch_x_window_errors(gdk);
    }
    // Elsewhere than on X11 overlay_ stays empty, and a desktop overlay is then treated as an
    // ordinary window by every method that tests overlay_.
    if (a.desktop_overlay && is_x11_display(gtk_widget_get_display(GTK_WIDGET(window_)))) {
        overlay_ = std::make_unique<DesktopOverlay>(window_, GTK_WIDGET(web_view_));
    }
    // The baseline for on_scale(), which raises an event when the scale differs from this value.
    last_scale_ = scale_int();
}

// Replaces an overlay window whose X window was destroyed from outside. The order matters: read
// the old state, detach the helper, cut the handlers, move the page, then restore size, position,
// shape and visibility. The program sees no destroyed event, and the page keeps its state because
// the same view is reused.
void GtkNativeWindow::rebuild_overlay() {
    // What the window was, to be again. The program placed and shaped it itself; no manager
    // keeps anything of it.
    const bool visible = gtk_widget_get_visible(GTK_WIDGET(window_));
    int width = 0;
    int height = 0;
    gtk_window_get_size(window_, &width, &height);
    // The helper's own record comes first; GTK's idea of the position serves when the helper has
    // none yet.
    std::optional<DesktopOverlay::Point> position = overlay_->position();
    if (!position) {
        DesktopOverlay::Point at;
        gtk_window_get_position(window_, &at.x, &at.y);
        position = at;
    }

    GtkWidget* old = GTK_WIDGET(window_);
    GdkDisplay* display = gtk_widget_get_display(old);
    overlay_->detach();
    overlay_.reset();
    // Without this, destroying the old widget would run on_destroy(), which would clear web_view_
    // and tell the program that the window is gone.
    g_signal_handlers_disconnect_by_data(old, this);
    gdk_window_remove_filter(gtk_widget_get_window(old), &GtkNativeWindow::on_x_event, this);
    // Requests that name the lost X window make the server report errors, and GDK's default answer
    // to an X error is to end the program. The trap covers everything up to the new window being
    // ready.
    gdk_x11_display_error_trap_push(display);
    // The page stays: it moves into the new window, and the engine never closes it (closing a page
    // that shares its engine process with the chat's ends that process).
    GObjectPtr<WebKitWebView> page = ref_object(web_view_);
    gtk_container_remove(GTK_CONTAINER(old), GTK_WIDGET(web_view_));
    gtk_widget_destroy(old);
    window_ = nullptr;
    make_toplevel(attributes_);
    // The new window's container holds the view by now, so the extra reference that carried it
    // across can go.
    page.reset();
    gdk_x11_display_error_trap_pop_ignored(display);

    // make_toplevel() has set overlay_ anew. The helper starts without knowledge of the old
    // window, so size, position and shape are each told to it again.
    if (overlay_) {
        overlay_->resize(width, height);
    }
    gtk_window_move(window_, position->x, position->y);
    if (overlay_) {
        overlay_->moved(position->x, position->y);
        if (shape_) {
            overlay_->set_shape(*shape_, scale_int());
        }
    }
    gtk_widget_show(GTK_WIDGET(web_view_));
    if (visible) {
        (void)show_impl();
    }
}

// Shows the window and, if it was hidden by hide_impl(), puts it back where it stood. gone() is
// the answer here and in the other methods once the window has been destroyed.
Status GtkNativeWindow::show_impl() {
    if (!window_) {
        return gone();
    }
    // The remembered place is used up by this call even if the window turns out to be visible
    // already, so an old place cannot move the window at some later show.
    const auto place = std::exchange(hidden_place_, std::nullopt);
    const bool hidden = !gtk_widget_get_visible(GTK_WIDGET(window_));
    if (place && hidden) {
        gtk_window_move(window_, place->x, place->y);
        gtk_window_resize(window_, place->width, place->height);
    }
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (place && hidden) {
        // Asked again once mapped: a manager may place a window it maps anew as it likes first.
        gtk_window_move(window_, place->x, place->y);
    }
    if (overlay_) {
        overlay_->shown();
    }
    return {};
}

Status GtkNativeWindow::hide_impl() {
    if (!window_) {
        return gone();
    }
    // Has to come before hiding: remember_place() skips a window that is no longer mapped.
    remember_place();
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
}

void GtkNativeWindow::remember_place() {
    // A window mapped again without a position of its own is placed by the window manager as if
    // it were new; the overlay places itself.
    if (overlay_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) {
        return;
    }
    // Dropped before the state is looked at. Otherwise a window hidden once as normal and later as
    // maximized would come back with the older, unrelated place.
    hidden_place_.reset();
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
    // Maximized, full-screen and tiled windows are put back by their state.
    if ((state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                  GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_TILED)) != 0) {
        return;
    }
    Place place;
    gtk_window_get_position(window_, &place.x, &place.y);
    gtk_window_get_size(window_, &place.width, &place.height);
    hidden_place_ = place;
}

// Asks for closing the way a click on the close button does: the request reaches on_delete(),
// where the program may refuse it. Success here therefore does not mean that the window is gone.
Status GtkNativeWindow::close_impl() {
    if (!window_) {
        return gone();
    }
    gtk_window_close(window_);
    return {};
}

Status GtkNativeWindow::focus_impl() {
    if (!window_) {
        return gone();
    }
    // Presenting also shows a hidden window and brings back a minimized one, besides raising it
    // and asking for the focus.
    gtk_window_present(window_);
    return {};
}

Status GtkNativeWindow::unminimize_impl() {
    if (!window_) {
        return gone();
    }
    gtk_window_deiconify(window_);
    return {};
}

Status GtkNativeWindow::reload_impl() {
    if (!window_) {
        return gone();
    }
    webkit_web_view_reload(web_view_);
    return {};
}

Status GtkNativeWindow::set_size_impl(LogicalSize size) {
    if (!window_) {
        return gone();
    }
    // GTK does not accept sizes below one pixel, so a width of 0 or -5 becomes 1.
    const int width = std::max(1, static_cast<int>(size.width));
    const int height = std::max(1, static_cast<int>(size.height));
    if (overlay_) {
        overlay_->resize(width, height);
        return {};
    }
    // GTK never makes a fixed-size window smaller than its default size, so that moves too.
    if (!gtk_window_get_resizable(window_)) {
        gtk_window_set_default_size(window_, width, height);
    }
    gtk_window_resize(window_, width, height);
    return {};
}

Status GtkNativeWindow::set_position_impl(PhysicalPosition position) {
    if (!window_) {
        return gone();
    }
    // GTK moves windows in logical pixels. At scale 2 a position of (301, 200) becomes (150, 100),
    // and outer_position_impl() reads it back as (300, 200): the odd pixel is lost in the integer
    // division.
    int scale = scale_int();
    gtk_window_move(window_, position.x / scale, position.y / scale);
    if (overlay_) {
        overlay_->moved(position.x / scale, position.y / scale);
    }
    return {};
}

Status GtkNativeWindow::set_title_impl(const std::string& title) {
    if (!window_) {
        return gone();
    }
    gtk_window_set_title(window_, title.c_str());
    return {};
}

// Tells whether the window is shown in GTK's sense; a minimized window still counts as visible.
Result<bool> GtkNativeWindow::is_visible_impl() {
    if (!window_) {
        return gone();
    }
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window_)));
}

Result<bool> GtkNativeWindow::is_minimized_impl() {
    if (!window_) {
        return gone();
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // Reads the state that GDK last heard from the window manager, so a minimize just asked for
    // may not show here yet. Without a GDK window the answer is false. is_fullscreen_impl() works
    // the same way.
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Status GtkNativeWindow::minimize_impl() {
    if (!window_) {
        return gone();
    }
    gtk_window_iconify(window_);
    return {};
}

Status GtkNativeWindow::maximize_impl() {
    if (!window_) {
        return gone();
    }
    gtk_window_maximize(window_);
    return {};
}

Status GtkNativeWindow::unmaximize_impl() {
    if (!window_) {
        return gone();
    }
    gtk_window_unmaximize(window_);
    return {};
}

Status GtkNativeWindow::set_fullscreen_impl(bool fullscreen) {
    if (!window_) {
        return gone();
    }
    if (fullscreen) {
        gtk_window_fullscreen(window_);
    } else {
        gtk_window_unfullscreen(window_);
    }
    return {};
}

Status GtkNativeWindow::set_decorations_impl(bool decorations) {
    if (!window_) {
        return gone();
    }
    gtk_window_set_decorated(window_, decorations);
    return {};
}

Result<bool> GtkNativeWindow::is_maximized_impl() {
    if (!window_) {
        return gone();
    }
    return static_cast<bool>(gtk_window_is_maximized(window_));
}

Result<bool> GtkNativeWindow::is_fullscreen_impl() {
    if (!window_) {
        return gone();
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<bool> GtkNativeWindow::is_decorated_impl() {
    if (!window_) {
        return gone();
    }
    return static_cast<bool>(gtk_window_get_decorated(window_));
}

Result<std::string> GtkNativeWindow::title_impl() {
    if (!window_) {
        return gone();
    }
    const char* title = gtk_window_get_title(window_);
    return std::string(title ? title : "");
}

Result<std::string> GtkNativeWindow::url_impl() {
    if (!window_) {
        return gone();
    }
    // The view may have no address yet, and a null pointer must not reach std::string; the answer
    // is then an empty string, as for a missing title above.
    const char* uri = webkit_web_view_get_uri(web_view_);
    return std::string(uri ? uri : "");
}

Result<PhysicalPosition> GtkNativeWindow::inner_position_impl() {
    if (!window_) {
        return gone();
    }
    if (overlay_ && overlay_->position()) {
        // Frameless: the inner and outer corners are one.
        return outer_position_impl();
    }
    // The origin of the view's GDK window, in root coordinates, leaves out a frame drawn by the
    // window manager. GTK's window position is the stand-by for a view that is not realized.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(web_view_));
    int x = 0, y = 0;
    if (gdk) {
        gdk_window_get_origin(gdk, &x, &y);
    } else {
        gtk_window_get_position(window_, &x, &y);
    }
    int scale = scale_int();
    return PhysicalPosition{x * scale, y * scale};
}

Result<PhysicalPosition> GtkNativeWindow::outer_position_impl() {
    if (!window_) {
        return gone();
    }
    int x = 0, y = 0;
    // An overlay's own record wins over GTK's, and an overlay without a recorded position falls
    // through to GTK. At scale 2 a corner at (150, 100) is reported as (300, 200).
    if (const auto placed = overlay_ ? overlay_->position() : std::nullopt) {
        x = placed->x;
        y = placed->y;
    } else {
        gtk_window_get_position(window_, &x, &y);
    }
    int scale = scale_int();
    return PhysicalPosition{x * scale, y * scale};
}

Result<PhysicalSize> GtkNativeWindow::inner_size_impl() {
    if (!window_) {
        return gone();
    }
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // A window of 400 by 300 logical pixels at scale 2 is reported as 800 by 600.
    auto scale = static_cast<std::uint32_t>(scale_int());
    return PhysicalSize{static_cast<std::uint32_t>(w) * scale,
                        static_cast<std::uint32_t>(h) * scale};
}

Result<double> GtkNativeWindow::scale_factor_impl() {
    if (!window_) {
        return gone();
    }
    return static_cast<double>(scale_int());
}

Result<Monitor> GtkNativeWindow::current_monitor_impl() {
    if (!window_) {
        return gone();
    }
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    // Tries the monitor the window is on, or the primary one if the window is not realized. GDK
    // may know no primary monitor, so the first one comes next, and only a display without
    // monitors ends in an error.
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor) {
        monitor = gdk_display_get_monitor(display, 0);
    }
    if (!monitor) {
        return make_error("no monitor");
    }
    return to_monitor(monitor, monitor_index(display, monitor));
}

Status GtkNativeWindow::start_dragging_impl() {
    if (!window_) {
        return gone();
    }
    if (overlay_) {
        return overlay_->start_drag();
    }
    auto pointer = pointer_state(gtk_widget_get_display(GTK_WIDGET(window_)));
    if (!pointer) {
        return make_error("no pointer device");
    }
    // Hands the drag to the window manager as one made with button 1, starting at the pointer's
    // present position. An overlay, which no manager moves, runs its own drag in the helper
    // instead.
    gtk_window_begin_move_drag(window_, 1, pointer->x, pointer->y, GDK_CURRENT_TIME);
    return {};
}

Status GtkNativeWindow::finish_dragging_impl() {
    if (!window_) {
        return gone();
    }
    // A managed window's drag belongs to the window manager, which ends it itself.
    if (overlay_) {
        overlay_->finish_drag();
    }
    return {};
}

Status GtkNativeWindow::set_ignore_cursor_events_impl(bool ignore) {
    if (!window_) {
        return gone();
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) {
        return make_error("the window is not realized");
    }
    if (ignore) {
        // An empty region and a null one mean opposite things: the empty region takes input
        // nowhere, so clicks fall to what lies beneath, while null removes the shape and the whole
        // window takes input again.
        gdk_window_input_shape_combine_region(gdk, RegionPtr(cairo_region_create()).get(), 0, 0);
    } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    // What a window made again takes: input nowhere or everywhere, the same to be seen.
    WindowShape shape;
    // In a WindowShape an input list that is present but empty means nowhere, and an absent one
    // means everywhere. The visible part is carried over from the earlier shape, so switching
    // input does not change what is drawn.
    if (ignore) {
        shape.input.emplace();
    }
    if (shape_) {
        shape.visible = shape_->visible;
    }
    shape_ = std::move(shape);
    return {};
}

Status GtkNativeWindow::set_shape_impl(WindowShape shape) {
    if (!window_) {
        return gone();
    }
    // Kept even if the window turns out not to be realized, and used again by rebuild_overlay().
    // An ordinary window applies just the input part below; the visible part goes to the overlay
    // helper.
    shape_ = shape;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) {
        return make_error("the window is not realized");
    }
    if (overlay_) {
        overlay_->set_shape(shape, scale_int());
        return {};
    }
    if (!shape.input) {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
        return {};
    }
    gdk_window_input_shape_combine_region(gdk, input_region(*shape.input, scale_int()).get(), 0, 0);
    return {};
}

Result<PhysicalSize> GtkNativeWindow::outer_size_impl() {
    if (!window_) {
        return gone();
    }
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) {
        return inner_size_impl();
    }
    GdkRectangle frame;
    // The frame extents include the window manager's title bar and borders. Without a GDK window
    // there is no frame to measure, and the inner size is given instead.
    gdk_window_get_frame_extents(gdk, &frame);
    auto scale = static_cast<std::uint32_t>(scale_int());
    return PhysicalSize{static_cast<std::uint32_t>(frame.width) * scale,
                        static_cast<std::uint32_t>(frame.height) * scale};
}

Status GtkNativeWindow::deliver_event_impl(const std::string& event,
                                           const std::string& payload_json) {
    // Delivery needs the page rather than the window, so this tests web_view_; during
    // rebuild_overlay() window_ is null for a while but the page is still there.
    if (!web_view_) {
        return gone();
    }
    deliver_page_event(web_view_, event, payload_json);
    return {};
}

// Lets the program veto a close request. The answer is read as soon as raise() returns, so a
// handler has to prevent the close during the event, not later. TRUE stops GTK; FALSE lets it
// destroy the window, which leads to on_destroy().
gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    return guarded_or<gboolean>(FALSE, "window close request", [&]() -> gboolean {
        auto* self = static_cast<GtkNativeWindow*>(data);
        WindowEvent event;
        event.kind = WindowEventKind::close_requested;
        self->raise(event);
        return event.close_prevented() ? TRUE : FALSE;
    });
}

// The common end of a window destroyed while its handlers are connected. Both pointers are cleared
// before the event goes out, so a handler that calls back gets gone() instead of touching dying
// widgets. raise() stays last because this object may be released by what the program does with
// the event.
void GtkNativeWindow::on_destroy(GtkWidget* widget, gpointer data) {
    guarded("window destruction", [&] {
        auto* self = static_cast<GtkNativeWindow*>(data);
        unwatch_x_window_errors(gtk_widget_get_window(widget));
        if (self->overlay_) {
            self->overlay_->detach();
        }
        if (self->web_view_) {
            stop_page_calls(self->web_view_);
        }
        self->window_ = nullptr;
        self->web_view_ = nullptr;
        WindowEvent event;
        event.kind = WindowEventKind::destroyed;
        self->raise(event);
    });
}

GdkFilterReturn GtkNativeWindow::on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    return guarded_or<GdkFilterReturn>(
        GDK_FILTER_CONTINUE, "window X event", [&]() -> GdkFilterReturn {
            auto* self = static_cast<GtkNativeWindow*>(data);
            const auto* event = static_cast<const XEvent*>(native);
            if (event->type != DestroyNotify || !self->window_) {
                return GDK_FILTER_CONTINUE;
            }
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_));
            // A DestroyNotify can also concern another window than the one it is delivered to,
            // such as a child, so the id is compared before anything is torn down.
            if (!gdk || event->xdestroywindow.window != GDK_WINDOW_XID(gdk)) {
                return GDK_FILTER_CONTINUE;
            }
            // Another client destroyed the window. Left to GDK, the widgets would be taken apart
            // around an X window that is gone (warnings, failed assertions); they go the ordinary
            // way instead, and the requests made for the window that is gone fail quietly.
            x_window_destroyed_from_outside(gdk);
            if (self->overlay_) {
                // The mascot's window comes back at once, as it was.
                self->rebuild_overlay();
                // Removing the event keeps GDK from handling the destruction a second time on its
                // own.
                return GDK_FILTER_REMOVE;
            }
            // Fetched ahead of the destruction, since the trap has to be popped after both the GDK
            // window and possibly this object are gone.
            GdkDisplay* display = gdk_window_get_display(gdk);
            gdk_x11_display_error_trap_push(display);
            // This object may go with the window: nothing of it is touched after.
            gtk_widget_destroy(GTK_WIDGET(self->window_));
            gdk_x11_display_error_trap_pop_ignored(display);
            return GDK_FILTER_REMOVE;
        });
}

// GTK reports moves and resizes through one signal, and also sends it when nothing changed.
// Comparing with the last values splits it into moved and resized and drops repeats: a pure move
// at scale 2 from x 100 to x 150 raises one moved event with x 300. FALSE lets GTK go on with its
// own layout.
gboolean GtkNativeWindow::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer data) {
    return guarded_or<gboolean>(FALSE, "window configure event", [&]() -> gboolean {
        auto* self = static_cast<GtkNativeWindow*>(data);
        int scale = self->scale_int();
        PhysicalPosition position{configure->x * scale, configure->y * scale};
        PhysicalSize size{static_cast<std::uint32_t>(configure->width * scale),
                          static_cast<std::uint32_t>(configure->height * scale)};
        // The new value is stored before the event is raised, so a handler that causes another
        // configure event is compared with the current position. The size below follows the same
        // order.
        if (!(position == self->last_position_)) {
            self->last_position_ = position;
            WindowEvent event;
            event.kind = WindowEventKind::moved;
            event.position = position;
            self->raise(event);
        }
        if (!(size == self->last_size_)) {
            self->last_size_ = size;
            WindowEvent event;
            event.kind = WindowEventKind::resized;
            event.size = size;
            self->raise(event);
        }
        return FALSE;
    });
}

// Gaining and losing the focus are one event kind, told apart by its focused flag; on_focus_out()
// sends the false one.
gboolean GtkNativeWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    return guarded_or<gboolean>(FALSE, "window focus event", [&]() -> gboolean {
        WindowEvent event;
        event.kind = WindowEventKind::focused;
        event.focused = true;
        static_cast<GtkNativeWindow*>(data)->raise(event);
        return FALSE;
    });
}

gboolean GtkNativeWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    return guarded_or<gboolean>(FALSE, "window focus event", [&]() -> gboolean {
        WindowEvent event;
        event.kind = WindowEventKind::focused;
        event.focused = false;
        static_cast<GtkNativeWindow*>(data)->raise(event);
        return FALSE;
    });
}

void GtkNativeWindow::on_scale(GObject*, GParamSpec*, gpointer data) {
    guarded("window scale change", [&] {
        auto* self = static_cast<GtkNativeWindow*>(data);
        int scale = self->scale_int();
        if (scale != self->last_scale_) {
            self->last_scale_ = scale;
            WindowEvent event;
            event.kind = WindowEventKind::scale_factor_changed;
            event.scale_factor = scale;
            self->raise(event);
        }
    });
}

namespace {

// Offers a link the user activated to the shell; true when the shell took it over.
bool offer_link(const NativeWindowCallbacks& callbacks, WebKitNavigationAction* action,
                const char* uri, bool new_window) {
    // Just a real click on a link is offered. Scripts, reloads and form submissions are turned
    // away here and go on to the caller's other rules.
    if (!uri || !callbacks.on_link_activated ||
        webkit_navigation_action_get_navigation_type(action) !=
            WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
        return false;
    }
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    LinkActivation link;
    link.url = uri;
    link.button = static_cast<int>(webkit_navigation_action_get_mouse_button(action));
    link.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
    link.shift = (modifiers & GDK_SHIFT_MASK) != 0;
    link.alt = (modifiers & GDK_MOD1_MASK) != 0;
    // Either of the two modifier bits counts as meta, since keyboards and layouts differ in which
    // one they set.
    link.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
    link.target_blank = new_window;
    return callbacks.on_link_activated(link);
}

} // namespace

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
    // A filter that failed lets nothing through.
    std::optional<gboolean> decided;
    guarded("page navigation policy", [&] { decided = decide_policy(data, decision, type); });
    if (!decided) {
        // Ignoring the decision cancels the navigation, and TRUE tells WebKit that it has been
        // dealt with.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return *decided;
}

// Returns TRUE when the decision has been made here and FALSE to leave it to WebKit's default,
// which goes ahead. Callbacks may throw: on_decide_policy() turns that into a refusal.
gboolean GtkNativeWindow::decide_policy(gpointer data, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // A new window is refused whatever follows. Its address goes to the link callback if a
        // link was clicked, and to on_new_window if that callback does not take it.
        webkit_policy_decision_ignore(decision);
        if (offer_link(self->callbacks_, action, uri, true)) {
            return TRUE;
        }
        if (uri && self->callbacks_.on_new_window) {
            self->callbacks_.on_new_window(uri);
        }
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        // The shell comes before the filter: a link it takes over is cancelled here and does not
        // reach allow_navigation. Otherwise a navigation without an address is refused, and one
        // with an address passes unless a filter is set and says no.
        if (offer_link(self->callbacks_, action, uri, false)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        // WebKitGTK does not say which frame navigates, so every frame meets the window's
        // filter.
        if (!uri ||
            (self->callbacks_.allow_navigation && !self->callbacks_.allow_navigation(uri, true))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // Reached by navigations that passed the filter and by the decision types not handled above,
    // such as those on responses.
    return FALSE;
}

GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                      gpointer data) {
    return guarded_or<GtkWidget*>(nullptr, "page new-window request", [&]() -> GtkWidget* {
        auto* self = static_cast<GtkNativeWindow*>(data);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        if (uri && self->callbacks_.on_new_window) {
            self->callbacks_.on_new_window(uri);
        }
        // Returning no view means that the page gets no window object; the program has the address
        // and may open it its own way.
        return nullptr;
    });
}

void GtkNativeWindow::on_process_terminated(WebKitWebView*,
                                            WebKitWebProcessTerminationReason reason,
                                            gpointer data) {
    guarded("page engine process end", [&] {
        // The engine's own terminate call is deliberate: its caller decides what comes next.
        if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
            static_cast<GtkNativeWindow*>(data)->page_died(reason);
        }
    });
}

// Decides when the page comes back. restarts_ answers with a pause, or with nothing while an
// earlier restart is still due. A zero pause loads the page at once; a longer one sets a timer,
// and repeated early deaths also put a notice in the window meanwhile.
void GtkNativeWindow::page_died(WebKitWebProcessTerminationReason reason) {
    const auto restart = restarts_.died(std::chrono::steady_clock::now());
    if (!restart || !web_view_) {
        // What showed the notice during a pause died too: the page comes back when it ends.
        return;
    }
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed";
    // Pages may share one engine process: each of them gets this signal and comes back on its
    // own, so that none stays blank without the user knowing.
    if (restart->pause == std::chrono::steady_clock::duration::zero()) {
        support::log_line(
            support::LogTopic::shell,
            "the page of window \"{}\" lost its engine process ({}); loading it again", label(),
            why);
        load_page_again();
        return;
    }
    // Whole seconds serve the log alone: a pause of 2500 ms is logged as 2 s, while the timer
    // below still gets 2500.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(restart->pause).count();
    support::log_line(
        support::LogTopic::shell,
        "the page of window \"{}\" lost its engine process ({}); loading it again in {} s", label(),
        why, seconds);
    // A page to read, not the mascot's or one of the program's own.
    const char* uri = webkit_web_view_get_uri(web_view_);
    // The notice needs a web address to return to, so it is limited to http and https pages of
    // ordinary windows.
    const bool notice = restart->troubled && !attributes_.desktop_overlay &&
                        !attributes_.local_html && uri &&
                        (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
    if (restart->newly_troubled) {
        support::log_line(support::LogTopic::shell,
                          "the page of window \"{}\" lost its engine process {} times in a row, "
                          "each soon after it started; it loads again after pauses that grow to "
                          "a minute{}",
                          label(), restart->deaths_in_a_row,
                          notice ? ", and the window says so meanwhile" : "");
    }
    if (notice) {
        // Loading it needs an engine process too: where none can start, the window stays blank
        // until the pause is over.
        page_after_notice_ = uri;
        // The address had to be copied first: uri points into the view's own data, and loading the
        // notice replaces the view's address.
        webkit_web_view_load_html(web_view_, failing_page_notice().c_str(), nullptr);
    }
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(restart->pause).count();
    restart_ = add_timeout("merrowtalk: page load after its engine process died",
                           static_cast<guint>(milliseconds), [this] {
                               // Moves the source out of the member before loading, so restart_ is
                               // free for a new timer while the local keeps hold of the running
                               // source until its callback ends.
                               const GSourcePtr running = std::move(restart_);
                               load_page_again();
                           });
}

// Picks what to load in this order: the address set aside for the notice, the current history
// entry, and last the window's first page.
void GtkNativeWindow::load_page_again() {
    // Reported before the window check, so that restarts_ no longer counts this restart as due and
    // can answer the next death with a new pause.
    restarts_.restarted(std::chrono::steady_clock::now());
    if (!web_view_) {
        return;
    }
    // A plain reload would bring back the notice, which is the page now in the view. Taking the
    // address out also ends the notice state, so a later death starts afresh.
    if (auto page = std::exchange(page_after_notice_, std::nullopt)) {
        webkit_web_view_load_uri(web_view_, page->c_str());
        return;
    }
    WebKitBackForwardList* history = webkit_web_view_get_back_forward_list(web_view_);
    if (webkit_back_forward_list_get_current_item(history)) {
        webkit_web_view_reload(web_view_);
        return;
    }
    // The process died before the first page was shown: there is nothing to reload, so the
    // window's own page is loaded as at first.
    if (attributes_.local_html) {
        webkit_web_view_load_html(web_view_, attributes_.local_html->c_str(), nullptr);
    } else {
        webkit_web_view_load_uri(web_view_, attributes_.url.c_str());
    }
}

} // namespace merrowtalk::shell::gtk
