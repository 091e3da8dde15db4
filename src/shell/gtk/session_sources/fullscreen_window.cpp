/*
 * Follows the X root window's active-window property and, on the window it names, the state
 * property, and reports to the sink whether that state includes full-screen. A GDK event filter
 * receives the property changes: one on the root picks the window again, one on the active window
 * only reads its state again. Both paths end in refresh_fullscreen, which sends the reading.
 * Windows can vanish at any moment, so requests on them run inside X error traps.
 */
#include "shell/gtk/glib_callbacks.hpp"
#include "shell/gtk/session_sources/session_source.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <optional>
#include <vector>

// Xlib's own name for its status codes would hide the program's Status.
#undef Status

namespace merrowtalk::shell::gtk {
namespace {

// Whether the window active on the X screen (EWMH's _NET_ACTIVE_WINDOW) is full-screen.
class FullscreenWindowSource final : public SessionSource {
public:
    static constexpr const char* where = "full-screen watch";

    FullscreenWindowSource(SessionSink& sink, GdkDisplay* display)
        : sink_(sink), display_(display), xdisplay_(GDK_DISPLAY_XDISPLAY(display)),
          root_(gdk_x11_get_default_root_xwindow()),
          active_atom_(gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW")),
          state_atom_(gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE")),
          fullscreen_atom_(
              gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_STATE_FULLSCREEN")) {
        GdkWindow* root = gdk_get_default_root_window();
        // Setting events replaces the whole mask, so the bits already chosen for the root are read
        // and kept.
        gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) |
                                                              GDK_PROPERTY_CHANGE_MASK));
        // A filter on the null window sees the events of every window, including those of other
        // clients, for which GDK may have no GdkWindow.
        gdk_window_add_filter(nullptr, &FullscreenWindowSource::on_x_event, this);
    }
    ~FullscreenWindowSource() override {
        // Removal matches both the function and the data pointer, so the pair must be the one
        // given when the filter was added.
        gdk_window_remove_filter(nullptr, &FullscreenWindowSource::on_x_event, this);
        forget_active_window();
    }
    FullscreenWindowSource(const FullscreenWindowSource&) = delete;
    FullscreenWindowSource& operator=(const FullscreenWindowSource&) = delete;

    void first_readings() override { refresh_active_window(); }

private:
    static GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<FullscreenWindowSource*>(data);
        const auto* event = static_cast<const XEvent*>(native);
        if (event->type != PropertyNotify) {
            return GDK_FILTER_CONTINUE;
        }
        guarded(where, [&] {
            if (event->xproperty.window == self->root_ &&
                event->xproperty.atom == self->active_atom_) {
                self->refresh_active_window();
            } else if (self->active_ != 0 && event->xproperty.window == self->active_ &&
                       event->xproperty.atom == self->state_atom_) {
                self->refresh_fullscreen();
            }
        });
        // The event is passed on in every case, since GDK and other filters may need it too.
        return GDK_FILTER_CONTINUE;
    }

    // The atoms of a 32-bit property, or none when it cannot be read (the window went).
    std::optional<std::vector<unsigned long>> read_property(::Window window, Atom property,
                                                            Atom type) const {
        // By default GDK ends the program on an X error, and a window that has just closed gives
        // BadWindow; the trap turns that into an empty optional.
        gdk_x11_display_error_trap_push(display_);
        Atom actual_type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so at most 64 atoms are read. Xlib returns format 32
        // items as unsigned long, 8 bytes each on 64-bit Linux, hence the cast below.
        const int result = XGetWindowProperty(xdisplay_, window, property, 0, 64, False, type,
                                              &actual_type, &format, &count, &remaining, &data);
        const int trapped = gdk_x11_display_error_trap_pop(display_);
        const std::unique_ptr<unsigned char, decltype(&XFree)> held(data, &XFree);
        std::optional<std::vector<unsigned long>> values;
        if (result == Success && trapped == 0) {
            // A property that is absent or of another type gives an empty list, distinct from no
            // list, which means the read failed.
            values.emplace();
            if (data && actual_type == type && format == 32) {
                const auto* items = reinterpret_cast<const unsigned long*>(data);
                values->assign(items, items + count);
            }
        }
        return values;
    }

    void refresh_active_window() {
        const auto active = read_property(root_, active_atom_, XA_WINDOW);
        // Zero stands for no active window, whether the property is unreadable, empty or holds 0
        // itself.
        const ::Window window = active && !active->empty() ? active->front() : 0;
        if (window != active_) {
            // Must run before active_ changes: going from window A to B, it is A whose event
            // selection has to be withdrawn.
            forget_active_window();
            active_ = window;
            // Property changes of a window of another client are only sent when asked for;
            // the program's own windows are asked for already, and must keep their event mask.
            if (active_ != 0 && !gdk_x11_window_lookup_for_display(display_, active_)) {
                gdk_x11_display_error_trap_push(display_);
                XSelectInput(xdisplay_, active_, PropertyChangeMask);
                gdk_x11_display_error_trap_pop_ignored(display_);
                selected_ = true;
            }
        }
        // Read after the selection above, so that a state change arriving after this read still
        // brings an event.
        refresh_fullscreen();
    }

    void forget_active_window() {
        // Only a selection made here is withdrawn; clearing the mask of one of the program's own
        // windows would stop its events.
        if (active_ != 0 && selected_) {
            gdk_x11_display_error_trap_push(display_);
            XSelectInput(xdisplay_, active_, NoEventMask);
            gdk_x11_display_error_trap_pop_ignored(display_);
        }
        selected_ = false;
        active_ = 0;
    }

    void refresh_fullscreen() {
        bool fullscreen = false;
        if (active_ != 0) {
            // A window whose state cannot be read counts as not full-screen, as does having no
            // active window.
            if (const auto states = read_property(active_, state_atom_, XA_ATOM)) {
                for (const unsigned long atom : *states) {
                    fullscreen = fullscreen || atom == fullscreen_atom_;
                }
            }
        }
        sink_.set(DesktopSource::fullscreen_window, "x", reading_of(fullscreen));
    }

    SessionSink& sink_;
    GdkDisplay* display_;
    Display* xdisplay_;
    ::Window root_;
    Atom active_atom_;
    Atom state_atom_;
    Atom fullscreen_atom_;
    ::Window active_ = 0;
    bool selected_ = false;
};

} // namespace

std::unique_ptr<SessionSource> fullscreen_window_source(SessionSink& sink) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) {
        return absent_source(sink, {{DesktopSource::fullscreen_window, "x", "not an X display"}});
    }
    return std::make_unique<FullscreenWindowSource>(sink, display);
}

} // namespace merrowtalk::shell::gtk
