#include "mox_overlay/lifecycle.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/pointer_watch.hpp"

namespace merrowtalk::mox {

void start_overlay_watchers(const shell::AppHandle& app) {
    start_pointer_watch(app);
    request_sync(app);
}

void disable_overlay(const shell::AppHandle& app) {
    auto engine = app.try_state<Engine>();
    if (!engine) {
        return;
    }
    engine->disable();
    engine->wake_all();
    // The thread never waits for the event loop, so joining it here cannot deadlock.
    stop_pointer_watch(app);
    {
        auto state = engine->lock();
        state->model.reset_session(std::string());
        state->hit_regions.clear();
    }
    if (auto window = app.get_window(overlay_label)) {
        (void)window->hide();
    }
}

void poll_desktop_activity(const shell::AppHandle&) {}

} // namespace merrowtalk::mox
