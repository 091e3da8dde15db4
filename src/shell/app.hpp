#pragma once

#include "context/access_records.hpp"
#include "shell/async_runtime.hpp"
#include "shell/backend.hpp"
#include "shell/geometry.hpp"
#include "shell/state.hpp"
#include "shell/window.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::context {
struct AppContext;
}

namespace merrowtalk::shell {

class AppCore;
class AppHandle;

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::ready;
    int exit_code = 0;
};

// The answer to one page call. Copyable; the first answer wins, later ones are dropped, and when
// the last copy goes unanswered the call is rejected ("command failed: no answer"), so no page
// waits forever. Callable from any thread: the answer reaches the page through the main thread.
class Responder {
public:
    Responder() = default;
    explicit Responder(std::function<void(bool ok, std::string json)> deliver);

    // `json_text` must be one JSON value.
    void resolve_json(std::string json_text) const;
    void resolve(const nlohmann::json& value) const { resolve_json(value.dump()); }
    void resolve(const nlohmann::ordered_json& value) const { resolve_json(value.dump()); }
    void reject(std::string error) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// A page's call after the access check.
struct Invoke {
    Window window;
    std::string webview_label;
    std::string command; // an own command's name, or a plug-in's command name
    nlohmann::json args; // always an object
    Responder responder;
    // The allow and deny values of the scopes that the admitting grants carry; none when no
    // admitting grant carries a scope.
    std::optional<context::CommandScope> scope;
};

using InvokeHandler = std::function<void(const AppHandle&, Invoke)>;
using SetupHook = std::function<Status(const AppHandle&)>;
using RunCallback = std::function<void(const AppHandle&, const RunEvent&)>;

// A plug-in of the shell, registered with the builder in order.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string name() const = 0;
    // Called by build(), in registration order, on the main thread.
    virtual Status start(const AppHandle& app) = 0;
    // A call of "plugin:<name>|<command>" that passed the access check. Answers false when the
    // plug-in has no such command (the shell then rejects the call).
    virtual bool invoke(const AppHandle&, Invoke&) { return false; }
    // Asked before a window is created and before every navigation of a web view's main frame or
    // sub-frames; false vetoes loading that URL (say, an origin the plug-in cannot vouch for).
    virtual bool allows_url(const std::string& /*url*/) const { return true; }
    // Before a window is built: may change its attributes (main thread).
    virtual void prepare_window(const AppHandle&, WindowAttributes&) {}
    // After a window was built (main thread).
    virtual void window_created(const AppHandle&, const Window&) {}
    // A link the user activated in `window`'s page; true takes it over and cancels what the page
    // would have done with it (main thread).
    virtual bool take_link(const AppHandle&, const Window&, const LinkActivation&) { return false; }
    // The application is about to end while its windows still exist (main thread).
    virtual void exit_requested(const AppHandle&) {}
    // Called once when the application ends, on the main thread.
    virtual void stop() {}
};

// The tray icon. Kept in the application's state, so it holds the application weakly.
class Tray {
public:
    Status set_item_text(const std::string& item_id, const std::string& text) const;

    Tray(const std::shared_ptr<AppCore>& app, std::shared_ptr<NativeTray> native);

private:
    std::weak_ptr<AppCore> app_;
    std::shared_ptr<NativeTray> native_;
};

// A hold on the application that does not keep it alive: for what the application itself keeps
// (services in its state, handlers of its windows and tray, tasks that may outlive it).
class WeakAppHandle {
public:
    WeakAppHandle() = default;

    // The application while it exists; none once it is gone.
    std::optional<AppHandle> lock() const;

private:
    friend class AppHandle;
    explicit WeakAppHandle(std::weak_ptr<AppCore> core) : core_(std::move(core)) {}

    std::weak_ptr<AppCore> core_;
};

// What the program holds of the running application. Cheap to copy; valid on every thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    const context::AppContext& context() const;

    StateContainer& state() const;
    template <class T>
    std::shared_ptr<T> try_state() const {
        return state().try_get<T>();
    }
    template <class T>
    bool manage(std::shared_ptr<T> value) const {
        return state().manage(std::move(value));
    }

    // Runs `job` on the main thread: at once when called there, else queued. False when the loop
    // has ended (the job is then dropped unrun).
    bool run_on_main_thread(std::function<void()> job) const;
    bool on_main_thread() const;

    // Asks the application to exit with `code`: the run callback sees the exit request, then the
    // loop ends and the run callback sees the final exit.
    void exit(int code) const;
    // Whether the application goes on when its last window is destroyed (it ends by default):
    // for a program that can bring a window back, from a tray say, and ends through exit().
    void keep_running_without_windows(bool keep) const;

    std::optional<Window> get_window(std::string_view label) const;
    std::vector<Window> windows() const;
    Result<Window> create_window(WindowAttributes attributes) const;

    // Emits `event` with a JSON payload to the listeners of the windows labelled `label`.
    Status emit_to_json(std::string_view label, std::string_view event,
                        std::string payload_json) const;
    Status emit_to(std::string_view label, std::string_view event,
                   const nlohmann::json& payload) const {
        return emit_to_json(label, event, payload.dump());
    }
    Status emit_to(std::string_view label, std::string_view event,
                   const nlohmann::ordered_json& payload) const {
        return emit_to_json(label, event, payload.dump());
    }

    // The per-user application data folder ($XDG_DATA_HOME/<identifier>); not created here.
    Result<std::filesystem::path> app_data_dir() const;

    // The workers of the program's own long work: the update service's check, automatic check
    // and download. Nothing that a page can start at will runs here (plug-ins answer a page from
    // the main loop or from threads of their own), so no page can queue work in front of them.
    AsyncRuntime& async_runtime() const;

    std::vector<Monitor> available_monitors() const;
    std::optional<Monitor> primary_monitor() const;
    Result<PhysicalPosition> cursor_position() const;
    // Whether the left mouse button is held now.
    Result<bool> left_button_down() const;
    // A probe of the pointer's buttons for a thread of its own; none when the platform has none.
    std::unique_ptr<PointerProbe> open_pointer_probe() const;

    Result<Tray> create_tray(TrayAttributes attributes) const;

    // Starts watching the desktop session (main thread; see Backend::watch_desktop_session).
    Result<std::unique_ptr<DesktopSessionWatch>>
    watch_desktop_session(DesktopSessionEvents events) const;

    // Whether every plug-in lets a window load `url` (the asset server refuses its origin when
    // another program holds its port).
    bool allows_url(const std::string& url) const;

    // Hands a URL to the desktop's default handler (main thread).
    Status open_with_system(const std::string& uri) const;

    // The desktop's notification server, asked without waiting for it: `done` runs on the main
    // thread within `timeout` (see Backend). Callable from any thread.
    void notification_capabilities(std::chrono::milliseconds timeout,
                                   NotificationCapabilitiesDone done) const;
    void show_notification(NotificationContent content, std::chrono::milliseconds timeout,
                           NotificationDone done) const;

    WeakAppHandle downgrade() const { return WeakAppHandle(core_); }

private:
    std::shared_ptr<AppCore> core_;
};

inline std::optional<AppHandle> WeakAppHandle::lock() const {
    if (auto core = core_.lock()) {
        return AppHandle(std::move(core));
    }
    return std::nullopt;
}

// The owner of a built application. Dropping it stops the worker pool first, so the application
// is never destroyed on one of its own workers (a task may hold it for as long as it runs).
class App {
public:
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    App(App&&) noexcept = default;
    App& operator=(App&&) = delete;
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    AppHandle handle() const { return AppHandle(core_); }
    // Runs the event loop until the application exits and answers the exit code. The setup hook
    // runs once the loop turns; if it fails, the run ends at once with code 101.
    int run(RunCallback callback);

    // Stops the plug-ins, the worker threads and drops the windows and the shared state. run()
    // does this itself; an application that never runs (a test's) calls it. Idempotent.
    void shutdown();

    // Another instance of the program runs and was asked to come forward in this one's place.
    bool handed_over() const;

private:
    std::shared_ptr<AppCore> core_;
};

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& invoke_handler(InvokeHandler handler);
    Builder& setup(SetupHook hook);
    // Overrides the per-user application data folder (tests).
    Builder& app_data_dir(std::filesystem::path dir);
    Builder& worker_threads(unsigned count);
    // One instance per user: a later start of the program hands over to the one that runs, whose
    // `on_second_start` then runs on its main thread, and ends with code 0 before any plug-in
    // starts.
    Builder& single_instance(std::function<void(const AppHandle&)> on_second_start);

    // Creates the event loop on the calling thread (which becomes the main thread) and starts the
    // plug-ins in order. An application that handed over to a running instance starts nothing; its
    // run() answers 0 at once.
    Result<App> build(std::shared_ptr<const context::AppContext> context,
                      std::unique_ptr<Backend> backend);

private:
    struct Config;
    std::unique_ptr<Config> config_;
};

} // namespace merrowtalk::shell
