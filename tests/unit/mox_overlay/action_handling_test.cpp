/*
 * Runs overlay actions against a headless desktop and checks their effects: the returned status,
 * the model's new state, the events sent to the chat page, and whether a sync ran. A table holds
 * the expected outcome for one action and one starting state per row, and a single parameterized
 * test plays the rows. The tests after it cover what a row cannot express, such as stale sessions,
 * a window that fails, placement on screen, and the command and named entry points. They share a
 * fixture whose mark must be set before the action, since events and syncs are counted from it.
 */
#include "desktop_fixture.hpp"
#include "mox_overlay/action_commands.hpp"
#include "mox_overlay/action_handling.hpp"
#include "mox_overlay/overlay_window.hpp"
#include "mox_overlay/sync.hpp"
#include "overlay_fixtures.hpp"
#include "support/clock.hpp"
#include "support/uuid.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace merrowtalk::mox {
namespace {

using fixtures::make_message;
using fixtures::make_target;
using fixtures::test_epoch;
using nlohmann::json;

// The array size must match the list: a shorter list would still compile, and the missing entries
// would be null pointers that the constructor's loop passes on as event names.
constexpr std::array<const char*, 5> action_events = {"mox://hide", "mox://pause", "mox://show",
                                                      "mox://navigate", "mox://reset"};

// A session announcing three rooms (A with sequences 1 and 2, B with 5, C with 9), the chat page
// in "main" listening to every overlay event, and the user's wish to restore the chat on a click.
class Actions : public fixtures::DesktopApp {
protected:
    // The page subscribes before the model is filled, so it is listening by the time a test acts.
    // The check in the loop is a non-fatal one because the fatal assertions of googletest cannot
    // be used in a constructor.
    Actions() : main_(open("main")) {
        for (const char* event : action_events) {
            const auto answer = backend().window("main")->call(
                "plugin:event|listen", json{{"event", event}, {"handler", 1}}.dump());
            EXPECT_TRUE(answer.first) << answer.second;
        }
        // This lock is held until the constructor returns, so the model is replaced and adjusted
        // in one go.
        auto state = engine()->lock();
        state->model = fixtures::announcing_model(false);
        state->model.preferences.restore_on_click = true;
        // Order matters here. The front room is the current one and its newest message is the one
        // shown, so the tests expect $e2 of !a wherever an action works on the shown message.
        state->model.room_queue = {
            QueuedRoom{"!a", {make_message("!a", "$e1", 1), make_message("!a", "$e2", 2)}},
            QueuedRoom{"!b", {make_message("!b", "$e5", 5)}},
            QueuedRoom{"!c", {make_message("!c", "$e9", 9)}},
        };
        state->model.revision = 10;
    }

    // The chat in the tray, as the close handler leaves it.
    void hide_main() {
        // The window and the model record this separately, and both have to say hidden. Setting
        // only one would give the actions a window that contradicts the model.
        backend().window("main")->visible = false;
        engine()->lock()->model.main_hidden_to_tray = true;
    }

    // Settles the pages, then raises the revision unseen: only a sync run after this emits.
    void mark() {
        // The first sync flushes whatever the setup left to announce, so it cannot be mistaken for
        // the action's work. The unseen revision then gives the next sync something to emit even
        // when the action itself changes nothing, which is how a row can expect a sync and an
        // unchanged revision together.
        sync_overlay(handle());
        change_unseen();
        // The counts are taken last, so that states emitted by the sync above fall before the
        // mark.
        states_before_ = states("main").size();
        delivered_before_ = backend().window("main")->delivered.size();
    }

    // Valid only after mark(): with the initial count of zero, states sent during setup would pass
    // for a sync.
    bool synced_since_mark() { return states("main").size() > states_before_; }

    // The overlay events "main" received since the mark, their varying values made fixed:
    // a request id must be a version 4 UUID and becomes "<uuid>", a pause end must lie half an
    // hour after the action and becomes "<until>".
    std::vector<std::pair<std::string, json>> events_since_mark(std::uint64_t before,
                                                                std::uint64_t after) {
        // The two times are clock readings in milliseconds taken just before and just after the
        // action. Callers that expect no events pass zeros, and a timed pause that turned up after
        // all would then fail the range check as well.
        std::vector<std::pair<std::string, json>> out;
        const auto& delivered = backend().window("main")->delivered;
        for (std::size_t i = delivered_before_; i < delivered.size(); ++i) {
            const auto& [event, payload] = delivered[i];
            // State events show that a sync ran, which synced_since_mark() judges. Leaving them in
            // would make the expected lists depend on how many states a sync sends.
            if (event == state_event) {
                continue;
            }
            json value = json::parse(payload);
            if (value.contains("requestId")) {
                const std::string id = value["requestId"];
                // Index 14 is the version digit, after eight digits, a dash, four digits and
                // another dash. The canonical check comes first, so a shorter string is never
                // indexed there.
                EXPECT_TRUE(support::is_canonical_uuid(id) && id[14] == '4') << id;
                value["requestId"] = "<uuid>";
            }
            // A null end means that the pause is over and is kept as null, so that rows can tell
            // the end of a pause from the start of one.
            if (value.contains("until") && value["until"].is_number_unsigned()) {
                const std::uint64_t until = value["until"];
                // The action reads the clock somewhere between the two readings, so the end is
                // only known as a range. With readings of 1000 and 1004 and a pause of 1800000, it
                // must lie from 1801000 to 1801004.
                EXPECT_GE(until, before + action_pause_ms);
                EXPECT_LE(until, after + action_pause_ms);
                value["until"] = "<until>";
            }
            out.emplace_back(event, value);
        }
        return out;
    }

    // Returns a copy made under the lock, so a state saved before an action stays as it was while
    // the action changes the engine's own.
    EngineState state() const { return *engine()->lock(); }

    shell::Window main_;
    std::size_t states_before_ = 0;
    std::size_t delivered_before_ = 0;
};

Action with_target(ActionKind kind, Target target) {
    return Action::with_target(kind, std::move(target));
}

Action plain(ActionKind kind) {
    return Action::without_target(kind);
}

// One row of the table. The test applies main_hidden first, then arrange, then sets the mark and
// runs the action, so nothing done by the first two counts as an effect of it.
struct ActionCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    std::string id;
    std::string name;
    bool main_hidden;
    // Must hold a callable, since the test calls it without looking; rows with nothing to arrange
    // pass the empty function below. It runs under the engine lock.
    std::function<void(EngineState&)> arrange;
    Action action;
    std::string error; // empty: success
    // Compared as a whole and in order, so an extra event fails the row just as a missing one
    // does. Request ids and pause ends appear as their placeholders.
    std::vector<std::pair<std::string, json>> events;
    bool synced;
    // May be null when the status, events and sync say enough. The first state is copied after the
    // mark, so its revision already includes the unseen change.
    std::function<void(const EngineState& before, const EngineState& after)> check;
};

// Found by googletest through the argument's namespace. Without it, a failing row would be printed
// as raw bytes.
void PrintTo(const ActionCase& c, std::ostream* os) {
    *os << c.id;
}

// Pass nullptr as the target for a navigation without one: the key stays in the payload with a
// null value, and a payload lacking the key would not compare equal.
json navigate_payload(bool inbox, json target) {
    return json{
        {"epoch", test_epoch}, {"inbox", inbox}, {"requestId", "<uuid>"}, {"target", target}};
}

json target_json(const char* room, const char* event, std::uint64_t sequence) {
    return json{{"eventId", event}, {"roomId", room}, {"sequence", sequence}};
}

const json epoch_only{{"epoch", test_epoch}};
// The null has to be present, because it is what distinguishes the end of a pause from an event
// without an end time.
const json pause_over{{"epoch", test_epoch}, {"until", nullptr}};

void nothing(EngineState&) {}

// Rows start from the fixture's three rooms with restore on click switched on, and arrange only
// what differs from that. A fatal assertion inside a check leaves just that lambda, which is
// enough to keep the lines below it from reading an empty optional or a missing room.
std::vector<ActionCase> action_cases() {
    return {
        {"open",
         "open asks the chat to open the target and dismiss it once opened",
         true,
         nothing,
         with_target(ActionKind::open, make_target("!a", "$e1", 1)),
         "",
         {{"mox://navigate", navigate_payload(false, target_json("!a", "$e1", 1))}},
         true,
         [](const EngineState&, const EngineState& after) {
             ASSERT_TRUE(after.model.pending_navigation.has_value());
             // This flag separates open from a click on the character, which leads to the same
             // kind of navigation but leaves it false.
             EXPECT_TRUE(after.model.pending_navigation->dismiss_on_open);
             EXPECT_EQ(after.model.pending_navigation->target, make_target("!a", "$e1", 1));
             EXPECT_FALSE(after.model.main_hidden_to_tray) << "the chat was not brought up";
         }},
        {"open_unretained",
         "open of a message no longer retained is refused",
         true,
         nothing,
         with_target(ActionKind::open, make_target("!a", "$e7", 7)),
         "target unavailable",
         {},
         false,
         [](const EngineState& before, const EngineState& after) {
             // The refusal comes before any change: no navigation is left waiting, the chat stays
             // in the tray and the revision stands still. This is also the one row that expects no
             // sync.
             EXPECT_FALSE(after.model.pending_navigation.has_value());
             EXPECT_TRUE(after.model.main_hidden_to_tray);
             EXPECT_EQ(after.model.revision, before.model.revision);
         }},
        {"character",
         "character opens the shown message while the chat is in the tray",
         true,
         nothing,
         plain(ActionKind::character),
         "",
         {{"mox://navigate", navigate_payload(false, target_json("!a", "$e2", 2))}},
         true,
         [](const EngineState&, const EngineState& after) {
             // The expected event names $e2 although the action carries no target, because the
             // target is taken from the newest message of the front room.
             ASSERT_TRUE(after.model.pending_navigation.has_value());
             EXPECT_FALSE(after.model.pending_navigation->dismiss_on_open);
         }},
        {"character_without_message",
         "character without a shown message opens the chat with no target",
         true,
         [](EngineState& s) { s.model.room_queue.clear(); },
         plain(ActionKind::character),
         "",
         {{"mox://navigate", navigate_payload(false, nullptr)}},
         true,
         nullptr},
        {"character_chat_on_screen",
         "character does nothing while the chat is on screen",
         false,
         nothing,
         plain(ActionKind::character),
         "",
         {},
         true,
         [](const EngineState& before, const EngineState& after) {
             EXPECT_FALSE(after.model.pending_navigation.has_value());
             // The revision is the same as before the action, yet the row expects a sync. The
             // unseen change made by mark() is what that sync emits.
             EXPECT_EQ(after.model.revision, before.model.revision);
         }},
        {"character_not_wanted",
         "character does nothing unless the user asked to restore the chat",
         true,
         [](EngineState& s) { s.model.preferences.restore_on_click = false; },
         plain(ActionKind::character),
         "",
         {},
         true,
         [](const EngineState&, const EngineState& after) {
             // The chat is hidden as in the successful rows, so the preference alone makes the
             // difference here.
             EXPECT_FALSE(after.model.pending_navigation.has_value());
             EXPECT_TRUE(after.model.main_hidden_to_tray);
         }},
        {"inbox",
         "inbox opens the chat's inbox",
         true,
         nothing,
         plain(ActionKind::inbox),
         "",
         {{"mox://navigate", navigate_payload(true, nullptr)}},
         true,
         [](const EngineState&, const EngineState& after) {
             ASSERT_TRUE(after.model.pending_navigation.has_value());
             // A navigation is pending without a target, which matches the null target in the
             // event; only the inbox flag tells the page where to go.
             EXPECT_FALSE(after.model.pending_navigation->target.has_value());
         }},
        {"dismiss",
         "dismiss drops the message and the older ones of its room",
         true,
         nothing,
         with_target(ActionKind::dismiss, make_target("!a", "$e2", 2)),
         "",
         {},
         true,
         [](const EngineState& before, const EngineState& after) {
             // Dismissing sequence 2 also removes sequence 1. That empties !a, and an empty room
             // leaves the queue, so two rooms remain and !b moves to the front.
             ASSERT_EQ(after.model.room_queue.size(), 2u);
             EXPECT_EQ(after.model.room_queue.front().room_id, "!b");
             // Removing two messages and their room counts as a single change.
             EXPECT_EQ(after.model.revision, before.model.revision + 1);
         }},
        {"pin",
         "pin keeps the message on the bubble",
         true,
         nothing,
         with_target(ActionKind::pin, make_target("!b", "$e5", 5)),
         "",
         {},
         true,
         [](const EngineState&, const EngineState& after) {
             // The pinned message belongs to the second room, so pinning does not depend on being
             // at the front of the queue.
             EXPECT_EQ(after.model.pinned, make_target("!b", "$e5", 5));
         }},
        {"unpin",
         "unpin lets it go",
         true,
         [](EngineState& s) { s.model.pinned = make_target("!b", "$e5", 5); },
         plain(ActionKind::unpin),
         "",
         {},
         true,
         [](const EngineState&, const EngineState& after) {
             EXPECT_FALSE(after.model.pinned.has_value());
         }},
        {"next",
         "next moves the current room to the back and unpins",
         true,
         [](EngineState& s) { s.model.pinned = make_target("!b", "$e5", 5); },
         plain(ActionKind::next),
         "",
         {},
         true,
         [](const EngineState& before, const EngineState& after) {
             // The queue turns from !a, !b, !c to !b, !c, !a. No room is lost, and the rotation
             // and the unpinning together raise the revision once.
             ASSERT_EQ(after.model.room_queue.size(), 3u);
             EXPECT_EQ(after.model.room_queue[0].room_id, "!b");
             EXPECT_EQ(after.model.room_queue[1].room_id, "!c");
             EXPECT_EQ(after.model.room_queue[2].room_id, "!a");
             EXPECT_FALSE(after.model.pinned.has_value());
             EXPECT_EQ(after.model.revision, before.model.revision + 1);
         }},
        {"next_one_room",
         "next with one room changes nothing",
         true,
         [](EngineState& s) { s.model.room_queue.resize(1); },
         plain(ActionKind::next),
         "",
         {},
         true,
         [](const EngineState& before, const EngineState& after) {
             // A rotation of one room would give the same queue, so it must not pass for a change.
             EXPECT_EQ(after.model.revision, before.model.revision);
         }},
        {"hide_chat_on_screen",
         "hide tells the chat on screen",
         false,
         nothing,
         plain(ActionKind::hide),
         "",
         {{"mox://hide", epoch_only}},
         true,
         [](const EngineState& before, const EngineState& after) {
             // The model changes just as it does with the chat in the tray; the difference is the
             // event, which goes out only while the chat is on screen.
             EXPECT_TRUE(after.model.hidden_by_user);
             EXPECT_EQ(after.model.revision, before.model.revision + 1);
         }},
        {"hide_chat_in_tray",
         "hide with the chat in the tray only hides",
         true,
         nothing,
         plain(ActionKind::hide),
         "",
         {},
         true,
         [](const EngineState& before, const EngineState& after) {
             EXPECT_TRUE(after.model.hidden_by_user);
             EXPECT_EQ(after.model.revision, before.model.revision + 1);
         }},
        {"pause",
         "pause lasts half an hour",
         true,
         nothing,
         plain(ActionKind::pause),
         "",
         {{"mox://pause", json{{"epoch", test_epoch}, {"until", "<until>"}}}},
         true,
         [](const EngineState&, const EngineState& after) {
             // Only the presence of an end is checked here, since its value was already held
             // against the clock when the events were collected.
             ASSERT_TRUE(after.model.paused_until.has_value());
         }},
        {"resume",
         "resume ends the pause",
         true,
         [](EngineState& s) { s.model.paused_until = support::now_millis() + 60'000; },
         plain(ActionKind::resume),
         "",
         {{"mox://pause", pause_over}},
         true,
         [](const EngineState&, const EngineState& after) {
             // The arranged pause had a minute left to run, so it was ended by the action and did
             // not simply expire.
             EXPECT_FALSE(after.model.paused_until.has_value());
         }},
        {"show_chat_on_screen",
         "show with the chat on screen tells it to show the mascot",
         false,
         [](EngineState& s) {
             // These are the values that show has to undo: the hidden flag, a reset count of 3 and
             // an acknowledgement of the current revision. Left at their defaults, the checks
             // below would pass without show doing anything.
             s.model.hidden_by_user = true;
             s.model.reset_sequence = 3;
             s.ready_acknowledgement = ReadyAcknowledgement{test_epoch, s.model.revision};
         },
         plain(ActionKind::show),
         "",
         {{"mox://pause", pause_over}, {"mox://show", epoch_only}},
         true,
         [](const EngineState&, const EngineState& after) {
             EXPECT_FALSE(after.model.main_hidden_to_tray);
             EXPECT_FALSE(after.model.hidden_by_user);
             EXPECT_TRUE(after.model.shown_by_user);
             // Showing starts the reset count afresh and drops the old acknowledgement, so the
             // page has to report ready again. The end of a pause is announced too, although none
             // was running.
             EXPECT_EQ(after.model.reset_sequence, 0u);
             EXPECT_FALSE(after.ready_acknowledgement.has_value());
         }},
        {"show_chat_in_tray",
         "show with the chat in the tray puts the mascot on the desktop",
         true,
         [](EngineState& s) { s.model.paused_until = support::now_millis() + 60'000; },
         plain(ActionKind::show),
         "",
         {{"mox://pause", pause_over}},
         true,
         [](const EngineState&, const EngineState& after) {
             // Show does not bring the chat back. It stays in the tray, and no show event is sent
             // to it, because the mascot appears on the desktop instead.
             EXPECT_TRUE(after.model.main_hidden_to_tray);
             EXPECT_FALSE(after.model.paused_until.has_value());
             EXPECT_EQ(after.model.availability, "ready");
         }},
        {"reset_chat_on_screen",
         "reset with the chat on screen is the chat's to do",
         false,
         nothing,
         plain(ActionKind::reset),
         "",
         {{"mox://reset", epoch_only}},
         true,
         [](const EngineState& before, const EngineState& after) {
             // With the chat on screen the engine only passes the request on, so neither the reset
             // count nor the revision moves.
             EXPECT_EQ(after.model.reset_sequence, before.model.reset_sequence);
             EXPECT_EQ(after.model.revision, before.model.revision);
         }},
        {"reset_chat_in_tray",
         "reset with the chat in the tray centres the mascot",
         true,
         nothing,
         plain(ActionKind::reset),
         "",
         {{"mox://pause", pause_over}},
         true,
         [](const EngineState& before, const EngineState& after) {
             // Here the engine does the work itself: it counts the reset, asks for a new placement
             // and also marks the mascot as shown, which is why the end of a pause is announced.
             EXPECT_EQ(after.model.reset_sequence, before.model.reset_sequence + 1);
             EXPECT_TRUE(after.reset_placement);
             EXPECT_TRUE(after.model.shown_by_user);
         }},
    };
}

class ActionTable : public Actions, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(ActionTable, ChangesTheModelTellsTheChatAndSyncs) {
    const ActionCase& c = GetParam();
    SCOPED_TRACE(c.name);
    if (c.main_hidden) {
        hide_main();
    }
    // The lock lasts for this whole statement, so an arrange function must work on the state it is
    // handed and not lock the engine again.
    c.arrange(*engine()->lock());
    mark();
    // Copied after mark() so that a row can compare revisions without allowing for the one that
    // mark() added.
    const EngineState before = state();
    // The two clock readings enclose the action as tightly as possible, because they set the range
    // in which a pause end is accepted.
    const std::uint64_t t0 = support::now_millis();
    const Status result = handle_action(handle(), test_epoch, c.action);
    const std::uint64_t t1 = support::now_millis();
    if (c.error.empty()) {
        EXPECT_TRUE(result.ok()) << result.error();
    } else {
        // Fatal, because the next line reads an error that a successful status does not have.
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(events_since_mark(t0, t1), c.events);
    EXPECT_EQ(synced_since_mark(), c.synced);
    if (c.check) {
        c.check(before, state());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ActionTable, ::testing::ValuesIn(action_cases()),
                         [](const auto& test) { return test.param.id; });

TEST_F(Actions, AStaleOrEmptyEpochChangesNothing) {
    hide_main();
    for (const char* epoch : {"", "5d0c6a52-8f7e-4d0b-9a51-2b7c4e1d9f00"}) {
        // Marked anew for each epoch, so that the second pass does not count what the first pass's
        // own mark sent.
        mark();
        const std::uint64_t before = revision();
        // The three kinds would otherwise change the model, move the mascot and navigate, so the
        // session check has to come before the work of any of them.
        for (ActionKind kind : {ActionKind::hide, ActionKind::reset, ActionKind::inbox}) {
            const Status result = handle_action(handle(), epoch, plain(kind));
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), "stale session");
        }
        EXPECT_EQ(revision(), before);
        EXPECT_TRUE(events_since_mark(0, 0).empty());
        EXPECT_FALSE(synced_since_mark());
    }
    // Without a session even the empty epoch, equal to the session's, is stale.
    engine()->lock()->model.reset_session("");
    const Status result = handle_action(handle(), "", plain(ActionKind::show));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "stale session");
}

TEST_F(Actions, AChatThatCannotBeShownFailsTheNavigation) {
    hide_main();
    // Makes the headless window fail its operations with this text, which must come back after the
    // colon in the error below.
    backend().window("main")->fail_with = "gone away";
    mark();
    const Status result = handle_action(handle(), test_epoch, plain(ActionKind::inbox));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Не удалось восстановить размер окна: gone away");
    // The navigation is withdrawn and recorded as failed, and the page gets no navigate event. A
    // sync still runs, so the failure reaches the pages as state.
    EXPECT_FALSE(state().model.pending_navigation.has_value());
    EXPECT_TRUE(state().model.navigation_failed);
    EXPECT_TRUE(synced_since_mark());
    EXPECT_TRUE(events_since_mark(0, 0).empty());
}

TEST_F(Actions, ShowSendsAnExistingWindowBackToTheDefaultSpotAndReloadsItsPage) {
    hide_main();
    write_position_file(R"({"monitor":"DP-1","x":100,"y":50})");
    // The overlay window exists before the action, which is what makes show reload its page once.
    const shell::Window overlay = bare_overlay({84, 42});
    const Status result = handle_action(handle(), test_epoch, plain(ActionKind::show));
    ASSERT_TRUE(result.ok()) << result.error();
    const auto native = backend().window("mox-overlay");
    EXPECT_EQ(native->position, (shell::PhysicalPosition{1408, 496}));
    EXPECT_EQ(native->reloads, 1);
    // The saved point is not the window's corner. It lies 336 to the right and 356 below: 1408 +
    // 336 = 1744 and 496 + 356 = 852. The earlier position in the file is overwritten.
    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":1744.0,"y":852.0})");
}

TEST_F(Actions, ShowWithoutAWindowLeavesItToTheSync) {
    // The chat on screen: the mascot does not belong on the desktop, so no sync makes a window.
    const Status result = handle_action(handle(), test_epoch, plain(ActionKind::show));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(handle().get_window("mox-overlay").has_value());
    // No placement is saved either, as there is no window to place.
    EXPECT_FALSE(read_position_file().has_value());
}

TEST_F(Actions, ResetWithTheChatInTheTrayMakesTheWindowAndSavesTheCentre) {
    hide_main();
    write_position_file(R"({"monitor":"DP-1","x":100,"y":50})");
    const Status result = handle_action(handle(), test_epoch, plain(ActionKind::reset));
    ASSERT_TRUE(result.ok()) << result.error();
    const auto native = backend().window("mox-overlay");
    // Fatal, because the next line reads through the pointer, which is null if the reset made no
    // window.
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->position, (shell::PhysicalPosition{552, 86}));
    // The same offset applies as for show: 552 + 336 = 888 and 86 + 356 = 442.
    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":888.0,"y":442.0})");
}

TEST_F(Actions, ACommandFromEitherPageReachesTheActions) {
    hide_main();
    const shell::Window overlay = open("mox-overlay", false);
    // An answer pairs success with the reply's text. A command without a result replies with JSON
    // null, and a refusal carries the plain error.
    EXPECT_EQ(dispatch(overlay, "mox_action",
                       json{{"epoch", test_epoch}, {"action", {{"type", "hide"}}}}),
              (std::pair<bool, std::string>(true, "null")));
    EXPECT_TRUE(state().model.hidden_by_user);
    EXPECT_EQ(
        dispatch(main_, "mox_action", json{{"epoch", test_epoch}, {"action", {{"type", "show"}}}}),
        (std::pair<bool, std::string>(true, "null")));
    EXPECT_FALSE(state().model.hidden_by_user);
    EXPECT_EQ(
        dispatch(main_, "mox_action", json{{"epoch", "earlier"}, {"action", {{"type", "next"}}}}),
        (std::pair<bool, std::string>(false, "stale session")));
    // The overlay page may send actions but not this command, which is accepted from the chat page
    // only.
    EXPECT_EQ(dispatch(overlay, "mox_reset_position"),
              (std::pair<bool, std::string>(false, "window is not authorized")));
    EXPECT_EQ(dispatch(main_, "mox_reset_position"), (std::pair<bool, std::string>(true, "null")));
    // A count of exactly one shows that the refused call from the overlay did not reset anything.
    EXPECT_EQ(state().model.reset_sequence, 1u);

    engine()->lock()->model.reset_session("");
    // The command carries no epoch of its own, yet it is still refused once the session has ended.
    EXPECT_EQ(dispatch(main_, "mox_reset_position"),
              (std::pair<bool, std::string>(false, "stale session")));
}

TEST_F(Actions, NamedActionsRunForTheCurrentSession) {
    hide_main();
    // Names must match exactly, including case and blanks. The word open is refused as well,
    // although it is an action kind.
    for (const char* name : {"Show", "", "open", "hide "}) {
        const Status result = run_named_action(handle(), name);
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error(), "unknown action");
    }
    EXPECT_FALSE(state().model.paused_until.has_value());
    // Each pair sets something and then undoes it, pause with resume and hide with show, so each
    // check depends on the call just before it.
    ASSERT_TRUE(run_named_action(handle(), "pause").ok());
    EXPECT_TRUE(state().model.paused_until.has_value());
    ASSERT_TRUE(run_named_action(handle(), "resume").ok());
    EXPECT_FALSE(state().model.paused_until.has_value());
    ASSERT_TRUE(run_named_action(handle(), "hide").ok());
    EXPECT_TRUE(state().model.hidden_by_user);
    ASSERT_TRUE(run_named_action(handle(), "show").ok());
    EXPECT_FALSE(state().model.hidden_by_user);
    ASSERT_TRUE(run_named_action(handle(), "reset").ok());
    EXPECT_EQ(state().model.reset_sequence, 1u);

    engine()->lock()->model.reset_session("");
    // Set after the session is cleared, so that the sync inside mark() does not count against the
    // refused action.
    mark();
    const Status stale = run_named_action(handle(), "show");
    ASSERT_FALSE(stale.ok());
    EXPECT_EQ(stale.error(), "stale session");
    EXPECT_FALSE(synced_since_mark());
}

} // namespace
} // namespace merrowtalk::mox
