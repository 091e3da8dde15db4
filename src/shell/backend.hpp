#pragma once

#include "shell/desktop_session.hpp"
#include "shell/geometry.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::shell {

// What a backend tells the shell about a window. The shell core owns the handler lists; the
// backend only reports.
struct NativeWindowCallbacks {
    std::function<void(const WindowEvent&)> on_event;
    // A page's command call: the command, the raw request body, the calling frame's origin as the
    // engine reports it, and a completion that the backend delivers to the page (ok = resolve with
    // the JSON text, otherwise reject with the error text). Main thread only.
    std::function<void(std::string command, std::string body, std::string origin,
                       std::function<void(bool ok, std::string text)> respond)>
        on_ipc;
    // Whether a frame of the web view may load `url`.
    std::function<bool(const std::string& url, bool main_frame)> allow_navigation;
    // A page asked for a new window; the backend never opens one itself.
    std::function<void(const std::string& url)> on_new_window;
    // The user activated a link (reported before `allow_navigation` or `on_new_window` for the
    // same request). True when the shell took the link over: the backend then cancels the
    // navigation or new-window request and reports nothing further for it.
    std::function<bool(const LinkActivation& link)> on_link_activated;
};

// One window of a backend. Every `*_impl` method is called on the main thread only; whether the
// window is gone is asked from any thread.
class NativeWindow {
public:
    explicit NativeWindow(std::string label) : label_(std::move(label)) {}
    virtual ~NativeWindow() = default;
    NativeWindow(const NativeWindow&) = delete;
    NativeWindow& operator=(const NativeWindow&) = delete;

    const std::string& label() const { return label_; }
    bool destroyed() const { return destroyed_.load(std::memory_order_acquire); }
    void mark_destroyed() { destroyed_.store(true, std::memory_order_release); }

    virtual Status show_impl() = 0;
    virtual Status hide_impl() = 0;
    virtual Status close_impl() = 0;
    virtual Status focus_impl() = 0;
    virtual Status unminimize_impl() = 0;
    virtual Status reload_impl() = 0;
    virtual Status start_dragging_impl() = 0;
    virtual Status finish_dragging_impl() = 0;
    virtual Status set_ignore_cursor_events_impl(bool ignore) = 0;
    virtual Status set_shape_impl(WindowShape shape) = 0;
    virtual Status set_size_impl(LogicalSize size) = 0;
    virtual Status set_position_impl(PhysicalPosition position) = 0;
    virtual Status set_title_impl(const std::string& title) = 0;
    virtual Status minimize_impl() = 0;
    virtual Status maximize_impl() = 0;
    virtual Status unmaximize_impl() = 0;
    virtual Status set_fullscreen_impl(bool fullscreen) = 0;
    virtual Status set_decorations_impl(bool decorations) = 0;
    virtual Result<bool> is_visible_impl() = 0;
    virtual Result<bool> is_minimized_impl() = 0;
    virtual Result<bool> is_maximized_impl() = 0;
    virtual Result<bool> is_fullscreen_impl() = 0;
    virtual Result<bool> is_decorated_impl() = 0;
    virtual Result<std::string> title_impl() = 0;
    virtual Result<std::string> url_impl() = 0;
    virtual Result<PhysicalPosition> inner_position_impl() = 0;
    virtual Result<PhysicalPosition> outer_position_impl() = 0;
    virtual Result<PhysicalSize> inner_size_impl() = 0;
    virtual Result<PhysicalSize> outer_size_impl() = 0;
    virtual Result<double> scale_factor_impl() = 0;
    virtual Result<Monitor> current_monitor_impl() = 0;
    // Hands an event to the page's listeners: `payload_json` goes in as data.
    virtual Status deliver_event_impl(const std::string& event,
                                      const std::string& payload_json) = 0;

private:
    std::string label_;
    std::atomic<bool> destroyed_{false};
};

// A tray icon with a menu of plain items. Every method is called on the main thread only.
struct TrayMenuItem {
    std::string id;
    std::string text;
};

struct TrayIconEvent {
    enum class Kind { click, double_click, enter, move, leave };
    enum class Button { left, right, middle };
    enum class State { up, down };
    Kind kind = Kind::click;
    Button button = Button::left;
    State state = State::up;
};

struct TrayAttributes {
    std::string id;
    std::string tooltip;
    // The icon as RGBA rows, top to bottom.
    std::uint32_t icon_width = 0;
    std::uint32_t icon_height = 0;
    std::vector<std::uint8_t> icon_rgba;
    std::vector<TrayMenuItem> items;
    std::function<void(const std::string& item_id)> on_menu_item;
    // Events of the icon itself, as far as the desktop's tray host reports them.
    std::function<void(const TrayIconEvent&)> on_icon_event;
};

class NativeTray {
public:
    virtual ~NativeTray() = default;
    virtual Status set_item_text_impl(const std::string& item_id, const std::string& text) = 0;
};

// A desktop notification as the notification server gets it: plain texts, or markup that the
// caller has already escaped for a server that reads it.
struct NotificationContent {
    std::string app_name;
    // The desktop entry's name without ".desktop", so the desktop shows the notification as ours.
    std::string desktop_entry;
    std::string summary;
    std::string body;
};

using NotificationCapabilitiesDone = std::function<void(Result<std::vector<std::string>>)>;
using NotificationDone = std::function<void(Status)>;

// An image for the desktop: RGBA rows, top to bottom.
struct RgbaIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Whether this process is the program's one instance on the desktop session.
enum class InstanceRole {
    // The only one (or the only one it can know of: uniqueness never stops a start).
    primary,
    // Another process is the instance; it has been asked to come forward.
    secondary,
};

// Reads the pointer's buttons from a thread other than the main thread: it shares nothing with the
// event loop (on X11 it holds a display connection of its own), so the asking thread never waits
// for the loop. Used by one thread at a time.
class PointerProbe {
public:
    virtual ~PointerProbe() = default;
    virtual Result<bool> left_button_down() = 0;
};

// The platform under the shell: the event loop, windows, monitors, the tray, notifications.
class Backend {
public:
    virtual ~Backend() = default;

    // Called once on the thread that becomes the main thread, before anything else.
    virtual Status init() = 0;
    // Claims `app_id` for this process on the desktop session. While it holds it, a later start
    // of the program that asks for it makes `on_second_start` run on the main thread. Answers
    // `secondary` when another process holds it: that one has been asked, and this one should end
    // without starting anything.
    virtual InstanceRole claim_instance(const std::string& app_id,
                                        std::function<void()> on_second_start) = 0;
    // The session asks the program to end (SIGTERM, SIGINT, SIGHUP): from now on each request
    // becomes a call of `handler` on the main thread while the loop runs.
    virtual void on_termination_request(std::function<void()> handler) = 0;
    // The icon of every window made from now on that has none of its own.
    virtual void set_default_window_icon(const RgbaIcon& icon) = 0;
    // Runs the event loop: calls `on_ready` once it turns, returns the code given to quit().
    virtual int run(std::function<void()> on_ready) = 0;
    // Ends the loop with an exit code. Main thread only.
    virtual void quit(int code) = 0;
    // Queues a job for the main thread; false when the loop is gone. Callable from any thread.
    // Once the loop has ended no job runs: those still queued are dropped unrun (a caller waiting
    // for one gets its fallback) and later ones are refused.
    virtual bool post(std::function<void()> job) = 0;
    // Does the same for an application that shuts down without its loop ending (one that never
    // ran). Idempotent.
    virtual void discard_pending() = 0;
    virtual bool on_main_thread() const = 0;

    virtual Result<std::shared_ptr<NativeWindow>>
    create_window(const WindowAttributes& attributes, NativeWindowCallbacks callbacks) = 0;
    virtual std::vector<Monitor> monitors() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
    virtual Result<PhysicalPosition> cursor_position() = 0;
    virtual Result<bool> left_button_down() = 0;
    // A probe for another thread; none when the platform cannot give one.
    virtual std::unique_ptr<PointerProbe> open_pointer_probe() = 0;

    virtual Result<std::unique_ptr<NativeTray>> create_tray(const TrayAttributes& attributes) = 0;

    // Starts watching the desktop session's lock, sleep and do-not-disturb sources. A source this
    // desktop lacks is reported absent; an error only when no source at all can be watched.
    virtual Result<std::unique_ptr<DesktopSessionWatch>>
    watch_desktop_session(DesktopSessionEvents events) = 0;

    // Hands a URL to the desktop's default handler for its scheme.
    virtual Status open_uri(const std::string& uri) = 0;

    // The desktop's notification server, asked without waiting for it: both are called on the
    // main thread and answer through `done`, later, on the main thread, exactly once and at the
    // latest when `timeout` has passed (with an error then). Only the loop's end drops an answer.
    //
    // The server's capabilities ("body-markup", ...), or an error when no server answers.
    virtual void notification_capabilities(std::chrono::milliseconds timeout,
                                           NotificationCapabilitiesDone done) = 0;
    // Shows one notification.
    virtual void show_notification(const NotificationContent& content,
                                   std::chrono::milliseconds timeout, NotificationDone done) = 0;
};

} // namespace merrowtalk::shell
