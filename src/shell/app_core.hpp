#pragma once

#include "context/access_origin.hpp"
#include "shell/app.hpp"
#include "shell/backend.hpp"

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace merrowtalk::shell {

// The shared heart of an application: what every AppHandle, Window and Tray points at.
class AppCore : public std::enable_shared_from_this<AppCore> {
public:
    AppCore(std::shared_ptr<const context::AppContext> context, std::unique_ptr<Backend> backend);
    ~AppCore();

    const context::AppContext& context() const { return *context_; }
    Backend& backend() { return *backend_; }
    StateContainer& state() { return state_; }
    AsyncRuntime& async_runtime();

    bool on_main_thread() const { return backend_->on_main_thread(); }
    bool run_on_main_thread(std::function<void()> job);

    // Runs `fn` on the main thread and waits for its answer; at once when already there.
    // Answers `fallback` when the event loop ends before the job could run: the backend drops
    // what is still queued then, and refuses what comes later.
    template <class R>
    R call_on_main_or(std::function<R()> fn, R fallback);
    // The same for Result answers: the fallback is the error `exiting_error`.
    template <class R>
    R call_on_main(std::function<R()> fn) {
        return call_on_main_or<R>(std::move(fn), R(make_error(exiting_error)));
    }
    // What a call that the main thread can no longer run answers.
    static constexpr const char* exiting_error = "application is exiting";

    // Windows
    Result<Window> create_window(WindowAttributes attributes);
    std::optional<Window> get_window(std::string_view label);
    std::vector<Window> windows();
    void add_window_handler(const NativeWindow* native, WindowEventHandler handler);

    // Events
    Status emit_to(std::string_view label, std::string_view event, std::string payload_json);
    Status emit_all(std::string_view event, std::string payload_json);

    // Exit
    void request_exit(int code);
    void keep_running_without_windows(bool keep) { keep_running_ = keep; }
    int run(RunCallback callback);
    void shutdown();
    // Joins the worker pool (idempotent).
    void stop_workers();

    // Page calls (bridge.cpp)
    void handle_ipc(const std::shared_ptr<NativeWindow>& native, std::string command,
                    const std::string& body, std::string origin,
                    std::function<void(bool, std::string)> respond);

    Result<std::filesystem::path> app_data_dir() const;

    // Set by the builder.
    std::vector<std::unique_ptr<Plugin>> plugins;
    InvokeHandler invoke_handler;
    SetupHook setup_hook;
    std::optional<std::filesystem::path> app_data_dir_override;
    unsigned worker_threads = 2;
    // Another instance runs: nothing started here, run() ends at once.
    bool handed_over = false;

    bool allows_url(const std::string& url) const;

private:
    struct WindowSlot {
        std::shared_ptr<NativeWindow> native;
        std::vector<WindowEventHandler> handlers;
        NavigationFilter navigation_filter;
        NewWindowHandler new_window_handler;
    };

    // The steps of a page call (bridge.cpp): answer on the page's side, check access, hand over.
    Responder page_responder(std::function<void(bool, std::string)> respond);
    // The scope values the call carries, or the refusal.
    Result<std::optional<context::CommandScope>>
    admit(const std::string& command, const std::string& label, std::string origin);
    void route(const std::shared_ptr<NativeWindow>& native, std::string command,
               nlohmann::json args, std::optional<context::CommandScope> scope,
               const Responder& responder);

    void on_window_event(const std::shared_ptr<NativeWindow>& native, const WindowEvent& event);
    void deliver_event(std::string_view label, std::string_view event, const std::string& payload);
    void route_event_command(const std::string& label, const std::string& command,
                             const nlohmann::json& args, const Responder& responder);
    void route_app_command(const std::string& command, const Responder& responder);
    void route_window_command(const Window& window, const std::string& command,
                              const nlohmann::json& args, const Responder& responder);
    std::shared_ptr<const context::AppContext> context_;
    std::unique_ptr<Backend> backend_;
    StateContainer state_;
    std::once_flag async_once_;
    std::unique_ptr<AsyncRuntime> async_;

    std::mutex windows_mutex_;
    std::map<std::string, WindowSlot, std::less<>> windows_;
    bool had_window_ = false;
    // The program can still bring a window back (from its tray): the last window going does not
    // end it.
    std::atomic<bool> keep_running_{false};

    // Event listeners by window label and event name (main thread only).
    std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>>
        listeners_;
    std::uint64_t next_listener_id_ = 1;

    // The last calling origin and its classification: a page calls from the same origin again and
    // again, and classifying parses a URL (main thread only).
    std::string last_origin_text_;
    std::optional<context::Origin> last_origin_;

    RunCallback run_callback_;
    bool exiting_ = false;
    bool running_ = false;
    bool shut_down_ = false;
};

template <class R>
R AppCore::call_on_main_or(std::function<R()> fn, R fallback) {
    if (on_main_thread()) {
        return fn();
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // Only the job holds the promise, so a job dropped unrun (the loop ended first) breaks it
    // and the wait below ends.
    if (!backend_->post(
            [promise = std::move(promise), fn = std::move(fn)] { promise->set_value(fn()); })) {
        return fallback;
    }
    try {
        return future.get();
    } catch (const std::future_error&) {
        return fallback;
    }
}

} // namespace merrowtalk::shell
