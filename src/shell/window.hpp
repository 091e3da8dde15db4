#pragma once

#include "shell/geometry.hpp"
#include "support/result.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::shell {

class NativeWindow;
class AppCore;

enum class WindowEventKind {
    close_requested,
    resized,
    moved,
    focused,
    scale_factor_changed,
    destroyed
};

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::resized;
    PhysicalSize size;         // resized
    PhysicalPosition position; // moved
    bool focused = false;      // focused
    double scale_factor = 1.0; // scale_factor_changed

    // Only meaningful for close_requested: keeps the window open.
    void prevent_close() const { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    mutable bool close_prevented_ = false;
};

using WindowEventHandler = std::function<void(const WindowEvent&)>;
// Answers whether the web view may navigate to the URL.
using NavigationFilter = std::function<bool(const std::string& url)>;
// Called when a page asks for a new window; the shell never opens one itself.
using NewWindowHandler = std::function<void(const std::string& url)>;

// A link the user activated in a page, as the engine reports it before following it: either a
// navigation of the page itself or, for a link whose target is "_blank", a new-window request.
struct LinkActivation {
    std::string url;
    int button = 0; // 1 is the primary button; 0 when no mouse button started it
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool meta = false;
    bool target_blank = false;
};

// Where a window takes the mouse, and what of it must show on a desktop that cannot blend a
// transparent window into what lies below (no compositor running).
struct WindowShape {
    // No value: the whole window takes mouse input. An empty list: none of it does.
    std::optional<std::vector<PhysicalRect>> input;
    // Without a compositor the window is cut to these rectangles; with one it is left whole.
    std::vector<PhysicalRect> visible;

    bool operator==(const WindowShape&) const = default;
};

struct WindowAttributes {
    std::string label;
    std::string url;
    // A document of the program's own, shown in place of loading `url` (which stays empty). It
    // comes from no origin, so its page reaches no command.
    std::optional<std::string> local_html;
    std::string title;
    bool visible = true;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalPosition> position;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool focus_on_show = true;
    bool resizable = true;
    // A window that sits on the desktop above everything else, kept out of the window manager's
    // hands: never framed, never on the taskbar, not focused when shown, only when clicked.
    bool desktop_overlay = false;
    // The label of a window whose page this window's page joins in one engine process, where the
    // platform can share it: both pages must be of one site. The window stays a window of its
    // own (no owner, its own navigation filter); a crash of the shared process reloads both.
    std::optional<std::string> share_process_with;
    NavigationFilter navigation_filter;
    NewWindowHandler new_window_handler;
    WindowEventHandler event_handler;
};

// A handle to a window by label. Cheap to copy. Calls made on the main thread run at once;
// from another thread, queries wait for the event loop and changes are queued.
class Window {
public:
    const std::string& label() const;

    Status show() const;
    Status hide() const;
    Status close() const;
    Status focus() const;
    Status unminimize() const;
    Status reload() const;
    Status start_dragging() const;
    // Ends a drag whose button is already up where the pointer let go, though the release has
    // not been handled yet; a drag still held goes on.
    Status finish_dragging() const;
    Status set_ignore_cursor_events(bool ignore) const;
    Status set_shape(const WindowShape& shape) const;
    Status set_size(LogicalSize size) const;
    Status set_position(PhysicalPosition position) const;
    Status set_title(const std::string& title) const;
    Status minimize() const;
    Status maximize() const;
    Status unmaximize() const;
    Status set_fullscreen(bool fullscreen) const;
    Status set_decorations(bool decorations) const;

    Result<bool> is_visible() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;
    Result<bool> is_decorated() const;
    Result<std::string> title() const;
    Result<std::string> url() const;
    Result<PhysicalPosition> inner_position() const;
    Result<PhysicalPosition> outer_position() const;
    Result<PhysicalSize> inner_size() const;
    Result<PhysicalSize> outer_size() const;
    Result<double> scale_factor() const;
    Result<Monitor> current_monitor() const;

    // Adds a handler; every handler sees every event of this window.
    void on_window_event(WindowEventHandler handler) const;

    bool operator==(const Window& other) const { return native_ == other.native_; }

    // For the shell and its backends.
    Window(std::shared_ptr<AppCore> app, std::shared_ptr<NativeWindow> native);
    const std::shared_ptr<NativeWindow>& native() const { return native_; }

private:
    std::shared_ptr<AppCore> app_;
    std::shared_ptr<NativeWindow> native_;
};

} // namespace merrowtalk::shell
