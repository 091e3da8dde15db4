/*
 * Carries out mascot actions against the shared overlay model. handle_action checks the session
 * and picks a handler by kind; the handlers change the model in short locked blocks, then emit
 * events to the chat page and move or show windows with the lock released. Paths that succeed end
 * in a sync request, directly or through save_position. What a handler needs after its locked
 * block is copied out of it first.
 */
#include "mox_overlay/action_handling.hpp"

#include "mox_overlay/engine.hpp"
#include "mox_overlay/labels.hpp"
#include "mox_overlay/overlay_window.hpp"
#include "mox_overlay/placement.hpp"
#include "mox_overlay/position_file.hpp"
#include "mox_overlay/snapshot.hpp"
#include "shell/app.hpp"
#include "support/clock.hpp"
#include "support/saturating.hpp"
#include "support/uuid.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace merrowtalk::mox {
namespace {

// nlohmann::json keeps its keys sorted, which is the order the chat page reads them in.
using Payload = nlohmann::json;

// The replace handler turns invalid UTF-8 into the replacement character, where the default
// handler would throw out of dump.
Status emit_to_main(const shell::AppHandle& app, std::string_view event, const Payload& payload) {
    return app.emit_to_json(main_window_label, event,
                            payload.dump(-1, ' ', false, Payload::error_handler_t::replace));
}

// A missing target becomes an explicit null, so the "target" key is present in each navigate
// event.
Payload target_payload(const std::optional<Target>& target) {
    if (!target) {
        return nullptr;
    }
    return Payload{
        {"eventId", target->event_id}, {"roomId", target->room_id}, {"sequence", target->sequence}};
}

// The pause and the show and reset actions tell the chat page the pause is over with a null end.
Payload pause_payload(const std::string& epoch, std::optional<std::uint64_t> until) {
    Payload payload{{"epoch", epoch}, {"until", nullptr}};
    if (until) {
        payload["until"] = *until;
    }
    return payload;
}

// The ordinary end of an action: the model changed (or not) under the lock, now both pages hear.
Status synced(const shell::AppHandle& app) {
    request_sync(app);
    return {};
}

// Takes the Engine lock itself, so callers must have released theirs.
void record_failed_navigation(Engine& engine, const std::string& epoch,
                              const std::string& request_id) {
    engine.lock()->model.record_navigation_result(epoch, request_id, "failed",
                                                  support::now_millis());
}

// Open, character and inbox: the chat page is brought up and asked to open the target.
Status navigate(const shell::AppHandle& app, Engine& engine, Action action) {
    const bool inbox = action.kind == ActionKind::inbox;
    // The same id goes into the model's navigation record and into the event, which ties a later
    // result to this request.
    const std::string request_id = support::uuid_v4();
    // Has three outcomes: empty when the click was refused, an error when the model would not
    // begin, or the record of the navigation under way.
    std::optional<Result<NavigationRecord>> began;
    {
        auto state = engine.lock();
        OverlayModel& model = state->model;
        // A click on the mascot opens the chat only where the user asked for it and the chat is
        // away in the tray; otherwise it changes nothing.
        const bool refused = action.kind == ActionKind::character &&
                             (!model.preferences.restore_on_click || !model.main_hidden_to_tray);
        if (!refused) {
            // Open brings its own target, character takes the message shown at this moment, and
            // inbox leaves it empty. A character click with no message on show also goes on
            // without a target.
            std::optional<Target> target;
            const bool dismiss_on_open = action.kind == ActionKind::open;
            if (action.kind == ActionKind::open) {
                target = std::move(action.target);
            } else if (action.kind == ActionKind::character) {
                const OverlaySnapshot snapshot = build_snapshot(model, support::now_millis());
                if (snapshot.message) {
                    target = target_of(*snapshot.message);
                }
            }
            began.emplace(model.begin_navigation(request_id, std::move(target), dismiss_on_open,
                                                 support::now_millis()));
        }
    }
    // A refused click counts as success; the model was not touched.
    if (!began) {
        return synced(app);
    }
    if (!*began) {
        return make_error(began->error());
    }
    const NavigationRecord& record = began->value();
    // The window has to be up before its page is told to navigate. If it cannot be shown, the
    // navigation is marked failed and the caller gets the error.
    if (Status shown = engine.chat_window().show(app); !shown) {
        record_failed_navigation(engine, record.epoch, record.request_id);
        request_sync(app);
        return shown;
    }
    const Payload payload{{"epoch", record.epoch},
                          {"inbox", inbox},
                          {"requestId", record.request_id},
                          {"target", target_payload(record.target)}};
    // A failed emission is recorded in the model only; the action itself still answers success.
    if (!emit_to_main(app, navigate_event, payload)) {
        record_failed_navigation(engine, record.epoch, record.request_id);
    }
    return synced(app);
}

Status hide(const shell::AppHandle& app, Engine& engine, const std::string& epoch) {
    // Asked before locking, because a holder of the Engine lock may make no window request.
    const bool main_visible = engine.chat_window().visible(app);
    {
        auto state = engine.lock();
        state->model.hidden_by_user = true;
        // The revision marks the model as changed for whoever compares it with the one last
        // synced.
        ++state->model.revision;
    }
    if (main_visible) {
        (void)emit_to_main(app, hide_event, Payload{{"epoch", epoch}});
    }
    return synced(app);
}

Status pause_or_resume(const shell::AppHandle& app, Engine& engine, const std::string& epoch,
                       bool pause) {
    // Stays empty for a resume, which clears the pause in the model and sends the page a null end.
    std::optional<std::uint64_t> until;
    {
        auto state = engine.lock();
        if (pause) {
            // At a clock of 5,000,000 ms the pause ends at 6,800,000. The addition saturates, so
            // it cannot wrap round to an end in the past.
            until = support::saturating_add(support::now_millis(), action_pause_ms);
        }
        state->model.set_paused(until, support::now_millis());
    }
    (void)emit_to_main(app, pause_event, pause_payload(epoch, until));
    return synced(app);
}

Status show(const shell::AppHandle& app, Engine& engine, const std::string& epoch) {
    const bool main_visible = engine.chat_window().visible(app);
    {
        auto state = engine.lock();
        // Follows what is really on screen, so showing the mascot while the chat is open does not
        // claim that the chat is in the tray.
        state->model.main_hidden_to_tray = !main_visible;
        state->model.restore_overlay();
        state->model.reset_sequence = 0;
        // An existing overlay page is reloaded below, so its earlier word that it rendered no
        // longer counts.
        state->ready_acknowledgement.reset();
    }
    (void)emit_to_main(app, pause_event, pause_payload(epoch, std::nullopt));
    if (main_visible) {
        (void)emit_to_main(app, show_event, Payload{{"epoch", epoch}});
    }
    // The window is made by the sync when the mascot belongs on the desktop; one that exists
    // goes back to the default spot and shows its page afresh.
    if (auto window = app.get_window(overlay_window_label)) {
        // Placing, saving and reloading run in this order, and the first failure skips the rest.
        // The model change and the events before them stay in force.
        if (Status placed = compute_placement(app, *window, true, false); !placed) {
            return placed;
        }
        if (Status saved = save_position(app, *window); !saved) {
            return saved;
        }
        if (Status reloaded = window->reload(); !reloaded) {
            return reloaded;
        }
    }
    return synced(app);
}

Status reset(const shell::AppHandle& app, Engine& engine, const std::string& epoch) {
    // Splits the reset in two: with the chat on screen only an event goes out and the model stays
    // as it is; otherwise the overlay window is reset here.
    const bool main_visible = engine.chat_window().visible(app);
    if (main_visible) {
        // The chat page shows the mascot itself while it is on screen; it resets its own.
        (void)emit_to_main(app, reset_event, Payload{{"epoch", epoch}});
        return synced(app);
    }
    {
        auto state = engine.lock();
        state->model.main_hidden_to_tray = true;
        state->model.restore_overlay();
        // Counts up with each reset of the overlay, where show sets it back to zero.
        ++state->model.reset_sequence;
        state->ready_acknowledgement.reset();
    }
    (void)emit_to_main(app, pause_event, pause_payload(epoch, std::nullopt));
    std::optional<shell::Window> window = app.get_window(overlay_window_label);
    // The window is made here and not left to the sync, since the placement just below needs one
    // at once.
    if (!window) {
        auto created = create_overlay_window(app);
        if (!created) {
            return make_error(created.error());
        }
        window = std::move(created.value());
    }
    if (Status placed = compute_placement(app, *window, true, true); !placed) {
        return placed;
    }
    // Saving places the window again and asks for the sync.
    return save_position(app, *window);
}

} // namespace

Status handle_action(const shell::AppHandle& app, std::string_view epoch, Action action) {
    // The shared pointer keeps the Engine alive until the action is done.
    const auto engine = engine_of(app);
    std::string session;
    {
        auto state = engine->lock();
        if (!state->model.epoch_matches(epoch)) {
            return make_error("stale session");
        }
        // Copied so that the handlers can put it in their events after the lock is gone.
        session = state->model.epoch;
    }
    switch (action.kind) {
    case ActionKind::open:
    case ActionKind::character:
    case ActionKind::inbox:
        return navigate(app, *engine, std::move(action));
    case ActionKind::dismiss:
        // A dismiss without a target changes nothing but still syncs.
        if (action.target) {
            engine->lock()->model.dismiss_target(*action.target);
        }
        return synced(app);
    case ActionKind::pin:
        // An empty target would act as unpin, since both pass an empty optional.
        engine->lock()->model.set_pinned(std::move(action.target));
        return synced(app);
    case ActionKind::unpin:
        engine->lock()->model.set_pinned(std::nullopt);
        return synced(app);
    case ActionKind::next: {
        auto state = engine->lock();
        RoomQueue& queue = state->model.room_queue;
        // Moves the front room to the back, so A, B, C becomes B, C, A, and drops the pin. With
        // fewer than two rooms there is nothing to turn, and the pin and revision stay.
        if (queue.size() >= 2) {
            queue.push_back(std::move(queue.front()));
            queue.pop_front();
            state->model.pinned.reset();
            ++state->model.revision;
        }
        // Breaks instead of returning synced directly: leaving this scope releases the lock first.
        // On the main thread the sync runs at once and must find the Engine unlocked.
        break;
    }
    case ActionKind::hide:
        return hide(app, *engine, session);
    case ActionKind::pause:
    case ActionKind::resume:
        return pause_or_resume(app, *engine, session, action.kind == ActionKind::pause);
    case ActionKind::show:
        return show(app, *engine, session);
    case ActionKind::reset:
        return reset(app, *engine, session);
    }
    return synced(app);
}

} // namespace merrowtalk::mox
