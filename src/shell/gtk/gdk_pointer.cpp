/*
 * Reads the pointer of a display's default seat: the device is looked up first, and a missing
 * display, seat or device ends the query without an answer.
 */
#include "shell/gtk/gdk_pointer.hpp"

namespace merrowtalk::shell::gtk {

GdkDevice* default_pointer(GdkDisplay* display) {
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

std::optional<PointerState> pointer_state(GdkDisplay* display) {
    GdkDevice* pointer = default_pointer(display);
    if (!pointer) {
        return std::nullopt;
    }
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    PointerState state;
    GdkModifierType mask{};
    // Asked of the root window, so the position counts from the screen's origin.
    gdk_window_get_device_position(root, pointer, &state.x, &state.y, &mask);
    state.left_button = (mask & GDK_BUTTON1_MASK) != 0;
    return state;
}

} // namespace merrowtalk::shell::gtk
