/*
 * Brings the window and pages into line with the model in one pass: create the window if it is
 * wanted, take a locked SyncRun, hide or place the window, send the state, and show the window
 * once its page has acknowledged that very state. The window and page calls work from the run's
 * copies with the lock released. A new revision therefore reaches the page first, and the page's
 * acknowledgement asks for the later run that shows the window.
 */
#include "mox_overlay/sync.hpp"

#include "mox_overlay/labels.hpp"
#include "mox_overlay/overlay_window.hpp"
#include "mox_overlay/placement.hpp"
#include "mox_overlay/position_file.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace merrowtalk::mox {

SyncRun take_sync_run(EngineState& state, std::uint64_t now) {
    SyncRun run;
    // Must come before the snapshot, so that the snapshot describes the model after the expiries.
    state.model.expire(now);
    run.snapshot = build_snapshot(state.model, now);
    run.emit = state.last_synced_revision != run.snapshot.revision;
    state.last_synced_revision = run.snapshot.revision;
    // Reading and clearing in one step under the lock lets a request raised later survive for the
    // next run.
    run.needs_placement = std::exchange(state.needs_placement, false);
    run.acknowledgement = state.ready_acknowledgement;
    return run;
}

namespace {

// A window operation the mascot cannot do without failed; the chat page offers a retry.
void mark_unavailable(Engine& engine) {
    // Takes the lock itself, so callers must have released theirs.
    auto state = engine.lock();
    state->model.availability = "error";
    ++state->model.revision;
}

bool acknowledged(const SyncRun& run) {
    return run.acknowledgement && run.acknowledgement->epoch == run.snapshot.epoch &&
           run.acknowledgement->revision == run.snapshot.revision;
}

} // namespace

Status show_window_no_activate(const shell::Window& window) {
    // The window was built with focus_on_show off, so mapping it does not take the focus.
    return window.show();
}

void sync_overlay(const shell::AppHandle& app) {
    const auto engine = engine_of(app);
    if (!engine->enabled()) {
        return;
    }
    std::optional<shell::Window> window = app.get_window(overlay_window_label);

    bool wanted = false;
    {
        // A first look that takes nothing from the state; it only tells whether a window has to be
        // created, which then happens unlocked.
        auto state = engine->lock();
        wanted = build_snapshot(state->model, support::now_millis()).desktop_active;
    }
    if (wanted && !window) {
        auto created = create_overlay_window(app);
        if (created) {
            window = std::move(created.value());
        } else {
            support::log_line(support::LogTopic::mox, "Не удалось создать окно: {}",
                              created.error());
            mark_unavailable(*engine);
        }
    }

    SyncRun run;
    {
        // Locked again after the creation attempt: if that failed, this snapshot already carries
        // the error and the raised revision, so the chat page hears of it in the same run.
        auto state = engine->lock();
        run = take_sync_run(*state, support::now_millis());
    }

    if (window) {
        if (!run.snapshot.desktop_active) {
            engine->set_shown(false);
            (void)window->hide();
        }
        if (run.needs_placement) {
            // Saving re-places and requests a sync itself; placing alone needs one asked for.
            if (!save_position(app, *window)) {
                if (apply_placement(app, *window)) {
                    request_sync(app);
                }
            }
        }
    }

    if (run.emit) {
        const std::string payload = snapshot_json(run.snapshot);
        (void)app.emit_to_json(main_window_label, state_event, payload);
        if (window) {
            (void)app.emit_to_json(overlay_window_label, state_event, payload);
        }
    }

    if (window && run.snapshot.desktop_active && acknowledged(run)) {
        auto visible = window->is_visible();
        // A failed visibility query counts as not visible, so the window is shown again.
        if (!(visible && visible.value())) {
            if (Status shown = show_window_no_activate(*window); shown) {
                engine->set_shown(true);
            } else {
                support::log_line(support::LogTopic::mox, "Не удалось показать окно: {}",
                                  shown.error());
                mark_unavailable(*engine);
                // The state of this run has already gone out, so another run has to send the
                // error.
                request_sync(app);
            }
        }
    }

    // While the chat is on screen the caption speaks of the mascot the page has chosen; otherwise
    // of the window on the desktop.
    const bool main_visible = engine->chat_window().visible(app);
    bool overlay_visible = false;
    if (main_visible) {
        overlay_visible = run.snapshot.preferences.kind.has_value();
    } else if (run.snapshot.desktop_active) {
        if (auto overlay = app.get_window(overlay_window_label)) {
            auto visible = overlay->is_visible();
            overlay_visible = visible && visible.value();
        }
    }
    engine->chat_window().caption_tray(app, main_visible, overlay_visible);
}

} // namespace merrowtalk::mox
