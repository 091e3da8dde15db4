// The application's handles: AppHandle, Tray and App hand each call to the core (app.cpp).
#include "shell/app.hpp"
#include "shell/app_core.hpp"

namespace merrowtalk::shell {

const context::AppContext& AppHandle::context() const {
    return core_->context();
}
StateContainer& AppHandle::state() const {
    return core_->state();
}
bool AppHandle::run_on_main_thread(std::function<void()> job) const {
    return core_->run_on_main_thread(std::move(job));
}
bool AppHandle::on_main_thread() const {
    return core_->on_main_thread();
}
void AppHandle::exit(int code) const {
    core_->request_exit(code);
}
void AppHandle::keep_running_without_windows(bool keep) const {
    core_->keep_running_without_windows(keep);
}
std::optional<Window> AppHandle::get_window(std::string_view label) const {
    return core_->get_window(label);
}
std::vector<Window> AppHandle::windows() const {
    return core_->windows();
}
Result<Window> AppHandle::create_window(WindowAttributes attributes) const {
    return core_->create_window(std::move(attributes));
}
Status AppHandle::emit_to_json(std::string_view label, std::string_view event,
                               std::string payload_json) const {
    return core_->emit_to(label, event, std::move(payload_json));
}
Result<std::filesystem::path> AppHandle::app_data_dir() const {
    return core_->app_data_dir();
}
AsyncRuntime& AppHandle::async_runtime() const {
    return core_->async_runtime();
}

// The monitors are read inside a job for the main thread, where the backend has to be used. The
// job captures its own copy of `core_` rather than `this`, so it stays valid even if the handle
// goes away first. The empty list is the fallback answer, so a caller cannot tell it from a
// desktop that reports no monitors.
std::vector<Monitor> AppHandle::available_monitors() const {
    return core_->call_on_main_or<std::vector<Monitor>>(
        [c = core_] { return c->backend().monitors(); }, {});
}

std::optional<Monitor> AppHandle::primary_monitor() const {
    return core_->call_on_main_or<std::optional<Monitor>>(
        [c = core_] { return c->backend().primary_monitor(); }, std::nullopt);
}

// No fallback is passed here, unlike for the monitors: a `Result` can carry the failure itself.
Result<PhysicalPosition> AppHandle::cursor_position() const {
    return core_->call_on_main<Result<PhysicalPosition>>(
        [c = core_] { return c->backend().cursor_position(); });
}

// Goes through the event loop, so a caller on another thread waits for its turn there. A thread
// that must not wait uses the probe from `open_pointer_probe` instead.
Result<bool> AppHandle::left_button_down() const {
    return core_->call_on_main<Result<bool>>(
        [c = core_] { return c->backend().left_button_down(); });
}

// The probe is opened on the main thread but meant for use on another, by one thread at a time.
// Callers must check for null, which is both the fallback and the backend's answer when the
// platform has no probe.
std::unique_ptr<PointerProbe> AppHandle::open_pointer_probe() const {
    return core_->call_on_main_or<std::unique_ptr<PointerProbe>>(
        [c = core_] { return c->backend().open_pointer_probe(); }, nullptr);
}

Result<Tray> AppHandle::create_tray(TrayAttributes attributes) const {
    // The return type is spelled out because the two returns, an error and a `Tray`, have
    // different types.
    return core_->call_on_main<Result<Tray>>(
        [c = core_, a = std::move(attributes)]() -> Result<Tray> {
            auto native = c->backend().create_tray(a);
            if (!native) {
                return make_error(native.error());
            }
            // Ownership passes from the backend's unique pointer to a shared one, so that copies
            // of the `Tray` and its pending jobs can hold the same icon.
            return Tray(c, std::shared_ptr<NativeTray>(std::move(native.value())));
        });
}

Result<std::unique_ptr<DesktopSessionWatch>>
AppHandle::watch_desktop_session(DesktopSessionEvents events) const {
    using Answer = Result<std::unique_ptr<DesktopSessionWatch>>;
    // `mutable` lets the job move the callbacks out of its capture; it can therefore run only
    // once.
    return core_->call_on_main<Answer>([c = core_, e = std::move(events)]() mutable -> Answer {
        return c->backend().watch_desktop_session(std::move(e));
    });
}

bool AppHandle::allows_url(const std::string& url) const {
    return core_->allows_url(url);
}

Status AppHandle::open_with_system(const std::string& uri) const {
    return core_->call_on_main<Status>([c = core_, uri] { return c->backend().open_uri(uri); });
}

// Returns without waiting. The answer comes only through `done`, and nothing here calls it if the
// job does not run, so a caller must not block on it while the loop is ending.
void AppHandle::notification_capabilities(std::chrono::milliseconds timeout,
                                          NotificationCapabilitiesDone done) const {
    core_->run_on_main_thread([c = core_, timeout, done = std::move(done)]() mutable {
        c->backend().notification_capabilities(timeout, std::move(done));
    });
}

void AppHandle::show_notification(NotificationContent content, std::chrono::milliseconds timeout,
                                  NotificationDone done) const {
    // The content and `done` move into the job because the caller's arguments are gone by the time
    // it runs.
    core_->run_on_main_thread(
        [c = core_, content = std::move(content), timeout, done = std::move(done)]() mutable {
            c->backend().show_notification(content, timeout, std::move(done));
        });
}

Tray::Tray(const std::shared_ptr<AppCore>& app, std::shared_ptr<NativeTray> native)
    : app_(app), native_(std::move(native)) {}

Status Tray::set_item_text(const std::string& item_id, const std::string& text) const {
    // The tray holds the application weakly, so a kept `Tray` does not prolong its life. The
    // locked pointer keeps the core alive until this call returns.
    auto app = app_.lock();
    if (!app) {
        return make_error("the application has ended");
    }
    // The job takes its own reference to the native tray, which thus outlives the `Tray` object if
    // need be.
    return app->call_on_main<Status>(
        [n = native_, item_id, text] { return n->set_item_text_impl(item_id, text); });
}

int App::run(RunCallback callback) {
    return core_->run(std::move(callback));
}

void App::shutdown() {
    core_->shutdown();
}

bool App::handed_over() const {
    return core_->handed_over;
}

App::~App() {
    // The workers are stopped before the reference to the core is dropped: a queued task may
    // itself hold the core, and releasing this reference alone would then not end it. The core may
    // be null, and then there is nothing to stop.
    if (core_) {
        core_->stop_workers();
    }
}

} // namespace merrowtalk::shell
