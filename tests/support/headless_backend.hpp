#pragma once

#include "shell/app.hpp"
#include "shell/backend.hpp"
#include "shell/main_thread_queue.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace merrowtalk::testing {

// A window as a record: what the shell asked of it, and a way to play the page's part.
class HeadlessWindow final : public shell::NativeWindow {
public:
    HeadlessWindow(const shell::WindowAttributes& attributes,
                   shell::NativeWindowCallbacks callbacks);

    shell::WindowAttributes attributes;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool ignore_cursor_events = false;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    // The shapes handed to the window, in order.
    std::vector<shell::WindowShape> shapes;
    int drag_starts = 0;
    int reloads = 0;
    std::string url;
    std::string title;
    shell::PhysicalPosition position{100, 100};
    shell::PhysicalSize size{800, 600};
    double scale = 1.0;
    // Events delivered to the page: name and payload JSON text.
    std::vector<std::pair<std::string, std::string>> delivered;
    // When set, every operation fails with this text.
    std::string fail_with;

    // The page calls `command`; answers (ok, text) once the shell responds (pumping the loop).
    std::pair<bool, std::string> call(const std::string& command, const std::string& body,
                                      const std::string& origin = "http://localhost:44548");
    // The page calls `command` and goes on: the answer lands in the slot once the shell responds
    // (while the test pumps the loop).
    using AnswerSlot = std::shared_ptr<std::optional<std::pair<bool, std::string>>>;
    AnswerSlot call_async(const std::string& command, const std::string& body,
                          const std::string& origin = "http://localhost:44548");
    // The user or the system does something to the window.
    void raise(const shell::WindowEvent& event);
    // The user clicks the close button: answers whether the window closed.
    bool user_close();
    bool may_navigate(const std::string& target, bool main_frame = true);
    void page_opens_window(const std::string& target);
    // The user activates a link as the engine would report it. Answers whether the page went on:
    // its navigation (or new-window request) proceeds unless the shell took the link over.
    bool user_activates_link(const shell::LinkActivation& link);

    Status show_impl() override;
    Status hide_impl() override;
    Status close_impl() override;
    Status focus_impl() override;
    Status unminimize_impl() override;
    Status reload_impl() override;
    Status start_dragging_impl() override;
    Status finish_dragging_impl() override;
    Status set_ignore_cursor_events_impl(bool ignore) override;
    Status set_shape_impl(shell::WindowShape shape) override;
    Status set_size_impl(shell::LogicalSize size) override;
    Status set_position_impl(shell::PhysicalPosition position) override;
    Status set_title_impl(const std::string& title) override;
    Status minimize_impl() override;
    Status maximize_impl() override;
    Status unmaximize_impl() override;
    Status set_fullscreen_impl(bool fullscreen) override;
    Status set_decorations_impl(bool decorations) override;
    Result<bool> is_visible_impl() override;
    Result<bool> is_minimized_impl() override;
    Result<bool> is_maximized_impl() override;
    Result<bool> is_fullscreen_impl() override;
    Result<bool> is_decorated_impl() override;
    Result<std::string> title_impl() override;
    Result<std::string> url_impl() override;
    Result<shell::PhysicalPosition> inner_position_impl() override;
    Result<shell::PhysicalPosition> outer_position_impl() override;
    Result<shell::PhysicalSize> inner_size_impl() override;
    Result<shell::PhysicalSize> outer_size_impl() override;
    Result<double> scale_factor_impl() override;
    Result<shell::Monitor> current_monitor_impl() override;
    Status deliver_event_impl(const std::string& event, const std::string& payload_json) override;

    class HeadlessBackend* backend = nullptr;

private:
    Status check() const;
    shell::NativeWindowCallbacks callbacks_;
};

class HeadlessTray final : public shell::NativeTray {
public:
    explicit HeadlessTray(shell::TrayAttributes a) : attributes(std::move(a)) {}
    Status set_item_text_impl(const std::string& item_id, const std::string& text) override;
    std::string text_of(const std::string& item_id) const;

    shell::TrayAttributes attributes;
    int caption_changes = 0;
};

// The desktop session as a test plays it: the events the program's watch listens to, passed on
// only while the watch exists.
class HeadlessDesktopSession {
public:
    // When set, starting a watch fails with this text.
    std::string fail_with;
    int watches = 0;
    int unwatches = 0;

    bool watched() const { return events_.has_value(); }
    void reading(shell::DesktopSource source, shell::SourceState state, std::string detail = "");
    void lock();
    void unlock();
    void sleep(bool going);

    Result<std::unique_ptr<shell::DesktopSessionWatch>> watch(shell::DesktopSessionEvents events);

private:
    std::optional<shell::DesktopSessionEvents> events_;
};

// The platform for unit tests: a main-thread loop the test pumps, windows as records, fake
// monitors and cursor.
class HeadlessBackend final : public shell::Backend {
public:
    HeadlessBackend();

    Status init() override;
    shell::InstanceRole claim_instance(const std::string& app_id,
                                       std::function<void()> on_second_start) override;
    void on_termination_request(std::function<void()> handler) override;
    void set_default_window_icon(const shell::RgbaIcon& icon) override;
    int run(std::function<void()> on_ready) override;
    void quit(int code) override;
    bool post(std::function<void()> job) override;
    void discard_pending() override;
    bool on_main_thread() const override;
    Result<std::shared_ptr<shell::NativeWindow>>
    create_window(const shell::WindowAttributes& attributes,
                  shell::NativeWindowCallbacks callbacks) override;
    std::vector<shell::Monitor> monitors() override { return monitor_list; }
    std::optional<shell::Monitor> primary_monitor() override;
    Result<shell::PhysicalPosition> cursor_position() override;
    Result<bool> left_button_down() override;
    std::unique_ptr<shell::PointerProbe> open_pointer_probe() override;
    Result<std::unique_ptr<shell::NativeTray>>
    create_tray(const shell::TrayAttributes& attributes) override;

    Status open_uri(const std::string& uri) override;
    Result<std::unique_ptr<shell::DesktopSessionWatch>>
    watch_desktop_session(shell::DesktopSessionEvents events) override {
        return desktop_session.watch(std::move(events));
    }

    void notification_capabilities(std::chrono::milliseconds timeout,
                                   shell::NotificationCapabilitiesDone done) override;
    void show_notification(const shell::NotificationContent& content,
                           std::chrono::milliseconds timeout,
                           shell::NotificationDone done) override;
    // Notifications the server took so far.
    std::vector<shell::NotificationContent> notifications() const;
    // Notifications the server holds unanswered (`notify_hangs`).
    std::size_t held_notifications() const;
    // Answers the oldest notification that the server holds with `status` (at the next pump), as
    // a server that answers late, or fails, would; false when it holds none.
    bool answer_held_notification(Status status);

    // Runs queued main-thread jobs until none is left; answers how many ran.
    int pump();
    // The session asks the program to end, as a signal would.
    void request_termination();
    // A later start of the program asks this instance to come forward.
    void start_again();
    // How many main-thread jobs wait.
    std::size_t pending() const { return jobs_.size(); }

    std::shared_ptr<HeadlessWindow> window(const std::string& label) const;

    std::vector<shell::Monitor> monitor_list;
    std::optional<shell::PhysicalPosition> cursor;
    // The left button as the main thread and the probes read it: one of the three values below.
    std::shared_ptr<std::atomic<int>> left_button = std::make_shared<std::atomic<int>>(0);
    static constexpr int button_up = 0;
    static constexpr int button_down = 1;
    static constexpr int button_unreadable = 2;
    std::string fail_create_window;
    std::string fail_create_tray;
    HeadlessTray* tray = nullptr;
    std::vector<std::string> created_labels;
    std::vector<std::string> opened_uris;
    std::string fail_open_uri;
    HeadlessDesktopSession desktop_session;

    // The notification server's capabilities; none means no server answers. Set before use.
    std::optional<std::vector<std::string>> notification_server = std::vector<std::string>{"body"};
    // The server answers its capabilities but never a notification: each call is answered with
    // the time-out's error at the first pump after its time-out.
    bool notify_hangs = false;
    // Calls to the notification server so far.
    int notification_calls = 0;
    // The time each notification was given, in the order they came.
    std::vector<std::chrono::milliseconds> notification_timeouts;
    // Another instance holds the application id: claims answer `secondary`.
    bool another_instance = false;
    std::vector<std::string> claimed_ids;
    std::optional<shell::RgbaIcon> default_icon;

private:
    std::thread::id main_thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool quit_ = false;
    bool woken_ = false;
    int exit_code_ = 0;
    shell::MainThreadQueue jobs_;
    std::map<std::string, std::weak_ptr<HeadlessWindow>> windows_;
    std::vector<shell::NotificationContent> notifications_;
    struct HeldNotification {
        std::chrono::steady_clock::time_point expires;
        shell::NotificationDone done;
    };
    std::vector<HeldNotification> held_;
    std::function<void()> on_termination_;
    std::function<void()> on_second_start_;
};

} // namespace merrowtalk::testing
