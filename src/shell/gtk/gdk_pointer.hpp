#pragma once

#include <gtk/gtk.h>
#include <optional>

namespace merrowtalk::shell::gtk {

// The pointer of the display's default seat; null when there is none.
GdkDevice* default_pointer(GdkDisplay* display);

// Where the pointer is on the screen, in logical pixels, and whether its left button is down.
struct PointerState {
    int x = 0;
    int y = 0;
    bool left_button = false;
};

// Read from the X server in one query; none without a pointer.
std::optional<PointerState> pointer_state(GdkDisplay* display);

} // namespace merrowtalk::shell::gtk
