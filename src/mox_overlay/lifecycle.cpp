#include "mox_overlay/lifecycle.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/labels.hpp"
#include "mox_overlay/platform/session_watcher.hpp"
#include "mox_overlay/pointer_watch.hpp"
#include "support/log.hpp"

#include <chrono>
#include <string>

namespace merrowtalk::mox {
namespace {

constexpr std::chrono::seconds environment_line_gap{1};

// The Engine is passed in, not looked up: on the pointer-watch thread the application's state
// may already be going at shutdown.
void apply_to(const shell::AppHandle& app, Engine& engine, std::optional<bool> locked,
              std::optional<bool> sleeping, std::optional<bool> blocked) {
    bool changed = false;
    bool hide = false;
    std::string line;
    {
        auto state = engine.lock();
        if (locked) {
            changed |= state->locked != *locked;
            state->locked = *locked;
        }
        if (sleeping) {
            changed |= state->sleeping != *sleeping;
            state->sleeping = *sleeping;
            // Monitors may have changed while the machine slept.
            state->needs_placement = !*sleeping;
        }
        if (blocked) {
            changed |= state->blocked != *blocked;
            state->blocked = *blocked;
        }
        // A flood of desktop signals writes one line a second at most; a change held back is
        // written by a later call (the poll makes one every second) with the state of then.
        state->environment_unsaid = state->environment_unsaid || changed;
        const auto now = std::chrono::steady_clock::now();
        if (state->environment_unsaid &&
            (!state->environment_said_at ||
             now - *state->environment_said_at >= environment_line_gap)) {
            line = fmt::format("Environment: locked={}, sleeping={}, blocked={}", state->locked,
                               state->sleeping, state->blocked);
            state->environment_said_at = now;
            state->environment_unsaid = false;
        }
        if (state->locked || state->sleeping) {
            state->model.set_suppressed(true);
            hide = true;
        } else {
            state->model.set_suppressed(state->blocked);
            hide = state->blocked;
        }
        if (hide) {
            // The page confirms what it shows again before the window comes back.
            state->ready_acknowledgement.reset();
            (void)engine.set_shown(false);
        }
    }
    if (!line.empty()) {
        support::log_line(support::LogTopic::mox, line);
    }
    if (hide) {
        if (const auto window = app.get_window(overlay_window_label)) {
            (void)window->hide();
        }
    }
    request_sync(app, engine);
}

} // namespace

void apply_environment(const shell::AppHandle& app, std::optional<bool> locked,
                       std::optional<bool> sleeping, std::optional<bool> blocked) {
    apply_to(app, *engine_of(app), locked, sleeping, blocked);
}

void start_overlay_watchers(const shell::AppHandle& app) {
    const auto engine = engine_of(app);
    if (Status watched = watch_session_events(app); !watched) {
        support::log_line(support::LogTopic::mox, "Наблюдение за desktop-сессией недоступно: {}",
                          watched.error());
        auto state = engine->lock();
        state->model.availability = "unsupported";
        state->model.set_suppressed(true);
    }
    start_pointer_watch(app);
    request_sync(app);
}

void disable_overlay(const shell::AppHandle& app) {
    const auto engine = app.try_state<Engine>();
    // The exit and the update installer both come here; the first switches the overlay off.
    if (!engine || !engine->disable()) {
        return;
    }
    engine->wake_all();
    // The thread never waits for the event loop, so joining it here cannot deadlock.
    stop_pointer_watch(app);
    {
        auto state = engine->lock();
        state->model.reset_session(std::string());
        state->hit_regions.clear();
    }
    if (const auto window = app.get_window(overlay_window_label)) {
        (void)window->hide();
    }
    // The watch's subscriptions belong to the main loop.
    (void)app.run_on_main_thread([weak = app.downgrade()] {
        if (const auto live = weak.lock()) {
            unwatch_session_events(*live);
        }
    });
}

void poll_desktop_activity(const shell::AppHandle& app) {
    const auto conditions = app.try_state<DesktopConditions>();
    const auto engine = app.try_state<Engine>();
    // Without a watch nothing can be read: an overlay whose watch failed stays suppressed.
    if (!conditions || !engine || !conditions->watching()) {
        return;
    }
    apply_to(app, *engine, conditions->locked(), std::nullopt, conditions->blocked());
}

} // namespace merrowtalk::mox
