// Asks a top-level window, found by its title, to close, as a window manager's close button does
// (WM_DELETE_WINDOW); with --destroy, destroys it from outside instead, as another client may
// (XDestroyWindow). Usage: x_close_window [--destroy] TITLE. Exit code 0 when it was done.
#include "x_titles.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    const bool destroy = argc == 3 && std::strcmp(argv[1], "--destroy") == 0;
    if (argc != 2 && !destroy) {
        std::fprintf(stderr, "usage: x_close_window [--destroy] TITLE\n");
        return 2;
    }
    const char* title = argv[argc - 1];
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    std::vector<Window> found;
    merrowtalk::testing::find_titled(display, DefaultRootWindow(display), title, found);
    if (found.empty()) {
        std::fprintf(stderr, "no window titled %s\n", title);
        XCloseDisplay(display);
        return 1;
    }
    const Window window = found.front();
    if (destroy) {
        XDestroyWindow(display, window);
        XSync(display, False);
        XCloseDisplay(display);
        return 0;
    }
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
    XCloseDisplay(display);
    return 0;
}
