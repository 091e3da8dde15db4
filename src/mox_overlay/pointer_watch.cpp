#include "mox_overlay/pointer_watch.hpp"

#include "mox_overlay/hit_regions.hpp"
#include "mox_overlay/labels.hpp"
#include "mox_overlay/lifecycle.hpp"
#include "mox_overlay/position_file.hpp"
#include "mox_overlay/sync.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/guarded.hpp"
#include "support/log.hpp"
#include "support/thread_name.hpp"

#include <exception>
#include <utility>

namespace merrowtalk::mox {
namespace {

// The program's environment. It holds the application weakly, for one call at a time, so the
// thread never keeps the application alive.
class ProgramEnvironment final : public PointerWatchEnvironment {
public:
    ProgramEnvironment(shell::WeakAppHandle app, std::unique_ptr<shell::PointerProbe> probe)
        : app_(std::move(app)), probe_(std::move(probe)) {}

    Result<bool> left_button_down() override {
        if (!probe_) {
            return make_error("the pointer cannot be read here");
        }
        return probe_->left_button_down();
    }

    bool overlay_window_exists() override {
        const auto app = app_.lock();
        return app && app->get_window(overlay_window_label).has_value();
    }

    std::uint64_t now_millis() override { return support::now_millis(); }

    void poll_desktop_activity() override {
        if (const auto app = app_.lock()) {
            mox::poll_desktop_activity(*app);
        }
    }

    // Not request_sync: the Engine wake it adds is for this thread, and the Engine lookup it makes
    // must not race the state being cleared at shutdown.
    void queue_sync() override {
        if (const auto app = app_.lock()) {
            (void)app->run_on_main_thread([weak = app_] {
                if (auto live = weak.lock()) {
                    sync_overlay(*live);
                }
            });
        }
    }

    void queue_save_position() override {
        if (const auto app = app_.lock()) {
            (void)app->run_on_main_thread([weak = app_] {
                if (auto live = weak.lock()) {
                    save_position_task(*live);
                }
            });
        }
    }

private:
    shell::WeakAppHandle app_;
    std::unique_ptr<shell::PointerProbe> probe_;
};

void watch(const std::shared_ptr<Engine>& engine, PointerWatchEnvironment& environment,
           const PointerWatchTimings& timings, const std::atomic<bool>& stopping) {
    PointerWatchMemory memory;
    while (engine->enabled() && !stopping.load()) {
        const auto wait = pointer_watch_pass(*engine, environment, memory, timings);
        auto state = engine->lock();
        // Tested under the lock: stop() takes it after raising its flag, so the flag is seen here
        // or its wake-up ends this wait.
        if (!engine->enabled() || stopping.load()) {
            break;
        }
        state.wait_for(wait);
    }
}

} // namespace

std::chrono::milliseconds pointer_watch_pass(Engine& engine, PointerWatchEnvironment& environment,
                                             PointerWatchMemory& memory,
                                             const PointerWatchTimings& timings) {
    if (engine.lock()->drag_pending) {
        const auto down = environment.left_button_down();
        // Taken back under the lock: mox_finish_drag may have ended the drag and saved meanwhile.
        if ((!down || !down.value()) && std::exchange(engine.lock()->drag_pending, false)) {
            environment.queue_save_position();
        }
    }

    const bool window = engine.shown() && environment.overlay_window_exists();

    if (const std::uint64_t now = environment.now_millis(); now != 0) {
        // A clock set back waits until it passes the last poll again.
        const std::uint64_t since = now >= memory.last_poll ? now - memory.last_poll : 0;
        if (since >= timings.poll_period_ms) {
            environment.poll_desktop_activity();
            memory.last_poll = environment.now_millis();
        }
    }

    bool expired = false;
    {
        auto state = engine.lock();
        expired = state->model.expire(environment.now_millis());
    }
    if (expired) {
        environment.queue_sync();
    }
    return window ? timings.shown_wait : timings.hidden_wait;
}

PointerWatcher::PointerWatcher(std::shared_ptr<Engine> engine,
                               std::unique_ptr<PointerWatchEnvironment> environment,
                               PointerWatchTimings timings)
    : engine_(std::move(engine)), stopping_(std::make_shared<std::atomic<bool>>(false)) {
    // The thread owns what it uses, so it never reaches into this object.
    // std::function copies what it holds: the environment goes in shared.
    thread_ = support::start_thread(
        "pointer-watch",
        [engine = engine_,
         environment = std::shared_ptr<PointerWatchEnvironment>(std::move(environment)), timings,
         stopping = stopping_] { watch(engine, *environment, timings, *stopping); },
        support::LogTopic::mox);
}

PointerWatcher::~PointerWatcher() {
    stop();
}

void PointerWatcher::stop() {
    stopping_->store(true);
    {
        // Between the thread's test of the flag and its wait this cannot fall.
        auto state = engine_->lock();
    }
    engine_->wake_all();
    if (!thread_.joinable()) {
        return;
    }
    if (thread_.is_current()) {
        // The thread dropped the last hold on the application: it ends on its own after this pass.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void start_pointer_watch(const shell::AppHandle& app) {
    if (app.try_state<PointerWatcher>()) {
        return;
    }
    auto environment =
        std::make_unique<ProgramEnvironment>(app.downgrade(), app.open_pointer_probe());
    (void)app.manage(std::make_shared<PointerWatcher>(engine_of(app), std::move(environment)));
}

void stop_pointer_watch(const shell::AppHandle& app) {
    if (const auto watcher = app.try_state<PointerWatcher>()) {
        watcher->stop();
    }
}

void save_position_task(const shell::AppHandle& app) {
    const auto window = app.get_window(overlay_window_label);
    if (!window) {
        return;
    }
    // The button came up; the window's own events may not have caught up with the release yet.
    (void)window->finish_dragging();
    if (const auto engine = app.try_state<Engine>()) {
        (void)refresh_overlay_shape(*engine, *window);
    }
    (void)save_position(app, *window);
}

} // namespace merrowtalk::mox
