#include "mox_overlay/engine.hpp"

#include "mox_overlay/sync.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"

#include <cstdlib>
#include <exception>

namespace merrowtalk::mox {

namespace {

[[noreturn]] void fatal(const char* what) {
    support::log_line(support::LogTopic::mox, what);
    std::abort();
}

} // namespace

Engine::Lock::Lock(Engine& engine)
    : engine_(&engine), lock_(engine.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
    if (engine_->poisoned_) {
        fatal("the overlay engine's lock was left by a failed holder");
    }
}

Engine::Lock::~Lock() {
    if (std::uncaught_exceptions() > exceptions_at_entry_) {
        engine_->poisoned_ = true;
    }
}

void Engine::Lock::wait_for(std::chrono::milliseconds timeout) {
    engine_->condition_.wait_for(lock_, timeout);
    if (engine_->poisoned_) {
        fatal("the overlay engine's lock was left by a failed holder");
    }
}

Engine::Engine(OverlayModel model, ChatWindowHooks chat_window)
    : chat_window_(std::move(chat_window)) {
    state_.model = std::move(model);
}

Engine::Lock Engine::lock() {
    return Lock(*this);
}

void create_engine(const shell::AppHandle& app, ChatWindowHooks chat_window) {
    // The container keeps the first Engine when one is already registered.
    (void)app.manage(std::make_shared<Engine>(new_overlay_model(), std::move(chat_window)));
}

std::shared_ptr<Engine> engine_of(const shell::AppHandle& app) {
    auto engine = app.try_state<Engine>();
    if (!engine) {
        fatal("the overlay engine was used before it was created");
    }
    return engine;
}

void request_sync(const shell::AppHandle& app) {
    request_sync(app, *engine_of(app));
}

void request_sync(const shell::AppHandle& app, Engine& engine) {
    engine.wake_one();
    // Posting fails only once the event loop has ended; the job is then dropped unrun. A queued
    // job holds the application weakly, so a job left behind keeps nothing alive.
    (void)app.run_on_main_thread([weak = app.downgrade()] {
        if (auto live = weak.lock()) {
            sync_overlay(*live);
        }
    });
}

void set_main_hidden_to_tray(const shell::AppHandle& app, bool hidden) {
    {
        auto engine = engine_of(app);
        auto state = engine->lock();
        if (state->model.main_hidden_to_tray != hidden) {
            state->model.main_hidden_to_tray = hidden;
            ++state->model.revision;
        }
    }
    request_sync(app);
}

} // namespace merrowtalk::mox
