#include "shell/gtk/desktop_overlay.hpp"

#include "shell/gtk/gdk_pointer.hpp"
#include "shell/gtk/glib_callbacks.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gdk/gdkx.h>
#include <memory>
#include <utility>

// Xlib's own name for its status codes would hide the program's Status.
#undef Status

namespace merrowtalk::shell::gtk {
namespace {

// How long the page's shapes must rest before a whole repaint, and the least time between two:
// a page that keeps changing is repainted at a pace it cannot turn into a loop.
constexpr guint repaint_delay_ms = 150;
constexpr gint64 repaint_gap_us = 1'000'000;
// A repaint whose steps the view never answers is given up after this long.
constexpr guint repaint_limit_ms = 2000;

RegionPtr region_of(const std::vector<PhysicalRect>& rects) {
    return input_region(rects, 1);
}

} // namespace

RegionPtr input_region(const std::vector<PhysicalRect>& rects, int scale) {
    scale = std::max(scale, 1);
    std::vector<cairo_rectangle_int_t> logical;
    logical.reserve(rects.size());
    for (const PhysicalRect& r : rects) {
        const auto left = static_cast<std::int64_t>(r.x) / scale;
        const auto top = static_cast<std::int64_t>(r.y) / scale;
        const auto right = (static_cast<std::int64_t>(r.x) + r.width + scale - 1) / scale;
        const auto bottom = (static_cast<std::int64_t>(r.y) + r.height + scale - 1) / scale;
        logical.push_back(cairo_rectangle_int_t{static_cast<int>(left), static_cast<int>(top),
                                                static_cast<int>(right - left),
                                                static_cast<int>(bottom - top)});
    }
    return RegionPtr(
        cairo_region_create_rectangles(logical.data(), static_cast<int>(logical.size())));
}

bool is_x11_display(GdkDisplay* display) {
    return GDK_IS_X11_DISPLAY(display);
}

DesktopOverlay::DesktopOverlay(GtkWindow* window, GtkWidget* web_view)
    : window_(window), web_view_(web_view) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    gdk_window_set_override_redirect(gdk, TRUE);
    screen_ = gtk_widget_get_screen(GTK_WIDGET(window_));
    root_ = gdk_screen_get_root_window(screen_);

    // Ahead of the web view's own handlers, which still see every event.
    gtk_widget_add_events(web_view_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                         GDK_POINTER_MOTION_MASK);
    g_signal_connect(web_view_, "button-press-event", G_CALLBACK(on_press), this);
    g_signal_connect(web_view_, "motion-notify-event", G_CALLBACK(on_motion), this);
    g_signal_connect(web_view_, "button-release-event", G_CALLBACK(on_release), this);
    g_signal_connect(screen_, "composited-changed", G_CALLBACK(on_composited_changed), this);
    g_signal_connect(web_view_, "size-allocate", G_CALLBACK(on_view_allocated), this);
    painted_.reset(cairo_region_create());
    gtk_window_get_size(window_, &width_, &height_);

    // Managed windows that are raised or mapped are seen as they are stacked.
    gdk_window_set_events(
        root_, static_cast<GdkEventMask>(gdk_window_get_events(root_) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(root_, on_root_event, this);
}

GdkWindow* DesktopOverlay::gdk() const {
    return window_ ? gtk_widget_get_window(GTK_WIDGET(window_)) : nullptr;
}

DesktopOverlay::~DesktopOverlay() {
    detach();
}

void DesktopOverlay::detach() {
    if (!window_) {
        return;
    }
    repaint_timer_.reset();
    gdk_window_remove_filter(root_, on_root_event, this);
    g_signal_handlers_disconnect_by_data(screen_, this);
    g_signal_handlers_disconnect_by_data(web_view_, this);
    window_ = nullptr;
    web_view_ = nullptr;
}

void DesktopOverlay::shown() {
    if (GdkWindow* gdk = this->gdk()) {
        gdk_window_raise(gdk);
    }
    // Pixels left while the window was away show now.
    note_shown(visible_, scale_);
}

void DesktopOverlay::set_shape(const WindowShape& shape, int scale) {
    GdkWindow* gdk = this->gdk();
    if (!gdk) {
        return;
    }
    if (shape.input) {
        RegionPtr input = input_region(*shape.input, scale);
        gdk_window_input_shape_combine_region(gdk, input.get(), 0, 0);
    } else {
        gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    visible_ = shape.visible;
    scale_ = std::max(scale, 1);
    apply_visible_shape();
    note_shown(visible_, scale_);
}

void DesktopOverlay::note_shown(const std::vector<PhysicalRect>& visible, int scale) {
    if (repaint_ != Repaint::idle) {
        return;
    }
    const RegionPtr now = region_of(visible);
    cairo_region_union(painted_.get(), now.get());
    // Only a part that turned see-through can keep an old picture; one that got content is
    // painted as it comes.
    RegionPtr left(cairo_region_copy(painted_.get()));
    cairo_region_subtract(left.get(), now.get());
    // Edges a pixel wide are what a page that follows its own size leaves while the view is
    // a pixel taller for a repaint: they are no picture, and must not ask for another repaint.
    for (const auto& [dx, dy] : {std::pair{scale, 0}, std::pair{0, scale}}) {
        RegionPtr shifted(cairo_region_copy(left.get()));
        cairo_region_translate(shifted.get(), dx, dy);
        cairo_region_intersect(left.get(), shifted.get());
    }
    if (!cairo_region_is_empty(left.get())) {
        schedule_repaint();
    }
}

void DesktopOverlay::schedule_repaint() {
    if (!gdk_screen_is_composited(screen_)) {
        // Cut to its visible shape, the window shows nothing else.
        return;
    }
    const gint64 since = g_get_monotonic_time() - repainted_at_;
    const guint wait =
        since >= repaint_gap_us
            ? repaint_delay_ms
            : std::max(repaint_delay_ms, static_cast<guint>((repaint_gap_us - since) / 1000));
    repaint_timer_ = add_timeout("merrowtalk: overlay repaint", wait, [this] { start_repaint(); });
}

void DesktopOverlay::start_repaint() {
    const GSourcePtr running = std::move(repaint_timer_);
    if (!window_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) {
        // Done when it shows again.
        return;
    }
    repaint_ = Repaint::growing;
    repaint_visible_ = visible_;
    repainted_at_ = g_get_monotonic_time();
    const int width = width_;
    const int height = height_;
    apply_size(width, height + 1);
    // The wanted size stays the one to come back to.
    width_ = width;
    height_ = height;
    repaint_timer_ = add_timeout("merrowtalk: overlay repaint limit", repaint_limit_ms,
                                 [this] { end_repaint(); });
}

void DesktopOverlay::end_repaint() {
    const GSourcePtr running = std::move(repaint_timer_);
    if (repaint_ == Repaint::growing) {
        apply_size(width_, height_);
    }
    repaint_ = Repaint::idle;
    // What the page showed when the repaint began is all the engine holds now.
    painted_ = region_of(repaint_visible_);
}

void DesktopOverlay::on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
    guarded("mascot window allocation", [&] {
        auto* self = static_cast<DesktopOverlay*>(data);
        if (self->repaint_ == Repaint::growing && allocation->height == self->height_ + 1) {
            // The engine took the new size: it paints everything at the next draw. Back to the
            // window's own size, which it paints whole again.
            self->repaint_ = Repaint::shrinking;
            self->apply_size(self->width_, self->height_);
        } else if (self->repaint_ == Repaint::shrinking && allocation->height == self->height_) {
            self->end_repaint();
        }
    });
}

void DesktopOverlay::apply_visible_shape() {
    GdkWindow* gdk = this->gdk();
    if (!gdk) {
        return;
    }
    // Straight to the X server: GDK's own bounding shape also clips GDK's drawing, and the web
    // view then paints nothing at all.
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
    const ::Window xid = GDK_WINDOW_XID(gdk);
    if (gdk_screen_is_composited(screen_)) {
        XShapeCombineMask(display, xid, ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    std::vector<XRectangle> rects;
    rects.reserve(visible_.size());
    for (const PhysicalRect& r : visible_) {
        rects.push_back(XRectangle{static_cast<short>(std::clamp(r.x, -32768, 32767)),
                                   static_cast<short>(std::clamp(r.y, -32768, 32767)),
                                   static_cast<unsigned short>(std::min(r.width, 65535u)),
                                   static_cast<unsigned short>(std::min(r.height, 65535u))});
    }
    XShapeCombineRectangles(display, xid, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

void DesktopOverlay::resize(int width, int height) {
    width_ = width;
    height_ = height;
    apply_size(width, height + (repaint_ == Repaint::growing ? 1 : 0));
}

void DesktopOverlay::apply_size(int width, int height) {
    if (!window_) {
        return;
    }
    // GTK never makes a fixed-size window smaller than its default size, so that moves too.
    if (!gtk_window_get_resizable(window_)) {
        gtk_window_set_default_size(window_, width, height);
    }
    gtk_window_resize(window_, width, height);
    if (GdkWindow* gdk = this->gdk()) {
        gdk_window_resize(gdk, width, height);
    }
}

void DesktopOverlay::moved(int x, int y) {
    if (GdkWindow* gdk = this->gdk()) {
        gdk_window_move(gdk, x, y);
        position_ = Point{x, y};
    }
}

Status DesktopOverlay::start_drag() {
    GdkWindow* gdk = this->gdk();
    if (!gdk) {
        return make_error("the window has been destroyed");
    }
    const auto pointer = pointer_state(gdk_window_get_display(gdk));
    if (!pointer || !pointer->left_button) {
        // The release came first: the window goes where the pointer let go, as it would have
        // followed it there.
        if (press_ && release_) {
            follow(release_->root_x, release_->root_y);
        }
        press_.reset();
        release_.reset();
        return {};
    }
    const int x = pointer->x;
    const int y = pointer->y;
    if (!press_) {
        int window_x = 0;
        int window_y = 0;
        gdk_window_get_origin(gdk, &window_x, &window_y);
        press_ = Press{static_cast<double>(x), static_cast<double>(y), window_x, window_y};
    }
    dragging_ = true;
    // The press is the anchor: whatever the pointer did before the page asked, the window catches
    // up with it now.
    follow(x, y);
    return {};
}

void DesktopOverlay::finish_drag() {
    GdkWindow* gdk = this->gdk();
    if (!dragging_ || !gdk) {
        return;
    }
    const auto pointer = pointer_state(gdk_window_get_display(gdk));
    if (!pointer || pointer->left_button) {
        return;
    }
    // The button is up but its release is still queued: the window settles where the pointer
    // let go now, so that the place saved is that one and the late release leaves it there.
    follow(pointer->x, pointer->y);
    dragging_ = false;
    press_.reset();
}

void DesktopOverlay::follow(double root_x, double root_y) {
    if (!press_ || !window_) {
        return;
    }
    const int x = press_->window_x + static_cast<int>(std::lround(root_x - press_->root_x));
    const int y = press_->window_y + static_cast<int>(std::lround(root_y - press_->root_y));
    gtk_window_move(window_, x, y);
    moved(x, y);
}

gboolean DesktopOverlay::on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    return guarded_or<gboolean>(FALSE, "mascot window press", [&]() -> gboolean {
        auto* self = static_cast<DesktopOverlay*>(data);
        if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY ||
            !self->window_) {
            return FALSE;
        }
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_));
        int window_x = 0;
        int window_y = 0;
        gdk_window_get_origin(gdk, &window_x, &window_y);
        self->press_ = Press{event->x_root, event->y_root, window_x, window_y};
        self->release_.reset();
        self->dragging_ = false;
        // No manager hands an override-redirect window the focus: a click takes it, so that the
        // page hears the keyboard (Escape closes the bubble).
        if (!gtk_window_is_active(self->window_)) {
            Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
            XSetInputFocus(display, GDK_WINDOW_XID(gdk), RevertToParent, event->time);
        }
        gtk_widget_grab_focus(self->web_view_);
        return FALSE;
    });
}

gboolean DesktopOverlay::on_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    return guarded_or<gboolean>(FALSE, "mascot window motion", [&]() -> gboolean {
        auto* self = static_cast<DesktopOverlay*>(data);
        if (self->dragging_) {
            self->follow(event->x_root, event->y_root);
        }
        return FALSE;
    });
}

gboolean DesktopOverlay::on_release(GtkWidget*, GdkEventButton* event, gpointer data) {
    return guarded_or<gboolean>(FALSE, "mascot window release", [&]() -> gboolean {
        auto* self = static_cast<DesktopOverlay*>(data);
        if (event->button != GDK_BUTTON_PRIMARY) {
            return FALSE;
        }
        if (self->dragging_) {
            // Settled before the page hears of the release and asks for the place to be saved.
            self->follow(event->x_root, event->y_root);
            self->dragging_ = false;
            self->press_.reset();
        } else if (self->press_) {
            // The page may not have asked for the drag yet.
            self->release_ = Press{event->x_root, event->y_root, 0, 0};
        }
        return FALSE;
    });
}

void DesktopOverlay::on_composited_changed(GdkScreen*, gpointer data) {
    guarded("compositor change", [&] {
        auto* self = static_cast<DesktopOverlay*>(data);
        self->apply_visible_shape();
        // Whatever the shape hid until now may show.
        const cairo_rectangle_int_t everything{0, 0, 1 << 20, 1 << 20};
        self->painted_.reset(cairo_region_create_rectangle(&everything));
        self->schedule_repaint();
    });
}

GdkFilterReturn DesktopOverlay::on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    return guarded_or<GdkFilterReturn>(
        GDK_FILTER_CONTINUE, "screen stacking watch", [&]() -> GdkFilterReturn {
            auto* self = static_cast<DesktopOverlay*>(data);
            const auto* event = static_cast<const XEvent*>(xevent);
            if (!self->window_ || !gtk_widget_get_mapped(GTK_WIDGET(self->window_))) {
                return GDK_FILTER_CONTINUE;
            }
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_));
            const ::Window own = GDK_WINDOW_XID(gdk);
            // Only managed windows: menus and tooltips of other programs may stay above the mascot.
            const bool restacked =
                (event->type == ConfigureNotify && event->xconfigure.window != own &&
                 !event->xconfigure.override_redirect) ||
                (event->type == MapNotify && event->xmap.window != own &&
                 !event->xmap.override_redirect);
            if (restacked) {
                gdk_window_raise(gdk);
            }
            return GDK_FILTER_CONTINUE;
        });
}

} // namespace merrowtalk::shell::gtk
