#include "support/headless_backend.hpp"

namespace merrowtalk::testing {

HeadlessWindow::HeadlessWindow(const shell::WindowAttributes& a,
                               shell::NativeWindowCallbacks callbacks)
    : shell::NativeWindow(a.label), attributes(a), visible(a.visible), url(a.url), title(a.title),
      callbacks_(std::move(callbacks)) {}

Status HeadlessWindow::check() const {
    if (!fail_with.empty()) {
        return make_error(fail_with);
    }
    return {};
}

std::pair<bool, std::string> HeadlessWindow::call(const std::string& command,
                                                  const std::string& body,
                                                  const std::string& origin) {
    auto answer = std::make_shared<std::optional<std::pair<bool, std::string>>>();
    callbacks_.on_ipc(command, body, origin, [answer](bool ok, std::string text) {
        *answer = std::make_pair(ok, std::move(text));
    });
    for (int i = 0; i < 1000 && !answer->has_value(); ++i) {
        if (backend->pump() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return answer->value_or(std::make_pair(false, std::string("no answer")));
}

void HeadlessWindow::raise(const shell::WindowEvent& event) {
    if (callbacks_.on_event) {
        callbacks_.on_event(event);
    }
}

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

bool HeadlessWindow::may_navigate(const std::string& target, bool main_frame) {
    return !callbacks_.allow_navigation || callbacks_.allow_navigation(target, main_frame);
}

void HeadlessWindow::page_opens_window(const std::string& target) {
    if (callbacks_.on_new_window) {
        callbacks_.on_new_window(target);
    }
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

Status HeadlessWindow::set_size_impl(shell::LogicalSize s) {
    if (Status st = check(); !st) {
        return st;
    }
    size = {static_cast<std::uint32_t>(s.width * scale),
            static_cast<std::uint32_t>(s.height * scale)};
    return {};
}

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

std::string HeadlessTray::text_of(const std::string& item_id) const {
    for (const auto& item : attributes.items) {
        if (item.id == item_id) {
            return item.text;
        }
    }
    return {};
}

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

Status HeadlessBackend::init() {
    main_thread_ = std::this_thread::get_id();
    return {};
}

int HeadlessBackend::run(std::function<void()> on_ready) {
    on_ready();
    while (true) {
        {
            std::unique_lock lock(mutex_);
            if (quit_) {
                break;
            }
        }
        if (jobs_.run_next()) {
            continue;
        }
        std::unique_lock lock(mutex_);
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

int HeadlessBackend::pump() {
    int ran = 0;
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

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(const std::string& label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.lock();
}

} // namespace merrowtalk::testing
