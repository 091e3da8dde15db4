/*
 * Asks the X server whether the left mouse button is down, over a connection that the probe owns
 * until its destructor closes it. The factory connects, finds the root window of the chosen screen
 * and hands both to the probe; each question then blocks its caller for one round trip.
 */
#include "shell/gtk/xcb_pointer_probe.hpp"

#include <cstdlib>
#include <memory>
#include <xcb/xcb.h>

namespace merrowtalk::shell::gtk {
namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

class XcbPointerProbe final : public PointerProbe {
public:
    XcbPointerProbe(xcb_connection_t* connection, xcb_window_t root)
        : connection_(connection), root_(root) {}
    ~XcbPointerProbe() override { xcb_disconnect(connection_); }
    XcbPointerProbe(const XcbPointerProbe&) = delete;
    XcbPointerProbe& operator=(const XcbPointerProbe&) = delete;

    Result<bool> left_button_down() override {
        if (xcb_connection_has_error(connection_) != 0) {
            return make_error("the connection to the X display is broken");
        }
        xcb_generic_error_t* raw_error = nullptr;
        std::unique_ptr<xcb_query_pointer_reply_t, FreeDeleter> reply(xcb_query_pointer_reply(
            connection_, xcb_query_pointer(connection_, root_), &raw_error));
        // xcb allocates the reply and the error with malloc and leaves both to the caller, so each
        // gets an owner before the first return.
        std::unique_ptr<xcb_generic_error_t, FreeDeleter> error(raw_error);
        if (!reply) {
            return make_error("the X display did not report the pointer");
        }
        return (reply->mask & XCB_BUTTON_MASK_1) != 0;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
};

} // namespace

std::unique_ptr<PointerProbe> open_xcb_pointer_probe(const std::string& display_name) {
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(display_name.c_str(), &screen_number);
    // xcb_connect answers an object even when it fails, and that object must still be
    // disconnected.
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    // The screen list can only be walked: for display ":0.1" the number is 1, so one step is
    // taken.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        xcb_disconnect(connection);
        return nullptr;
    }
    return std::make_unique<XcbPointerProbe>(connection, screens.data->root);
}

} // namespace merrowtalk::shell::gtk
