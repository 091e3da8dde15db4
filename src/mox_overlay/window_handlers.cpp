/*
 * Turns window events into model changes: each handled event stores what happened under the
 * Engine's lock and leaves the rest to a requested sync run. A close also hides the window at
 * once. The stored handler looks up the application and the window anew for each event and drops
 * the event if either is gone.
 */
#include "mox_overlay/window_handlers.hpp"

#include "mox_overlay/engine.hpp"
#include "shell/app.hpp"

namespace merrowtalk::mox {

void on_overlay_window_event(const shell::AppHandle& app, const shell::Window& window,
                             const shell::WindowEvent& event) {
    switch (event.kind) {
    case shell::WindowEventKind::close_requested: {
        const auto engine = engine_of(app);
        if (!engine->enabled()) {
            return;
        }
        event.prevent_close();
        {
            auto state = engine->lock();
            // Without this stored hide, a later sync run could show the window again.
            state->model.hidden_by_user = true;
            ++state->model.revision;
        }
        engine->set_shown(false);
        (void)window.hide();
        request_sync(app);
        return;
    }
    case shell::WindowEventKind::scale_factor_changed: {
        // The temporary lock ends with this statement, so it is released before the sync is
        // requested.
        engine_of(app)->lock()->needs_placement = true;
        request_sync(app);
        return;
    }
    default:
        return;
    }
}

shell::WindowEventHandler overlay_window_event_handler(const shell::AppHandle& app,
                                                       const shell::Window& window) {
    return [weak_app = app.downgrade(), label = window.label()](const shell::WindowEvent& event) {
        auto live = weak_app.lock();
        if (!live) {
            return;
        }
        if (auto overlay = live->get_window(label)) {
            on_overlay_window_event(*live, *overlay, event);
        }
    };
}

bool allow_overlay_navigation(const std::string& page_url, const std::string& requested_url) {
    return requested_url == page_url;
}

void refuse_overlay_new_window(const std::string&) {}

} // namespace merrowtalk::mox
