// Finding top-level windows by title, as the small X tools of the tests do.
#pragma once

#include <X11/Xlib.h>
#include <string>
#include <vector>

namespace merrowtalk::testing {

inline std::string title_of(Display* display, Window window) {
    Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format,
                           &count, &after, &data) == Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

// The windows below `parent` titled `wanted`, outermost first; below a match nothing is searched.
inline void find_titled(Display* display, Window parent, const std::string& wanted,
                        std::vector<Window>& found) {
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, parent, &root_return, &parent_return, &children, &count)) {
        return;
    }
    for (unsigned int i = 0; i < count; ++i) {
        if (title_of(display, children[i]) == wanted) {
            found.push_back(children[i]);
        } else {
            find_titled(display, children[i], wanted, found);
        }
    }
    if (children) {
        XFree(children);
    }
}

} // namespace merrowtalk::testing
