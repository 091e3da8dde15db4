#pragma once

#include "shell/window.hpp"
#include "support/result.hpp"

#include <gtk/gtk.h>
#include <memory>
#include <optional>
#include <vector>

namespace merrowtalk::shell::gtk {

[[nodiscard]] bool is_x11_display(GdkDisplay* display);

struct RegionDeleter {
    void operator()(cairo_region_t* region) const { cairo_region_destroy(region); }
};
using RegionPtr = std::unique_ptr<cairo_region_t, RegionDeleter>;

// Physical rectangles in a window's own (logical) coordinates at `scale`, rounded outward.
RegionPtr input_region(const std::vector<PhysicalRect>& rects, int scale);

// What makes a GTK window a desktop overlay on X11. Window managers frame every window they
// manage, and a reparenting manager's frame takes the clicks that the window's input shape lets
// through; so the window is override-redirect: no manager frames, stacks, focuses or lists it.
// What the manager would have done is done here: the window goes back on top whenever a managed
// window is stacked, takes the keyboard focus when clicked, and follows the pointer in a drag.
// Without a compositor it is cut to its visible shape, since a transparent window would show
// black.
class DesktopOverlay {
public:
    // `window` is realized and not mapped; `web_view` is its only child.
    DesktopOverlay(GtkWindow* window, GtkWidget* web_view);
    ~DesktopOverlay();
    DesktopOverlay(const DesktopOverlay&) = delete;
    DesktopOverlay& operator=(const DesktopOverlay&) = delete;

    // The widgets are being destroyed: let go of them.
    void detach();

    void shown();
    void set_shape(const WindowShape& shape, int scale);
    // Resizing and moving take effect at once: there is no manager to ask, and the callers
    // measure the window right after.
    void resized(int width, int height);
    void moved(int x, int y);
    Status start_drag();

private:
    static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
    static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer self);
    static void on_composited_changed(GdkScreen*, gpointer self);
    static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self);

    // The window's GDK window; null once it is gone.
    GdkWindow* gdk() const;
    void apply_visible_shape();
    void follow(double root_x, double root_y);

    GtkWindow* window_ = nullptr;
    GtkWidget* web_view_ = nullptr;
    GdkScreen* screen_ = nullptr;
    GdkWindow* root_ = nullptr;
    std::vector<PhysicalRect> visible_;

    // The last press of the left button: where the pointer and the window were.
    struct Press {
        double root_x = 0;
        double root_y = 0;
        int window_x = 0;
        int window_y = 0;
    };
    std::optional<Press> press_;
    bool dragging_ = false;
};

} // namespace merrowtalk::shell::gtk
