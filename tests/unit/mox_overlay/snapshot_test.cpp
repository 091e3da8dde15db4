/*
 * Checks how build_snapshot() derives the state for the pages from a model and a time, and how
 * snapshot_json() writes it. Most tests start from a model ready for the desktop, fill its queue,
 * change one or two fields and build. The time is passed in as a number, so the pause tests need
 * no clock, and building leaves the model as it was. Two tests compare the written text byte for
 * byte, which fixes key order and number format, and the last one parses the text of a full model
 * again.
 */
#include "mox_overlay/model/message_intake.hpp"
#include "mox_overlay/snapshot.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace merrowtalk::mox {
namespace {

using fixtures::announcing_model;
using fixtures::make_message;
using fixtures::make_target;
using fixtures::test_epoch;

// Sends the messages through publish_message() in the given order, so the model arranges the rooms
// by its own rules. Nothing here checks that a message was accepted; a refused one shows up only
// in the caller's expectations.
void queue(OverlayModel& model, std::vector<Message> messages) {
    for (Message& message : messages) {
        publish_message(model, test_epoch, std::move(message), 0);
    }
}

// Everything that keeps the mascot off the desktop is out of the way.
OverlayModel desktop_ready_model() {
    OverlayModel model = announcing_model();
    model.main_hidden_to_tray = true;
    return model;
}

TEST(Snapshot, InitialModelIsWrittenByteForByte) {
    // Missing values are written as null instead of being left out, and whole doubles keep their
    // decimal, as in 0.0. The time passed in leaves no trace, because no pause is set.
    const std::string expected =
        R"({"epoch":"","revision":0,"resetSequence":0,"preferences":{"activity":null,"testingMode":false,)"
        R"("announce":false,"alwaysVisible":false,"fullText":false,"restoreOnClick":false,"kind":null},)"
        R"("mainHiddenToTray":false,"desktopActive":false,"message":null,"pendingRooms":0,)"
        R"("currentRoomMessages":0,"pausedUntil":null,"availability":"ready","suppressed":false,)"
        R"("testNotification":false,"overflowed":false,"navigationFailed":false,"targets":[],)"
        R"("walkLeft":0.0,"walkRight":0.0,"layoutLeft":false,"layoutTop":false})";
    EXPECT_EQ(snapshot_json(build_snapshot(new_overlay_model(), 1'700'000'000'000ULL)), expected);
}

TEST(Snapshot, FullStateIsWrittenInTheDeclaredOrder) {
    OverlayModel model = desktop_ready_model();
    model.preferences.activity = "walk";
    model.preferences.full_text = true;
    // The quotes in the body must come out escaped, which the byte comparison below proves.
    queue(model, {make_message("!a", "$1", 3, "hello \"world\"")});
    model.paused_until.reset();
    // The two walk limits differ, and only one layout flag is set, so swapping the members of
    // either pair would change the text.
    model.walk_left = 280.0;
    model.walk_right = 12.5;
    model.layout_left = true;
    model.reset_sequence = 2;
    // The epoch is spliced in between raw strings; the pieces must join without a gap, since the
    // comparison counts each character. One queued message gives one pending room: the room being
    // announced is counted too.
    const std::string expected =
        R"({"epoch":")" + std::string(test_epoch) +
        R"(","revision":2,"resetSequence":2,)"
        R"("preferences":{"activity":"walk","testingMode":false,"announce":true,"alwaysVisible":false,)"
        R"("fullText":true,"restoreOnClick":false,"kind":"mox"},"mainHiddenToTray":true,)"
        R"("desktopActive":true,"message":{"roomId":"!a","eventId":"$1","roomName":"Room !a",)"
        R"("senderName":"Sender","sequence":3,"body":"hello \"world\""},"pendingRooms":1,)"
        R"("currentRoomMessages":1,"pausedUntil":null,"availability":"ready","suppressed":false,)"
        R"("testNotification":false,"overflowed":false,"navigationFailed":false,)"
        R"("targets":[{"roomId":"!a","eventId":"$1","sequence":3}],"walkLeft":280.0,)"
        R"("walkRight":12.5,"layoutLeft":true,"layoutTop":false})";
    EXPECT_EQ(snapshot_json(build_snapshot(model, 0)), expected);
}

TEST(Snapshot, PauseIsInForceOnlyBeforeItsEnd) {
    OverlayModel model = desktop_ready_model();
    queue(model, {make_message("!a", "$1", 1)});
    model.paused_until = 1000;
    // The end itself no longer belongs to the pause: with an end of 1000 the pause holds at 999
    // and is over at 1000. While it holds, both the message and the desktop presence are withheld.
    const auto before = build_snapshot(model, 999);
    EXPECT_EQ(before.paused_until, 1000u);
    EXPECT_FALSE(before.message.has_value());
    EXPECT_FALSE(before.desktop_active);
    const auto at_end = build_snapshot(model, 1000);
    EXPECT_FALSE(at_end.paused_until.has_value());
    EXPECT_TRUE(at_end.message.has_value());
    EXPECT_TRUE(at_end.desktop_active);
    EXPECT_EQ(model.paused_until, 1000u) << "building never expires";
}

TEST(Snapshot, DesktopActiveConditions) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*prepare)(OverlayModel&);
        // Whether one message is put into the queue before prepare runs.
        bool queued;
        bool desktop_active;
        bool message;
    };
    // The two results are independent. A visible main window keeps the mascot off the desktop but
    // leaves the message in the snapshot, while an always visible mascot with an empty queue is on
    // the desktop without one.
    const std::vector<Case> cases{
        {"ready_with_message", [](OverlayModel&) {}, true, true, true},
        {"announce_off", [](OverlayModel& m) { m.preferences.announce = false; }, true, false,
         false},
        {"announce_off_shown_on_request",
         [](OverlayModel& m) {
             m.preferences.announce = false;
             // The user's request brings the mascot out, but it does not bring the message back
             // while announcing is off.
             m.shown_by_user = true;
         },
         true, true, false},
        {"always_visible_empty", [](OverlayModel& m) { m.preferences.always_visible = true; },
         false, true, false},
        {"empty_queue", [](OverlayModel&) {}, false, false, false},
        {"test_notification_empty", [](OverlayModel& m) { m.test_notification = true; }, false,
         true, false},
        {"main_visible", [](OverlayModel& m) { m.main_hidden_to_tray = false; }, true, false, true},
        {"availability_error", [](OverlayModel& m) { m.availability = "error"; }, true, false,
         true},
        {"availability_unsupported", [](OverlayModel& m) { m.availability = "unsupported"; }, true,
         false, true},
        {"hidden_by_user", [](OverlayModel& m) { m.hidden_by_user = true; }, true, false, true},
        {"suppressed", [](OverlayModel& m) { m.suppressed = true; }, true, false, false},
    };
    for (const auto& c : cases) {
        OverlayModel model = desktop_ready_model();
        if (c.queued) {
            queue(model, {make_message("!a", "$1", 1)});
        }
        // Runs after queueing, so a case that switches announcing off still has its message in the
        // queue and shows that the snapshot withholds it.
        c.prepare(model);
        const auto snapshot = build_snapshot(model, 0);
        EXPECT_EQ(snapshot.desktop_active, c.desktop_active) << c.name;
        EXPECT_EQ(snapshot.message.has_value(), c.message) << c.name;
    }
}

TEST(Snapshot, TestNotificationHidesTheMessageWhileAnnouncing) {
    OverlayModel model = desktop_ready_model();
    queue(model, {make_message("!a", "$1", 1), make_message("!a", "$2", 2)});
    // The test notification takes the place of the message, but both queued messages still count
    // for the room.
    model.test_notification = true;
    auto snapshot = build_snapshot(model, 0);
    EXPECT_TRUE(snapshot.test_notification);
    EXPECT_FALSE(snapshot.message.has_value());
    EXPECT_EQ(snapshot.current_room_messages, 2u);

    // Suppression ends announcing, so the snapshot reports no test notification although the
    // model's flag is still set.
    model.suppressed = true;
    snapshot = build_snapshot(model, 0);
    EXPECT_FALSE(snapshot.test_notification) << "not announcing";
}

TEST(Snapshot, PauseKeepsTheRoomCounts) {
    OverlayModel model = desktop_ready_model();
    queue(model, {make_message("!a", "$1", 1), make_message("!a", "$2", 2),
                  make_message("!a", "$3", 3), make_message("!b", "$4", 4)});
    // Time 0 lies before this end, so the pause is in force. The message is withheld, yet the
    // front room still counts 3 messages, the queue 2 rooms and the targets all 4.
    model.paused_until = 50;
    const auto snapshot = build_snapshot(model, 0);
    EXPECT_FALSE(snapshot.message.has_value());
    EXPECT_EQ(snapshot.current_room_messages, 3u);
    EXPECT_EQ(snapshot.pending_rooms, 2u);
    EXPECT_EQ(snapshot.targets.size(), 4u);
}

TEST(Snapshot, NewestOfTheFrontRoomIsTheLastOfTheGreatestSequence) {
    OverlayModel model = desktop_ready_model();
    // The queue is filled directly, with the sequence 9 given twice. The later of the two must
    // win; a search that kept the first maximum would answer $2.
    model.room_queue.push_back(QueuedRoom{
        "!a",
        {make_message("!a", "$1", 5), make_message("!a", "$2", 9), make_message("!a", "$3", 9)}});
    const auto snapshot = build_snapshot(model, 0);
    ASSERT_TRUE(snapshot.message.has_value());
    EXPECT_EQ(snapshot.message->event_id, "$3");
}

TEST(Snapshot, PinnedMessageOfALaterRoomIsAnnounced) {
    OverlayModel model = desktop_ready_model();
    queue(model, {make_message("!a", "$1", 1), make_message("!b", "$2", 2),
                  make_message("!c", "$3", 3), make_message("!c", "$4", 4)});
    // The pin overrides two orders at once: !a is at the front of the queue, and $4 is newer
    // within !c. The count follows the pinned room as well, 2 for !c where !a would give 1.
    model.set_pinned(make_target("!c", "$3", 3));
    const auto snapshot = build_snapshot(model, 0);
    ASSERT_TRUE(snapshot.message.has_value());
    EXPECT_EQ(snapshot.message->event_id, "$3");
    EXPECT_EQ(snapshot.current_room_messages, 2u);
}

TEST(Snapshot, WrittenFormParsesWithEveryKeyAtEveryCap) {
    OverlayModel model = desktop_ready_model();
    // The remainder deals the messages out over the rooms in turn, so the queue reaches the
    // message cap and the room cap together. Sequences start at 1.
    for (std::size_t i = 0; i < max_messages; ++i) {
        publish_message(
            model, test_epoch,
            make_message(fixtures::room_id(i % max_rooms), fixtures::event_id(i), i + 1), 0);
    }
    // JSON has no number for NaN. It must be written as null, or the text would not parse.
    model.walk_left = std::numeric_limits<double>::quiet_NaN();
    // The ordered variant keeps the keys as they were written; the plain json type would sort them
    // and hide a wrong order.
    const auto parsed = nlohmann::ordered_json::parse(snapshot_json(build_snapshot(model, 0)));
    const std::vector<std::string> keys{"epoch",
                                        "revision",
                                        "resetSequence",
                                        "preferences",
                                        "mainHiddenToTray",
                                        "desktopActive",
                                        "message",
                                        "pendingRooms",
                                        "currentRoomMessages",
                                        "pausedUntil",
                                        "availability",
                                        "suppressed",
                                        "testNotification",
                                        "overflowed",
                                        "navigationFailed",
                                        "targets",
                                        "walkLeft",
                                        "walkRight",
                                        "layoutLeft",
                                        "layoutTop"};
    std::vector<std::string> written;
    for (const auto& item : parsed.items()) {
        written.push_back(item.key());
    }
    EXPECT_EQ(written, keys);
    EXPECT_EQ(parsed["targets"].size(), max_messages);
    EXPECT_EQ(parsed["pendingRooms"], max_rooms);
    EXPECT_TRUE(parsed["walkLeft"].is_null());
}

} // namespace
} // namespace merrowtalk::mox
