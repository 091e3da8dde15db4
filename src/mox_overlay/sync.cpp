#include "mox_overlay/sync.hpp"

#include "app/handlers.hpp"
#include "mox_overlay/labels.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"

namespace merrowtalk::mox {

SyncRun take_sync_run(EngineState& state, std::uint64_t now) {
    SyncRun run;
    state.model.expire(now);
    run.snapshot = build_snapshot(state.model, now);
    run.emit = state.last_synced_revision != run.snapshot.revision;
    state.last_synced_revision = run.snapshot.revision;
    run.needs_placement = std::exchange(state.needs_placement, false);
    run.acknowledgement = state.ready_acknowledgement;
    return run;
}

void sync_overlay(const shell::AppHandle& app) {
    const auto engine = engine_of(app);
    if (!engine->enabled()) {
        return;
    }
    const std::optional<shell::Window> window = app.get_window(overlay_window_label);

    // Seam: creating the overlay window when the mascot belongs on the desktop belongs to the
    // overlay window's module (creation, placement, the position file). Until it is wired here,
    // the sync works with the window that exists.

    SyncRun run;
    {
        auto state = engine->lock();
        run = take_sync_run(*state, support::now_millis());
    }

    if (window && !run.snapshot.desktop_active) {
        engine->set_shown(false);
        (void)window->hide();
    }
    // Seam: re-placing the window when run.needs_placement is set (save_position, then
    // apply_placement) joins here with the overlay window's module.

    if (run.emit) {
        const std::string payload = snapshot_json(run.snapshot);
        (void)app.emit_to_json(main_window_label, state_event, payload);
        if (window) {
            (void)app.emit_to_json(overlay_window_label, state_event, payload);
        }
    }

    // Seam: showing the window without activation once run.acknowledgement equals the snapshot's
    // epoch and revision joins here with the overlay window's module.

    // While the chat is on screen the caption speaks of the mascot the page has chosen; otherwise
    // of the window on the desktop.
    const bool main_visible = app::main_window_visible(app);
    bool overlay_visible = false;
    if (main_visible) {
        overlay_visible = run.snapshot.preferences.kind.has_value();
    } else if (run.snapshot.desktop_active) {
        if (auto overlay = app.get_window(overlay_window_label)) {
            auto visible = overlay->is_visible();
            overlay_visible = visible && visible.value();
        }
    }
    app::sync_tray_labels(app, main_visible, overlay_visible);
}

} // namespace merrowtalk::mox
