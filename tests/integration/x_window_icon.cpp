// Tells whether the top-level windows with a given title carry an icon (_NET_WM_ICON), as a
// taskbar or a window switcher would read it. Usage: x_window_icon TITLE. Prints one line
// "ICON <width> <height>" (the first image) or "NO ICON" per window found; the exit code is 0
// when at least one window was found and every one found has an icon.
#include "x_titles.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using merrowtalk::testing::find_titled;

// The size of the first image of the window's icon list, or none.
bool first_icon(Display* display, Window window, unsigned long& width, unsigned long& height) {
    Atom net_wm_icon = XInternAtom(display, "_NET_WM_ICON", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, net_wm_icon, 0, 2, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) != Success ||
        !data) {
        return false;
    }
    bool ok = format == 32 && count == 2;
    if (ok) {
        // Format 32 properties come back as longs.
        const auto* values = reinterpret_cast<const unsigned long*>(data);
        width = values[0];
        height = values[1];
        ok = width > 0 && height > 0 && after >= width * height * 4;
    }
    XFree(data);
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: x_window_icon TITLE\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    std::vector<Window> windows;
    find_titled(display, DefaultRootWindow(display), argv[1], windows);
    bool all = !windows.empty();
    for (Window window : windows) {
        unsigned long width = 0, height = 0;
        if (first_icon(display, window, width, height)) {
            std::printf("ICON %lu %lu\n", width, height);
        } else {
            std::printf("NO ICON\n");
            all = false;
        }
    }
    if (windows.empty()) {
        std::printf("NO WINDOW\n");
    }
    XCloseDisplay(display);
    return all ? 0 : 1;
}
