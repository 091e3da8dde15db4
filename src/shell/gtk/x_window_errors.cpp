#include "shell/gtk/x_window_errors.hpp"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <gdk/gdkx.h>
#include <set>

// Xlib's own name for its status codes would hide the program's Status.
#undef Status

namespace merrowtalk::shell::gtk {
namespace {

using ErrorHandler = int (*)(Display*, XErrorEvent*);

struct WatchedWindows {
    ErrorHandler next = nullptr;
    // The program's top-level windows, and those destroyed from outside.
    std::set<XID> ours;
    std::set<XID> gone;
    // Errors of requests made before this serial, of the kinds a vanished window causes, are
    // dropped; 0 while no window has gone.
    unsigned long drop_before = 0;
};

WatchedWindows& watched() {
    static WatchedWindows windows;
    return windows;
}

// Serials wrap: `a` comes before `b` when it lies less than half the range behind it.
bool before(unsigned long a, unsigned long b) {
    return static_cast<long>(a - b) < 0;
}

// What a request that names a vanished window, or a picture or pixmap made from it, fails with;
// extension errors (RENDER's) included.
bool vanished_kind(const XErrorEvent* error) {
    switch (error->error_code) {
    case BadWindow:
    case BadDrawable:
    case BadPixmap:
    case BadMatch:
    case BadGC:
        return true;
    default:
        return error->error_code >= 128;
    }
}

int on_x_error(Display* display, XErrorEvent* error) {
    auto& windows = watched();
    if (vanished_kind(error)) {
        if (windows.ours.count(error->resourceid) != 0 ||
            windows.gone.count(error->resourceid) != 0) {
            // Every request made so far may have followed from this window.
            windows.drop_before = NextRequest(display);
            return 0;
        }
        if (windows.drop_before != 0 && before(error->serial, windows.drop_before)) {
            return 0;
        }
    }
    return windows.next ? windows.next(display, error) : 0;
}

} // namespace

void watch_x_window_errors(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) {
        return;
    }
    auto& windows = watched();
    if (!windows.next) {
        // GDK's handler stays the one that decides on every other error.
        windows.next = XSetErrorHandler(&on_x_error);
    }
    windows.ours.insert(GDK_WINDOW_XID(window));
}

void unwatch_x_window_errors(GdkWindow* window) {
    if (window && GDK_IS_X11_WINDOW(window)) {
        watched().ours.erase(GDK_WINDOW_XID(window));
    }
}

void x_window_destroyed_from_outside(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window)) {
        return;
    }
    auto& windows = watched();
    const XID id = GDK_WINDOW_XID(window);
    windows.ours.erase(id);
    windows.gone.insert(id);
    Display* display = GDK_WINDOW_XDISPLAY(window);
    windows.drop_before = NextRequest(display);
    // The errors of the requests in flight come here now, not later into an error trap of GDK's,
    // which would take them for the program's own and end it.
    XSync(display, False);
}

} // namespace merrowtalk::shell::gtk
