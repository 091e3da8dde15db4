// The core of an application: windows, events, exit, run and shutdown. Page calls are in
// bridge.cpp, the handles in app_handle.cpp, the builder in app_builder.cpp.
#include "shell/app.hpp"

#include "context/app_context.hpp"
#include "shell/app_core.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <cstdlib>

namespace merrowtalk::shell {

// Runs an application's life around one main thread: it creates windows, passes their events to
// handlers, turns an exit request into the end of the loop, and then takes everything down. Window
// creation from another thread is sent to that loop and waits for its answer. The window table is
// shared under a mutex that is released before handlers, filters or plug-in hooks run, while the
// listener table and the exit flags have no lock and rely on the main thread. request_exit() acts
// only between the start and end of run(), which calls shutdown() last. Copies of a Responder
// share the state below, whose flag lets one answer through.
struct Responder::State {
    State() = default;
    // Not copyable: a copy would carry its own flag and could deliver a second answer.
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // The last copy went without an answer: the page's call still ends.
    ~State() {
        // The exchange sets the flag and returns its old value in one step, so an answer given
        // earlier makes this a no-op.
        if (!answered.exchange(true)) {
            support::guarded("an unanswered page call",
                             [this] { deliver(false, "command failed: no answer"); });
        }
    }

    std::function<void(bool, std::string)> deliver;
    std::atomic<bool> answered{false};
};

Responder::Responder(std::function<void(bool, std::string)> deliver)
    : state_(std::make_shared<State>()) {
    // Set before any copy of the responder exists, so no other thread can see the state without
    // it.
    state_->deliver = std::move(deliver);
}

void Responder::resolve_json(std::string json_text) const {
    // If two threads answer at once, only one reads the old value false and delivers; the other
    // drops its text. A default-constructed responder has no state and ignores answers.
    if (state_ && !state_->answered.exchange(true)) {
        state_->deliver(true, std::move(json_text));
    }
}

void Responder::reject(std::string error) const {
    if (state_ && !state_->answered.exchange(true)) {
        state_->deliver(false, std::move(error));
    }
}

bool Responder::answered() const {
    return state_ && state_->answered.load();
}

AppCore::AppCore(std::shared_ptr<const context::AppContext> context,
                 std::unique_ptr<Backend> backend)
    : context_(std::move(context)), backend_(std::move(backend)) {}

AppCore::~AppCore() {
    // The pool is created on first use, so there may be none to stop.
    if (async_) {
        async_->shutdown();
    }
}

void AppCore::stop_workers() {
    if (async_) {
        async_->shutdown();
    }
}

AsyncRuntime& AppCore::async_runtime() {
    // Safe for first use from several threads at once. The thread count is read here, so a later
    // change to worker_threads has no effect.
    std::call_once(async_once_,
                   [this] { async_ = std::make_unique<AsyncRuntime>(worker_threads); });
    return *async_;
}

bool AppCore::run_on_main_thread(std::function<void()> job) {
    // Runs the job inline on the main thread, so it has finished when this returns; a caller there
    // must not hold a lock that the job takes. From elsewhere, true means only that the job was
    // queued.
    if (on_main_thread()) {
        job();
        return true;
    }
    return backend_->post(std::move(job));
}

bool AppCore::allows_url(const std::string& url) const {
    // One veto is enough, and plug-ins after it are not asked. With no plug-ins every URL passes.
    for (const auto& plugin : plugins) {
        if (!plugin->allows_url(url)) {
            return false;
        }
    }
    return true;
}

Result<Window> AppCore::create_window(WindowAttributes attributes) {
    // Off the main thread, the call posts itself there and blocks until the window exists or has
    // failed. If the loop ends first, the answer is the exiting error.
    if (!on_main_thread()) {
        return call_on_main<Result<Window>>(
            [self = shared_from_this(), a = std::move(attributes)]() mutable {
                return self->create_window(std::move(a));
            });
    }
    if (attributes.label.empty()) {
        return make_error("a window needs a label");
    }
    if (get_window(attributes.label)) {
        return make_error("a window with the label \"" + attributes.label + "\" already exists");
    }
    // Local HTML and a URL exclude each other: with local HTML, any non-empty URL is refused
    // without asking the plug-ins; otherwise the plug-ins decide on the URL.
    if (attributes.local_html ? !attributes.url.empty() : !allows_url(attributes.url)) {
        return make_error("refusing to load " + attributes.url);
    }
    for (const auto& plugin : plugins) {
        plugin->prepare_window(AppHandle(shared_from_this()), attributes);
    }
    // The callbacks go to the backend, which the core owns, so a strong reference kept there would
    // hold the core alive in a cycle.
    std::weak_ptr<AppCore> weak = weak_from_this();
    // The callbacks must be made before the native window exists, so they share this slot, which
    // is filled once the backend returns. It is weak so that a window's callbacks do not keep the
    // window itself alive.
    auto native_slot = std::make_shared<std::weak_ptr<NativeWindow>>();
    NativeWindowCallbacks callbacks;
    callbacks.on_event = [weak, native_slot](const WindowEvent& event) {
        auto self = weak.lock();
        auto native = native_slot->lock();
        if (self && native) {
            self->on_window_event(native, event);
        }
    };
    callbacks.on_ipc = [weak, native_slot](std::string command, const std::string& body,
                                           std::string origin,
                                           std::function<void(bool, std::string)> respond) {
        auto self = weak.lock();
        auto native = native_slot->lock();
        if (!self || !native) {
            // Answer before returning, since no responder exists yet that would reject the call by
            // itself.
            respond(false, "the application is shutting down");
            return;
        }
        self->handle_ipc(native, std::move(command), body, std::move(origin), std::move(respond));
    };
    std::string label = attributes.label;
    // Finds the filter by label instead of through the native slot, so it already applies to a
    // navigation made while the backend builds the window.
    callbacks.allow_navigation = [weak, label](const std::string& url, bool main_frame) {
        auto self = weak.lock();
        if (!self || !self->allows_url(url)) {
            return false;
        }
        // The window's own filter judges main-frame navigations only; sub-frames need just the
        // plug-ins' consent.
        if (!main_frame) {
            return true;
        }
        NavigationFilter filter;
        {
            std::lock_guard lock(self->windows_mutex_);
            auto it = self->windows_.find(label);
            if (it != self->windows_.end()) {
                // Copied out so that the filter runs without the lock; it may call get_window(),
                // which takes the same non-recursive mutex.
                filter = it->second.navigation_filter;
            }
        }
        return !filter || filter(url);
    };
    callbacks.on_link_activated = [weak, native_slot](const LinkActivation& link) {
        auto self = weak.lock();
        auto native = native_slot->lock();
        if (!self || !native) {
            return false;
        }
        Window window(self, native);
        AppHandle handle(self);
        // The first plug-in to take the link ends the search; if none does, false leaves the link
        // to the page.
        for (const auto& plugin : self->plugins) {
            if (plugin->take_link(handle, window, link)) {
                return true;
            }
        }
        return false;
    };
    callbacks.on_new_window = [weak, label](const std::string& url) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        NewWindowHandler handler;
        {
            std::lock_guard lock(self->windows_mutex_);
            auto it = self->windows_.find(label);
            if (it != self->windows_.end()) {
                handler = it->second.new_window_handler;
            }
        }
        if (handler) {
            handler(url);
        }
    };

    WindowSlot slot;
    slot.navigation_filter = attributes.navigation_filter;
    slot.new_window_handler = attributes.new_window_handler;
    if (attributes.event_handler) {
        slot.handlers.push_back(attributes.event_handler);
    }
    {
        // Register first so that events raised while the backend builds the window find it.
        std::lock_guard lock(windows_mutex_);
        windows_.emplace(label, slot);
    }
    auto created = backend_->create_window(attributes, std::move(callbacks));
    std::unique_lock lock(windows_mutex_);
    if (!created) {
        // Removes the early registration, so the label can be used again after a failure.
        windows_.erase(label);
        return make_error(created.error());
    }
    *native_slot = created.value();
    windows_[label].native = created.value();
    had_window_ = true;
    Window window(shared_from_this(), created.value());
    // Released before the plug-ins are told, because they may look up or create windows, which
    // locks this mutex again.
    lock.unlock();
    for (const auto& plugin : plugins) {
        plugin->window_created(AppHandle(shared_from_this()), window);
    }
    return window;
}

std::optional<Window> AppCore::get_window(std::string_view label) {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    // A slot without a native window is still being built and counts as not found.
    if (it == windows_.end() || !it->second.native || it->second.native->destroyed()) {
        return std::nullopt;
    }
    return Window(shared_from_this(), it->second.native);
}

std::vector<Window> AppCore::windows() {
    std::vector<Window> out;
    std::lock_guard lock(windows_mutex_);
    for (const auto& [label, slot] : windows_) {
        if (slot.native && !slot.native->destroyed()) {
            out.emplace_back(shared_from_this(), slot.native);
        }
    }
    return out;
}

void AppCore::add_window_handler(const NativeWindow* native, WindowEventHandler handler) {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, slot] : windows_) {
        // Matched by identity, not by label; when the window is no longer listed, the handler is
        // dropped.
        if (slot.native.get() == native) {
            slot.handlers.push_back(std::move(handler));
            return;
        }
    }
}

void AppCore::on_window_event(const std::shared_ptr<NativeWindow>& native,
                              const WindowEvent& event) {
    std::vector<WindowEventHandler> handlers;
    const bool destroyed = event.kind == WindowEventKind::destroyed;
    bool none_left = false;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = windows_.find(native->label());
        // A label can be reused after its window is gone. The identity check keeps a late event of
        // the old window from reaching, or erasing, the new one's slot.
        if (it != windows_.end() && it->second.native == native) {
            // Handlers run on a copy outside the lock, so they may add handlers or look up
            // windows.
            handlers = it->second.handlers;
            if (destroyed) {
                windows_.erase(it);
            }
        }
        if (destroyed) {
            // Gone before its handlers hear of it, so that what they look up no longer finds it;
            // marked under the lock that guards the list, so that no lookup finds it gone yet
            // listed.
            native->mark_destroyed();
            // With two windows open, destroying the first leaves one listed and this stays false;
            // destroying the second makes it true, unless the application was told to go on
            // without windows.
            none_left = windows_.empty() && had_window_ && !keep_running_;
        }
    }
    for (const auto& handler : handlers) {
        handler(event);
    }
    if (!destroyed) {
        return;
    }
    listeners_.erase(native->label());
    if (none_left && running_) {
        request_exit(0);
    }
}

Status AppCore::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
    // The job may run after the caller's strings are gone, so it owns copies of the views.
    std::string l(label), e(event);
    run_on_main_thread([self = shared_from_this(), l, e, p = std::move(payload_json)] {
        self->deliver_event(l, e, p);
    });
    return {};
}

Status AppCore::emit_all(std::string_view event, std::string payload_json) {
    std::string e(event);
    run_on_main_thread([self = shared_from_this(), e, p = std::move(payload_json)] {
        // Labels are collected first, so delivery does not walk a map that might change underneath
        // it.
        std::vector<std::string> labels;
        for (const auto& [label, events] : self->listeners_) {
            labels.push_back(label);
        }
        for (const auto& label : labels) {
            self->deliver_event(label, e, p);
        }
    });
    return {};
}

void AppCore::deliver_event(std::string_view label, std::string_view event,
                            const std::string& payload) {
    auto by_label = listeners_.find(label);
    if (by_label == listeners_.end()) {
        return;
    }
    auto by_event = by_label->second.find(event);
    if (by_event == by_label->second.end() || by_event->second.empty()) {
        return;
    }
    if (auto window = get_window(label)) {
        (void)window->native()->deliver_event_impl(std::string(event), payload);
    }
}

void AppCore::request_exit(int code) {
    if (!on_main_thread()) {
        backend_->post([self = shared_from_this(), code] { self->request_exit(code); });
        return;
    }
    // A second request, or one made while the loop is not running, is ignored, so the exit request
    // is announced at most once per run.
    if (exiting_ || !running_) {
        return;
    }
    exiting_ = true;
    for (const auto& plugin : plugins) {
        plugin->exit_requested(AppHandle(shared_from_this()));
    }
    if (run_callback_) {
        run_callback_(AppHandle(shared_from_this()), RunEvent{RunEventKind::exit_requested, code});
    }
    // Comes last, so plug-ins and the run callback hear of the exit before the loop is told to
    // quit.
    backend_->quit(code);
}

int AppCore::run(RunCallback callback) {
    // The callback is never called here, not even with ready, as no plug-in was started.
    if (handed_over) {
        shutdown();
        return 0;
    }
    run_callback_ = std::move(callback);
    running_ = true;
    bool setup_failed = false;
    AppHandle handle(shared_from_this());
    int code = backend_->run([&] {
        if (run_callback_) {
            run_callback_(handle, RunEvent{RunEventKind::ready, 0});
        }
        if (setup_hook) {
            SetupHook hook = std::move(setup_hook);
            setup_hook = nullptr;
            Status status = hook(handle);
            if (!status) {
                support::log_line(support::LogTopic::shell, "Failed to setup app: {}",
                                  status.error());
                setup_failed = true;
                // Makes request_exit() ignore later requests, so they cannot replace code 101.
                exiting_ = true;
                backend_->quit(101);
            }
        }
    });
    // After a failed setup the run callback gets no final exit event.
    if (setup_failed) {
        code = 101;
    } else if (run_callback_) {
        run_callback_(handle, RunEvent{RunEventKind::exit, code});
    }
    // Cleared before shutdown, so a window destroyed there does not request another exit.
    running_ = false;
    shutdown();
    return code;
}

void AppCore::shutdown() {
    if (shut_down_) {
        return;
    }
    // Set before any work, so a nested call returns at once.
    shut_down_ = true;
    // No job runs on the main thread any more: a worker still waiting for one gets its fallback
    // now, before the workers are joined below.
    backend_->discard_pending();
    // Stopped in reverse of the start order, so a plug-in goes before those it may build on.
    std::for_each(plugins.rbegin(), plugins.rend(), [](const auto& plugin) { plugin->stop(); });
    stop_workers();
    // Swapped out under the lock but destroyed when the function returns, so destructors of
    // windows and handlers run without the mutex held.
    std::map<std::string, WindowSlot, std::less<>> dropped;
    {
        std::lock_guard lock(windows_mutex_);
        dropped.swap(windows_);
    }
    listeners_.clear();
    // Shared objects may hold handles of the application; they go with it.
    state_.clear();
}

Result<std::filesystem::path> AppCore::app_data_dir() const {
    if (app_data_dir_override) {
        return *app_data_dir_override;
    }
    const std::string& identifier = context_->config.identifier;
    // The identifier must be a single folder name: "a/b" would nest, ".." would climb out, and a
    // leading slash would make the path join discard the base folder.
    if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." ||
        identifier == "..") {
        return make_error("the application identifier cannot name a folder");
    }
    const char* data_home = std::getenv("XDG_DATA_HOME");
    // Only an absolute value counts. With /data and the identifier demo the result is /data/demo;
    // a relative or unset value falls through to HOME, giving /home/u/.local/share/demo for
    // /home/u.
    if (data_home && data_home[0] == '/') {
        return std::filesystem::path(data_home) / identifier;
    }
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') {
        return std::filesystem::path(home) / ".local" / "share" / identifier;
    }
    return make_error("cannot resolve the application data folder: HOME is not set");
}

} // namespace merrowtalk::shell
