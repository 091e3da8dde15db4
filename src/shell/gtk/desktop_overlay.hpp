#pragma once

#include "shell/gtk/gobject_ptr.hpp"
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
// black. With one, the page is painted anew whole whenever a part of it turned see-through: the
// engine lays each repaint over the pixels it kept, so what moved away or closed would stay.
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
    void resize(int width, int height);
    void moved(int x, int y);
    Status start_drag();
    void finish_drag();

    // Where this window last put itself (logical pixels), once it has moved: the X server's
    // answers about an override-redirect window lag behind a quick run of moves.
    struct Point {
        int x = 0;
        int y = 0;
    };
    [[nodiscard]] std::optional<Point> position() const { return position_; }

private:
    static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
    static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer self);
    static void on_composited_changed(GdkScreen*, gpointer self);
    static void on_view_allocated(GtkWidget*, GdkRectangle* allocation, gpointer self);
    static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self);

    // The window's GDK window; null once it is gone.
    GdkWindow* gdk() const;
    void apply_visible_shape();
    void follow(double root_x, double root_y);
    void apply_size(int width, int height);

    // Whole repaints.
    void note_shown(const std::vector<PhysicalRect>& visible, int scale);
    void schedule_repaint();
    void start_repaint();
    void end_repaint();

    GtkWindow* window_ = nullptr;
    GtkWidget* web_view_ = nullptr;
    GdkScreen* screen_ = nullptr;
    GdkWindow* root_ = nullptr;
    std::vector<PhysicalRect> visible_;
    int scale_ = 1;

    // The last press of the left button: where the pointer and the window were.
    struct Press {
        double root_x = 0;
        double root_y = 0;
        int window_x = 0;
        int window_y = 0;
    };
    std::optional<Press> press_;
    // Where the pointer let go of the last press, while the page may still ask to drag it.
    std::optional<Press> release_;
    bool dragging_ = false;
    std::optional<Point> position_;

    // What the page may have left in the engine's pixels since the last whole repaint.
    RegionPtr painted_;
    GSourcePtr repaint_timer_;
    // A whole repaint in progress: the view is made one pixel taller, then given its height back;
    // a change of size makes the engine drop its pixels and paint everything.
    enum class Repaint { idle, growing, shrinking };
    Repaint repaint_ = Repaint::idle;
    int width_ = 0;
    int height_ = 0;
    std::vector<PhysicalRect> repaint_visible_;
    gint64 repainted_at_ = 0;
};

} // namespace merrowtalk::shell::gtk
