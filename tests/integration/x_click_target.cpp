// A desktop for the mascot to stand on: one window over the whole screen, beneath every other
// (a desktop-type window, which window managers keep at the bottom and leave unframed), painted
// in a checker pattern so that screenshots show what the mascot covers. It reports every press
// of a mouse button that reaches it.
//
// Output lines (standard output, flushed one by one):
//   TARGET ready                 the window is on screen
//   TARGET press <x> <y>         a button was pressed on it, at root coordinates
// It runs until it is killed or the X server goes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x_click_target: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const auto width = static_cast<unsigned>(DisplayWidth(display, screen));
    const auto height = static_cast<unsigned>(DisplayHeight(display, screen));
    const Window root = RootWindow(display, screen);

    // An 8 by 8 checker of two browns as the window's background.
    Pixmap tile =
        XCreatePixmap(display, root, 16, 16, static_cast<unsigned>(DefaultDepth(display, screen)));
    GC gc = XCreateGC(display, tile, 0, nullptr);
    XSetForeground(display, gc, 0xa08060);
    XFillRectangle(display, tile, gc, 0, 0, 16, 16);
    XSetForeground(display, gc, 0x806040);
    XFillRectangle(display, tile, gc, 0, 0, 8, 8);
    XFillRectangle(display, tile, gc, 8, 8, 8, 8);
    XFreeGC(display, gc);

    XSetWindowAttributes attributes{};
    attributes.background_pixmap = tile;
    attributes.event_mask = ButtonPressMask | ExposureMask | StructureNotifyMask;
    const Window window =
        XCreateWindow(display, root, 0, 0, width, height, 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
    XStoreName(display, window, "click-target");
    const Atom type = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom desktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    XChangeProperty(display, window, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&desktop), 1);
    XMapWindow(display, window);

    bool ready = false;
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == Expose && !ready) {
            ready = true;
            std::printf("TARGET ready\n");
            std::fflush(stdout);
        } else if (event.type == ButtonPress) {
            std::printf("TARGET press %d %d\n", event.xbutton.x_root, event.xbutton.y_root);
            std::fflush(stdout);
        }
    }
}
