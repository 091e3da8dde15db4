/*
 * Carries out the chat page's commands in one pattern: take the Engine's lock in an inner block,
 * change the model, leave the block to release the lock, then call request_sync so that the
 * windows and pages catch up. The snapshot command only reads and asks for no sync. Where a
 * command carries an epoch, it is checked here or handed to the model code along with the change,
 * which ties the call to one session.
 */
#include "mox_overlay/session_commands.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/labels.hpp"
#include "mox_overlay/model/preference_sync.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/uuid.hpp"

namespace merrowtalk::mox {

Result<std::string> mox_begin_session(const shell::Window&, const shell::AppHandle& app) {
    std::string epoch = support::uuid_v4();
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        state->model.reset_session(epoch);
    }
    request_sync(app);
    return epoch;
}

Status mox_clear_session(const shell::Window&, const shell::AppHandle& app,
                         std::string_view epoch) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        if (state->model.epoch_matches(epoch)) {
            // The empty epoch ends the session. A late clear that still names A after B has begun
            // fails the match and leaves B running.
            state->model.reset_session(std::string());
        }
    }
    request_sync(app);
    return {};
}

Result<OverlaySnapshot> mox_snapshot(const shell::Window&, const shell::AppHandle& app) {
    const auto engine = engine_of(app);
    auto state = engine->lock();
    return build_snapshot(state->model, support::now_millis());
}

Status mox_pause(const shell::Window&, const shell::AppHandle& app, std::string_view epoch,
                 std::optional<std::uint64_t> until) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        if (state->model.epoch_matches(epoch)) {
            state->model.set_paused(until, support::now_millis());
        }
    }
    request_sync(app);
    return {};
}

Status mox_sync_preferences(const shell::Window&, const shell::AppHandle& app,
                            std::string_view epoch, Preferences preferences) {
    PreferenceSyncOutcome outcome;
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        outcome = sync_preferences(state->model, epoch, std::move(preferences));
        if (outcome.hide) {
            // The window comes back only after the page acknowledges the text-free state.
            state->ready_acknowledgement.reset();
            engine->set_shown(false);
        }
    }
    if (!outcome.accepted) {
        return {};
    }
    // The decision was copied out of the locked block, so this window call runs with the lock
    // released, and the window goes without waiting for a sync run.
    if (outcome.hide) {
        if (auto overlay = app.get_window(overlay_window_label)) {
            (void)overlay->hide();
        }
    }
    request_sync(app);
    return {};
}

Status mox_test_notification(const shell::Window&, const shell::AppHandle& app) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        OverlayModel& model = state->model;
        // A stored pause counts even when its end has passed: no expiry runs here.
        if (!model.preferences.announce || model.suppressed || model.paused_until) {
            return make_error("announcements unavailable");
        }
        // The user's earlier hide would keep desktop_active false, so it is lifted together with
        // the test. The new revision matters too: with an unchanged one the sync run sends the
        // pages nothing.
        model.test_notification = true;
        model.hidden_by_user = false;
        ++model.revision;
    }
    request_sync(app);
    return {};
}

Status mox_navigation_result(const shell::Window&, const shell::AppHandle& app,
                             std::string_view epoch, std::string_view request_id,
                             std::string_view result) {
    {
        const auto engine = engine_of(app);
        auto state = engine->lock();
        state->model.record_navigation_result(epoch, request_id, result, support::now_millis());
    }
    request_sync(app);
    return {};
}

} // namespace merrowtalk::mox
