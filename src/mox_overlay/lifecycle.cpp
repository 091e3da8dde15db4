#include "mox_overlay/lifecycle.hpp"

#include "mox_overlay/engine.hpp"

namespace merrowtalk::mox {

void start_overlay_watchers(const shell::AppHandle& app) {
    request_sync(app);
}

void disable_overlay(const shell::AppHandle& app) {
    auto engine = app.try_state<Engine>();
    if (!engine) {
        return;
    }
    engine->disable();
    engine->wake_all();
    {
        auto state = engine->lock();
        state->model.reset_session(std::string());
        state->hit_regions.clear();
    }
    if (auto window = app.get_window(overlay_label)) {
        (void)window->hide();
    }
}

Status run_named_action(const shell::AppHandle&, std::string_view name) {
    for (std::string_view known : {"show", "hide", "pause", "resume", "reset"}) {
        if (name == known) {
            return make_error("mascot actions are not available yet");
        }
    }
    return make_error("unknown action");
}

} // namespace merrowtalk::mox
