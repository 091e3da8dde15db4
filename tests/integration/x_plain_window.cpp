// An ordinary application window for the window manager to place others around. Usage:
// x_plain_window TITLE WIDTH HEIGHT. Prints "PLAIN ready" once it is on screen and runs until it
// is killed or the X server goes.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: x_plain_window TITLE WIDTH HEIGHT\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x_plain_window: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = WhitePixel(display, screen);
    attributes.event_mask = ExposureMask;
    const Window window = XCreateWindow(
        display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(std::atoi(argv[2])),
        static_cast<unsigned>(std::atoi(argv[3])), 0, CopyFromParent, InputOutput, CopyFromParent,
        CWBackPixel | CWEventMask, &attributes);
    XStoreName(display, window, argv[1]);
    XMapWindow(display, window);
    bool ready = false;
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && !ready) {
            ready = true;
            std::printf("PLAIN ready\n");
            std::fflush(stdout);
        }
    }
}
