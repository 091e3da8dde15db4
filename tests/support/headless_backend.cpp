/*
 * Stands in for the desktop in memory: windows, tray, session and notifications are plain records
 * that a test reads and changes. Requests from the shell come in through the overridden methods
 * and update those records; the test plays user, page and system through methods that call the
 * shell's callbacks. Deferred work goes through one job queue, drained either by pump(), step by
 * step, or by run(), which blocks until quit(). The queue's wake function, quit() and the
 * notification list share one mutex, so no job runs while it is held.
 */
#include "support/headless_backend.hpp"

namespace merrowtalk::testing {

// Without a size or position in the attributes the defaults of the fields stay: 800 x 600 at (100,
// 100). Fractions are cut off, so a width of 800.6 becomes 800. A window with local HTML reports
// about:blank, whatever URL came along with it.
HeadlessWindow::HeadlessWindow(const shell::WindowAttributes& a,
                               shell::NativeWindowCallbacks callbacks)
    : shell::NativeWindow(a.label), attributes(a), visible(a.visible), decorated(a.decorations),
      url(a.local_html ? "about:blank" : a.url), title(a.title), callbacks_(std::move(callbacks)) {
    // Created at scale 1: logical and physical pixels agree.
    if (a.inner_size) {
        size = {static_cast<std::uint32_t>(a.inner_size->width),
                static_cast<std::uint32_t>(a.inner_size->height)};
    }
    if (a.position) {
        position = {static_cast<std::int32_t>(a.position->x),
                    static_cast<std::int32_t>(a.position->y)};
    }
}

// Operations call this before they touch the record, so one that fails leaves the window as it
// was.
Status HeadlessWindow::check() const {
    if (!fail_with.empty()) {
        return make_error(fail_with);
    }
    return {};
}

// Plays one request from the page and waits for its answer. Call it on the thread that pumps,
// since it runs the queued jobs itself. The window must have an on_ipc callback and a backend.
std::pair<bool, std::string> HeadlessWindow::call(const std::string& command,
                                                  const std::string& body,
                                                  const std::string& origin) {
    // Shared with the callback, so an answer that comes after the deadline still has a place to
    // land once this call has returned.
    auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    callbacks_.on_ipc(command, body, origin, [answer](bool ok, std::string text) {
        *answer = std::make_pair(ok, std::move(text));
    });
    // Answers from workers may take a while under the sanitizers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // An answer given within on_ipc skips the loop. Otherwise it sleeps only when no job ran, to
    // leave time to worker threads without slowing a busy queue. After 30 seconds the result is
    // (false, "no answer").
    while (!answer->has_value() && std::chrono::steady_clock::now() < deadline) {
        if (backend->pump() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return answer->value_or(std::make_pair(false, std::string("no answer")));
}

// Does not pump, so several requests can be under way at once. The slot is empty until its answer
// comes, and the callback keeps it alive even if the caller drops it.
HeadlessWindow::AnswerSlot HeadlessWindow::call_async(const std::string& command,
                                                      const std::string& body,
                                                      const std::string& origin) {
    auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    callbacks_.on_ipc(command, body, origin, [answer](bool ok, std::string text) {
        *answer = std::make_pair(ok, std::move(text));
    });
    return answer;
}

void HeadlessWindow::raise(const shell::WindowEvent& event) {
    if (callbacks_.on_event) {
        callbacks_.on_event(event);
    }
}

// The handler can refuse through the event object itself, so the same object is asked after
// raise() returns. A refusal leaves the window visible and raises no destroyed event. Otherwise
// the window is hidden first, so a handler of destroyed already finds it so.
bool HeadlessWindow::user_close() {
    shell::WindowEvent request;
    request.kind = shell::WindowEventKind::close_requested;
    raise(request);
    if (request.close_prevented()) {
        return false;
    }
    visible = false;
    shell::WindowEvent destroyed;
    destroyed.kind = shell::WindowEventKind::destroyed;
    raise(destroyed);
    return true;
}

// A window without a navigation callback may go anywhere.
bool HeadlessWindow::may_navigate(const std::string& target, bool main_frame) {
    return !callbacks_.allow_navigation || callbacks_.allow_navigation(target, main_frame);
}

void HeadlessWindow::page_opens_window(const std::string& target) {
    if (callbacks_.on_new_window) {
        callbacks_.on_new_window(target);
    }
}

// The order decides who gets the link: first the shell's link callback, whose true ends the
// matter, then the new-window request, then navigation in place. Only the last changes `url`: a
// link with target_blank answers true while the window stays on its page.
bool HeadlessWindow::user_activates_link(const shell::LinkActivation& link) {
    if (callbacks_.on_link_activated && callbacks_.on_link_activated(link)) {
        return false;
    }
    if (link.target_blank) {
        page_opens_window(link.url);
        return true;
    }
    if (may_navigate(link.url)) {
        url = link.url;
        return true;
    }
    return false;
}

Status HeadlessWindow::show_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    visible = true;
    return {};
}

Status HeadlessWindow::hide_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    visible = false;
    return {};
}

// Takes the same path as the close button, so a handler can keep the window open. The status is a
// success then too; `visible` tells whether it closed.
Status HeadlessWindow::close_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    user_close();
    return {};
}

Status HeadlessWindow::focus_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    focused = true;
    return {};
}

Status HeadlessWindow::unminimize_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    minimized = false;
    return {};
}

Status HeadlessWindow::reload_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    ++reloads;
    return {};
}

Status HeadlessWindow::start_dragging_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    ++drag_starts;
    return {};
}

Status HeadlessWindow::finish_dragging_impl() {
    return check();
}

Status HeadlessWindow::set_ignore_cursor_events_impl(bool ignore) {
    if (Status s = check(); !s) {
        return s;
    }
    ignore_cursor_events = ignore;
    return {};
}

Status HeadlessWindow::set_shape_impl(shell::WindowShape shape) {
    if (Status s = check(); !s) {
        return s;
    }
    shapes.push_back(std::move(shape));
    return {};
}

// Turns logical into physical pixels with the current scale and drops the fraction: 101 x 80 at
// scale 1.25 gives 126 x 100. Changing `scale` later does not resize the window.
Status HeadlessWindow::set_size_impl(shell::LogicalSize s) {
    if (Status st = check(); !st) {
        return st;
    }
    size = {static_cast<std::uint32_t>(s.width * scale),
            static_cast<std::uint32_t>(s.height * scale)};
    return {};
}

// Already in physical pixels, so unlike the size it is stored without the scale.
Status HeadlessWindow::set_position_impl(shell::PhysicalPosition p) {
    if (Status s = check(); !s) {
        return s;
    }
    position = p;
    return {};
}

Status HeadlessWindow::set_title_impl(const std::string& t) {
    if (Status s = check(); !s) {
        return s;
    }
    title = t;
    return {};
}

Status HeadlessWindow::minimize_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    minimized = true;
    return {};
}

Status HeadlessWindow::maximize_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    maximized = true;
    return {};
}

Status HeadlessWindow::unmaximize_impl() {
    if (Status s = check(); !s) {
        return s;
    }
    maximized = false;
    return {};
}

Status HeadlessWindow::set_fullscreen_impl(bool on) {
    if (Status s = check(); !s) {
        return s;
    }
    fullscreen = on;
    return {};
}

Status HeadlessWindow::set_decorations_impl(bool on) {
    if (Status s = check(); !s) {
        return s;
    }
    decorated = on;
    return {};
}

// The queries pass the text of a failed check on in a Result, as a Status carries no value; a test
// can thus tell "not maximized" from "could not be asked".
Result<bool> HeadlessWindow::is_maximized_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return maximized;
}

Result<bool> HeadlessWindow::is_fullscreen_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return fullscreen;
}

Result<bool> HeadlessWindow::is_decorated_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return decorated;
}

Result<std::string> HeadlessWindow::title_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return title;
}

Result<bool> HeadlessWindow::is_visible_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return visible;
}

Result<bool> HeadlessWindow::is_minimized_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return minimized;
}

Result<std::string> HeadlessWindow::url_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return url;
}

Result<shell::PhysicalPosition> HeadlessWindow::inner_position_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return position;
}

// These windows have no frame, so the outer position and size equal the inner ones.
Result<shell::PhysicalPosition> HeadlessWindow::outer_position_impl() {
    return inner_position_impl();
}

Result<shell::PhysicalSize> HeadlessWindow::inner_size_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return size;
}

Result<shell::PhysicalSize> HeadlessWindow::outer_size_impl() {
    return inner_size_impl();
}

Result<double> HeadlessWindow::scale_factor_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    return scale;
}

// Picks the monitor that holds the window's top left corner. Right and bottom edges are exclusive:
// with monitors 1920 wide side by side, x = 1919 is on the first and x = 1920 on the second. A
// corner outside all of them falls back to the primary monitor, and only an empty list is an
// error.
Result<shell::Monitor> HeadlessWindow::current_monitor_impl() {
    if (Status s = check(); !s) {
        return make_error(s.error());
    }
    for (const auto& m : backend->monitor_list) {
        if (position.x >= m.position.x && position.y >= m.position.y &&
            position.x < m.position.x + static_cast<std::int32_t>(m.size.width) &&
            position.y < m.position.y + static_cast<std::int32_t>(m.size.height)) {
            return m;
        }
    }
    if (auto primary = backend->primary_monitor()) {
        return *primary;
    }
    return make_error("no monitor");
}

Status HeadlessWindow::deliver_event_impl(const std::string& event,
                                          const std::string& payload_json) {
    delivered.emplace_back(event, payload_json);
    return {};
}

// Changes the first item with this id and counts the call even when the text is the same. An
// unknown id is an error and counts nothing.
Status HeadlessTray::set_item_text_impl(const std::string& item_id, const std::string& text) {
    for (auto& item : attributes.items) {
        if (item.id == item_id) {
            item.text = text;
            ++caption_changes;
            return {};
        }
    }
    return make_error("no menu item " + item_id);
}

// An unknown id gives an empty text, just like an item whose caption is empty.
std::string HeadlessTray::text_of(const std::string& item_id) const {
    for (const auto& item : attributes.items) {
        if (item.id == item_id) {
            return item.text;
        }
    }
    return {};
}

// The queue gets a function that wakes run(). It uses mutex_ and wake_, which are declared before
// jobs_ and so exist by the time the queue is built.
HeadlessBackend::HeadlessBackend()
    : jobs_([this] {
          std::lock_guard lock(mutex_);
          woken_ = true;
          wake_.notify_all();
      }) {
    shell::Monitor m;
    m.name = "HEADLESS-1";
    m.size = {1920, 1080};
    m.work_area_size = {1920, 1040};
    monitor_list.push_back(m);
}

// The calling thread becomes the main thread. Before this, on_main_thread() answers false on every
// thread, as a default id matches no running one.
Status HeadlessBackend::init() {
    main_thread_ = std::this_thread::get_id();
    return {};
}

// The id is recorded for a refused claim too. Only a primary instance keeps the callback, so
// start_again() does nothing after a secondary claim alone.
shell::InstanceRole HeadlessBackend::claim_instance(const std::string& app_id,
                                                    std::function<void()> on_second_start) {
    claimed_ids.push_back(app_id);
    if (another_instance) {
        return shell::InstanceRole::secondary;
    }
    on_second_start_ = std::move(on_second_start);
    return shell::InstanceRole::primary;
}

void HeadlessBackend::on_termination_request(std::function<void()> handler) {
    on_termination_ = std::move(handler);
}

void HeadlessBackend::set_default_window_icon(const shell::RgbaIcon& icon) {
    default_icon = icon;
}

// Queues a copy of the handler, which therefore runs at the next pump rather than inside this
// call, and can be asked for again.
void HeadlessBackend::request_termination() {
    if (on_termination_) {
        post(on_termination_);
    }
}

void HeadlessBackend::start_again() {
    if (on_second_start_) {
        post(on_second_start_);
    }
}

// Runs on_ready even if quit() came earlier, then one job at a time, looking at quit_ before each,
// so a job that quits is the last to run.
int HeadlessBackend::run(std::function<void()> on_ready) {
    on_ready();
    while (true) {
        {
            std::unique_lock lock(mutex_);
            if (quit_) {
                break;
            }
        }
        // No lock is held here: a job may call quit() or notifications(), which take the same
        // mutex.
        if (jobs_.run_next()) {
            continue;
        }
        std::unique_lock lock(mutex_);
        // woken_ remembers a wake-up that came between the empty queue above and this wait, which
        // would otherwise be lost. One left over from a job already run costs just an extra pass.
        wake_.wait(lock, [this] { return quit_ || woken_; });
        woken_ = false;
    }
    // Like the real loop: what is still queued is answered with its fallback, nothing runs later.
    jobs_.close();
    std::lock_guard lock(mutex_);
    return exit_code_;
}

void HeadlessBackend::quit(int code) {
    std::lock_guard lock(mutex_);
    quit_ = true;
    exit_code_ = code;
    wake_.notify_all();
}

bool HeadlessBackend::post(std::function<void()> job) {
    return jobs_.post(std::move(job));
}

void HeadlessBackend::discard_pending() {
    jobs_.close();
}

bool HeadlessBackend::on_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

// Expired notifications are queued before the queue is drained, so their errors arrive within the
// same pump and count in the result. Jobs that running jobs add are run and counted as well. Held
// notifications time out only here.
int HeadlessBackend::pump() {
    int ran = 0;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->expires <= now) {
            jobs_.post([done = std::move(it->done)] {
                done(make_error("the notification server did not answer in time"));
            });
            it = held_.erase(it);
        } else {
            ++it;
        }
    }
    while (jobs_.run_next()) {
        ++ran;
    }
    return ran;
}

Result<std::shared_ptr<shell::NativeWindow>>
HeadlessBackend::create_window(const shell::WindowAttributes& attributes,
                               shell::NativeWindowCallbacks callbacks) {
    if (!fail_create_window.empty()) {
        return make_error(fail_create_window);
    }
    // The caller owns the window: the map keeps a weak pointer, and a second window with the same
    // label takes the entry over. The window points back to this backend without owning it, so the
    // backend must outlive calls that pump or look up monitors.
    auto window = std::make_shared<HeadlessWindow>(attributes, std::move(callbacks));
    window->backend = this;
    windows_[attributes.label] = window;
    created_labels.push_back(attributes.label);
    return std::shared_ptr<shell::NativeWindow>(window);
}

std::optional<shell::Monitor> HeadlessBackend::primary_monitor() {
    if (monitor_list.empty()) {
        return std::nullopt;
    }
    return monitor_list.front();
}

Result<shell::PhysicalPosition> HeadlessBackend::cursor_position() {
    if (!cursor) {
        return make_error("no pointer");
    }
    return *cursor;
}

namespace {

// Shared by the backend and its probes, so both give the same answer; a value other than up or
// down reads as an error.
Result<bool> read_button(const std::atomic<int>& button) {
    switch (button.load()) {
    case HeadlessBackend::button_up:
        return false;
    case HeadlessBackend::button_down:
        return true;
    default:
        return make_error("the pointer cannot be read");
    }
}

// Owns a share of the button state, not a pointer to the backend, so it can be read from another
// thread while a test changes the button, and even after the backend is gone.
class HeadlessProbe final : public shell::PointerProbe {
public:
    explicit HeadlessProbe(std::shared_ptr<std::atomic<int>> button) : button_(std::move(button)) {}
    Result<bool> left_button_down() override { return read_button(*button_); }

private:
    std::shared_ptr<std::atomic<int>> button_;
};

} // namespace

Result<bool> HeadlessBackend::left_button_down() {
    return read_button(*left_button);
}

std::unique_ptr<shell::PointerProbe> HeadlessBackend::open_pointer_probe() {
    return std::make_unique<HeadlessProbe>(left_button);
}

Result<std::unique_ptr<shell::NativeTray>>
HeadlessBackend::create_tray(const shell::TrayAttributes& attributes) {
    if (!fail_create_tray.empty()) {
        return make_error(fail_create_tray);
    }
    auto made = std::make_unique<HeadlessTray>(attributes);
    // A plain pointer for the test to look through; the caller owns the tray, so it is valid only
    // as long as the caller keeps it.
    tray = made.get();
    return std::unique_ptr<shell::NativeTray>(std::move(made));
}

Status HeadlessBackend::open_uri(const std::string& uri) {
    if (!fail_open_uri.empty()) {
        return make_error(fail_open_uri);
    }
    opened_uris.push_back(uri);
    return {};
}

namespace {

// Ends the watch when destroyed: it counts the end and clears the session's events, after which
// lock(), sleep() and the others reach nobody. It refers to fields of the session, which must
// outlive it.
class HeadlessSessionWatch final : public shell::DesktopSessionWatch {
public:
    HeadlessSessionWatch(int& unwatches, std::optional<shell::DesktopSessionEvents>& events)
        : unwatches_(unwatches), events_(events) {}
    ~HeadlessSessionWatch() override {
        ++unwatches_;
        events_.reset();
    }

private:
    int& unwatches_;
    std::optional<shell::DesktopSessionEvents>& events_;
};

} // namespace

// A failed start is not counted and leaves the present events alone.
Result<std::unique_ptr<shell::DesktopSessionWatch>>
HeadlessDesktopSession::watch(shell::DesktopSessionEvents events) {
    if (!fail_with.empty()) {
        return make_error(fail_with);
    }
    ++watches;
    events_ = std::move(events);
    return std::unique_ptr<shell::DesktopSessionWatch>(
        std::make_unique<HeadlessSessionWatch>(unwatches, events_));
}

void HeadlessDesktopSession::reading(shell::DesktopSource source, shell::SourceState state,
                                     std::string detail) {
    // Copies: a callback may end the watch.
    if (auto fn = events_ ? events_->reading : nullptr) {
        fn(source, shell::SourceReading{state, std::move(detail)});
    }
}

// Calls the listener directly, not through the job queue, so it has returned by the time this
// does. Without a watch, or with that callback unset, nothing happens.
void HeadlessDesktopSession::lock() {
    if (auto fn = events_ ? events_->locked : nullptr) {
        fn();
    }
}

void HeadlessDesktopSession::unlock() {
    if (auto fn = events_ ? events_->unlocked : nullptr) {
        fn();
    }
}

void HeadlessDesktopSession::sleep(bool going) {
    if (auto fn = events_ ? events_->sleep : nullptr) {
        fn(going);
    }
}

// The time limit plays no part here. The answer is fixed at the call: a change to
// notification_server before the next pump does not alter it.
void HeadlessBackend::notification_capabilities(std::chrono::milliseconds,
                                                shell::NotificationCapabilitiesDone done) {
    ++notification_calls;
    Result<std::vector<std::string>> answer = make_error("no notification server");
    if (notification_server) {
        answer = *notification_server;
    }
    // A server answers later, never within the call.
    jobs_.post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

// The call and its time limit are recorded first, so they count whatever the outcome. With no
// server an error is queued; a hanging server holds the callback until pump() finds it expired or
// answer_held_notification() takes it; otherwise the content is recorded and success queued. Held
// content never shows up in notifications().
void HeadlessBackend::show_notification(const shell::NotificationContent& content,
                                        std::chrono::milliseconds timeout,
                                        shell::NotificationDone done) {
    ++notification_calls;
    notification_timeouts.push_back(timeout);
    if (!notification_server) {
        jobs_.post([done = std::move(done)] { done(make_error("no notification server")); });
        return;
    }
    if (notify_hangs) {
        held_.push_back({std::chrono::steady_clock::now() + timeout, std::move(done)});
        return;
    }
    {
        // The lock covers just the list and ends before the post, because the queue's wake
        // function takes the same mutex.
        std::lock_guard lock(mutex_);
        notifications_.push_back(content);
    }
    jobs_.post([done = std::move(done)] { done({}); });
}

std::vector<shell::NotificationContent> HeadlessBackend::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

std::size_t HeadlessBackend::held_notifications() const {
    return held_.size();
}

// The oldest is at the front, as new ones are added at the back. Removing it here means it cannot
// time out later as well, so its callback gets one answer.
bool HeadlessBackend::answer_held_notification(Status status) {
    if (held_.empty()) {
        return false;
    }
    jobs_.post(
        [done = std::move(held_.front().done), status = std::move(status)] { done(status); });
    held_.erase(held_.begin());
    return true;
}

// Null both for a label never used and for a window its owners have let go.
std::shared_ptr<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.lock();
}

} // namespace merrowtalk::testing
