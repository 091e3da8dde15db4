/*
 * Drives publish_message and reconcile_messages on small in-memory models and checks what they
 * retain, what they remember as seen and how often the revision rises. A published message passes
 * the epoch, announce, pause and identifier checks, then the seen-pair lookup, and only then joins
 * its room, where the caps and the body rule apply. The clock is the last argument of
 * publish_message, so the tests choose the time freely. Reconciling removes and updates retained
 * messages and never adds any.
 */
#include "mox_overlay/model/message_intake.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::mox {
namespace {

using fixtures::announcing_model;
using fixtures::event_id;
using fixtures::make_message;
using fixtures::make_target;
using fixtures::room_id;
using fixtures::test_epoch;

// The accepted sequences run from 1 to 2^53 - 1, both ends included; 0 and 2^53 are refused. A
// room id must start with "!" and an event id with "$", while empty room and sender names are
// allowed.
TEST(PublishMessage, SequenceAndIdentifierLimits) {
    struct Case {
        Message message;
        bool accepted;
    };
    const std::vector<Case> cases{
        {make_message("!a", "$1", 0), false},
        {make_message("!a", "$1", 9'007'199'254'740'992ULL), false},
        {make_message("!a", "$1", 1), true},
        {make_message("!a", "$1", 9'007'199'254'740'991ULL), true},
        {make_message("a", "$1", 1), false},
        {make_message("", "$1", 1), false},
        {make_message("!a", "1", 1), false},
        {make_message("!a", "", 1), false},
        {Message{"!a", "$1", "", "", 1, std::nullopt}, true},
    };
    for (const auto& c : cases) {
        // Each case needs its own model: most share the pair "!a"/"$1", so after one accepted case
        // the next would be refused as seen, whatever its sequence.
        OverlayModel model = announcing_model();
        const auto base = model.revision;
        publish_message(model, test_epoch, c.message, 0);
        EXPECT_EQ(model.retained_count(), c.accepted ? 1u : 0u)
            << c.message.room_id << " " << c.message.event_id << " " << c.message.sequence;
        EXPECT_EQ(model.revision, base + (c.accepted ? 1 : 0));
        // A refused message must not be remembered, or a later valid message with the same pair
        // would be taken for a repeat.
        EXPECT_EQ(model.seen_keys.size(), c.accepted ? 1u : 0u);
    }
}

TEST(PublishMessage, RefusedWithoutSessionAnnouncingOrWhilePaused) {
    OverlayModel no_session = new_overlay_model();
    // Announcing is switched on so that this flag cannot explain the refusal. The epoch passed
    // below equals the model's own empty epoch, yet it must not match: an empty epoch means no
    // session.
    no_session.preferences.announce = true;
    publish_message(no_session, "", make_message("!a", "$1", 1), 0);
    EXPECT_EQ(no_session.retained_count(), 0u);

    OverlayModel stale = announcing_model();
    publish_message(stale, "another-epoch", make_message("!a", "$1", 1), 0);
    EXPECT_EQ(stale.retained_count(), 0u);

    OverlayModel quiet = announcing_model();
    quiet.preferences.announce = false;
    publish_message(quiet, test_epoch, make_message("!a", "$1", 1), 0);
    EXPECT_EQ(quiet.retained_count(), 0u);

    OverlayModel paused = announcing_model();
    paused.paused_until = 100;
    const auto base = paused.revision;
    publish_message(paused, test_epoch, make_message("!a", "$1", 1), 99);
    EXPECT_EQ(paused.retained_count(), 0u);
    EXPECT_EQ(paused.revision, base);

    // The pause runs while now is below 100, so 99 is refused and 100 is accepted. The revision
    // rises twice in this one call, once for the ended pause and once for the message.
    publish_message(paused, test_epoch, make_message("!a", "$1", 1), 100);
    EXPECT_EQ(paused.retained_count(), 1u) << "a due pause ends first";
    EXPECT_EQ(paused.revision, base + 2);
}

TEST(PublishMessage, RepeatsAreUpdatesOfTheSeenPair) {
    OverlayModel model = announcing_model();
    model.hidden_by_user = true;
    publish_message(model, test_epoch, make_message("!a", "$1", 5), 0);
    // A newly accepted message brings a hidden mascot back, which is the contrast to the repeat
    // below.
    EXPECT_FALSE(model.hidden_by_user);
    const auto base = model.revision;

    model.hidden_by_user = true;
    // An identical repeat finds the stored message unchanged, so it raises no revision.
    publish_message(model, test_epoch, make_message("!a", "$1", 5), 0);
    EXPECT_EQ(model.revision, base);
    EXPECT_TRUE(model.hidden_by_user) << "an update does not bring the mascot back";

    Message renamed = make_message("!a", "$1", 5);
    renamed.room_name = "Renamed";
    publish_message(model, test_epoch, renamed, 0);
    EXPECT_EQ(model.revision, base + 1);
    EXPECT_EQ(model.room_queue.front().messages.front().room_name, "Renamed");

    // Seen pairs consist of room and event only, while a retained message is matched by its
    // sequence too. With sequence 6 the pair is known but no stored message fits, so there is
    // neither an update nor a second entry.
    publish_message(model, test_epoch, make_message("!a", "$1", 6), 0);
    EXPECT_EQ(model.revision, base + 1) << "same pair, another sequence: seen, not retained";
    EXPECT_EQ(model.retained_count(), 1u);
}

TEST(PublishMessage, TheHundredAndFirstRoomDropsTheFrontRoom) {
    OverlayModel model = announcing_model();
    for (std::size_t r = 0; r < max_rooms; ++r) {
        // The sequence is r + 1 because 0 would be refused.
        publish_message(model, test_epoch, make_message(room_id(r), event_id(r), r + 1), 0);
    }
    ASSERT_EQ(model.room_queue.size(), max_rooms);
    EXPECT_FALSE(model.overflowed);
    publish_message(model, test_epoch, make_message(room_id(500), event_id(500), 1000), 0);
    EXPECT_EQ(model.room_queue.size(), max_rooms);
    EXPECT_TRUE(model.overflowed);
    // Rooms are dropped by queue position: room 0 was queued first and leaves, so room 1 moves to
    // the front and the new room joins at the back.
    EXPECT_EQ(model.room_queue.front().room_id, room_id(1));
    EXPECT_EQ(model.room_queue.back().room_id, room_id(500));
    publish_message(model, test_epoch, make_message(room_id(0), event_id(0), 1), 0);
    EXPECT_EQ(model.room_queue.back().room_id, room_id(500))
        << "the dropped room's pair stays seen, so it does not come back";
}

TEST(PublishMessage, TheMessageOverTheCapEvictsTheSmallestSequence) {
    OverlayModel model = announcing_model();
    for (std::size_t i = 0; i < max_messages; ++i) {
        // Ten rooms share the messages, and sequences start at 10. The smallest is therefore event
        // 0 in room 0, and 1 stays free for a newcomer below everything retained.
        publish_message(model, test_epoch, make_message(room_id(i % 10), event_id(i), i + 10), 0);
    }
    ASSERT_EQ(model.retained_count(), max_messages);
    EXPECT_FALSE(model.overflowed);

    // The newcomer goes to room 3 but the eviction hits room 0, because the smallest sequence is
    // sought across all rooms.
    publish_message(model, test_epoch, make_message(room_id(3), event_id(99'999), 99'999), 0);
    EXPECT_EQ(model.retained_count(), max_messages);
    EXPECT_TRUE(model.overflowed);
    EXPECT_FALSE(model.contains_target(make_target(room_id(0), event_id(0), 10)));
    EXPECT_TRUE(model.contains_target(make_target(room_id(3), event_id(99'999), 99'999)));

    const auto base = model.revision;
    publish_message(model, test_epoch, make_message(room_id(4), event_id(100'000), 1), 0);
    EXPECT_EQ(model.retained_count(), max_messages);
    EXPECT_FALSE(model.contains_target(make_target(room_id(4), event_id(100'000), 1)))
        << "the newcomer itself was the oldest";
    // Although the newcomer is added and evicted within the same call, the revision still rises
    // once.
    EXPECT_EQ(model.revision, base + 1);
}

TEST(PublishMessage, EvictingThePinnedMessageClearsThePin) {
    OverlayModel model = announcing_model();
    for (std::size_t i = 0; i < max_messages; ++i) {
        publish_message(model, test_epoch, make_message(room_id(i % 10), event_id(i), i + 10), 0);
    }
    // Sequence 10 is the smallest, so this message is the next to go. The pin protects a body from
    // trimming, not the message from eviction.
    model.set_pinned(make_target(room_id(0), event_id(0), 10));
    ASSERT_TRUE(model.pinned.has_value());
    publish_message(model, test_epoch, make_message(room_id(1), event_id(50'000), 50'000), 0);
    EXPECT_FALSE(model.pinned.has_value());
}

TEST(PublishMessage, SeenPairsAreForgottenAfter4096Newer) {
    OverlayModel model = announcing_model();
    publish_message(model, test_epoch, make_message("!first", "$first", 1), 0);
    // The message is removed so that contains_target can later tell whether a new publish was
    // accepted. Removal leaves the seen pair in place.
    ASSERT_TRUE(model.remove_target(make_target("!first", "$first", 1)));
    // Together with "$first" these pairs fill the memory exactly, so nothing is forgotten yet.
    for (std::size_t i = 0; i < max_seen_keys - 1; ++i) {
        publish_message(model, test_epoch, make_message(room_id(i % 50), event_id(i), i + 2), 0);
    }
    EXPECT_TRUE(model.seen_keys.contains(MessageKeyView{"!first", "$first"}));
    publish_message(model, test_epoch, make_message("!first", "$first", 1), 0);
    EXPECT_FALSE(model.contains_target(make_target("!first", "$first", 1))) << "still seen";

    // One more new pair pushes out the oldest. The refused repeat just before did not refresh
    // "$first", which is why it is still the one to go. The set and the order list must shrink
    // together.
    publish_message(model, test_epoch, make_message(room_id(7), event_id(90'000), 90'000), 0);
    EXPECT_EQ(model.seen_keys.size(), max_seen_keys);
    EXPECT_EQ(model.seen_order.size(), max_seen_keys);
    EXPECT_FALSE(model.seen_keys.contains(MessageKeyView{"!first", "$first"}));
    // The high sequence matters: in a full queue a low one could be evicted at once as the
    // smallest, and acceptance would not show.
    publish_message(model, test_epoch, make_message("!first", "$first", 1'000'000), 0);
    EXPECT_TRUE(model.contains_target(make_target("!first", "$first", 1'000'000)))
        << "accepted anew";
}

TEST(PublishMessage, BodiesFollowTheNewestMessageOfTheRoom) {
    OverlayModel model = announcing_model(true);
    publish_message(model, test_epoch, make_message("!a", "$1", 5, "first"), 0);
    publish_message(model, test_epoch, make_message("!a", "$2", 6, "second"), 0);
    const auto& room = model.room_queue.front().messages;
    // Sequence 6 is now the newest of the room, so the message with sequence 5 has lost its text.
    EXPECT_FALSE(room[0].body.has_value());
    EXPECT_EQ(room[1].body, "second");

    model.set_pinned(make_target("!a", "$2", 6));
    publish_message(model, test_epoch, make_message("!a", "$3", 7, "third"), 0);
    EXPECT_EQ(model.room_queue.front().messages[1].body, "second") << "pinned keeps its body";
    // Messages stay in arrival order, so the late one sits at the back although its sequence 4 is
    // the smallest.
    publish_message(model, test_epoch, make_message("!a", "$0", 4, "late"), 0);
    EXPECT_FALSE(model.room_queue.front().messages.back().body.has_value())
        << "a message older than the room's newest loses its body at once";

    // Without the full-text preference even the newest message is stored without its body.
    OverlayModel plain = announcing_model(false);
    publish_message(plain, test_epoch, make_message("!a", "$1", 5, "first"), 0);
    EXPECT_FALSE(plain.room_queue.front().messages.front().body.has_value());
}

TEST(ReconcileMessages, NothingMatchedRaisesNoRevision) {
    OverlayModel model = announcing_model();
    publish_message(model, test_epoch, make_message("!a", "$1", 1), 0);
    const auto base = model.revision;
    EXPECT_FALSE(reconcile_messages(model, test_epoch, {}, {}));
    // The target differs from the stored message only in its sequence, 2 against 1, and the update
    // names a room that is not queued. Neither matches, and the update is not inserted.
    EXPECT_FALSE(reconcile_messages(model, test_epoch, {make_target("!a", "$1", 2)},
                                    {make_message("!b", "$1", 1)}));
    EXPECT_EQ(model.revision, base);
}

TEST(ReconcileMessages, RemovesThenUpdatesWithOneRevision) {
    OverlayModel model = announcing_model();
    publish_message(model, test_epoch, make_message("!a", "$1", 1), 0);
    publish_message(model, test_epoch, make_message("!a", "$2", 2), 0);
    model.overflowed = true;
    const auto base = model.revision;
    Message renamed = make_message("!a", "$2", 2);
    renamed.sender_name = "New name";
    EXPECT_TRUE(reconcile_messages(model, test_epoch, {make_target("!a", "$1", 1)}, {renamed}));
    EXPECT_EQ(model.revision, base + 1);
    EXPECT_EQ(model.room_queue.front().messages.size(), 1u);
    EXPECT_EQ(model.room_queue.front().messages.front().sender_name, "New name");
    // One message is left, so the overflow flag stays. It is cleared only when removal empties the
    // queue, as the next call shows.
    EXPECT_TRUE(model.overflowed);

    EXPECT_TRUE(reconcile_messages(model, test_epoch, {make_target("!a", "$2", 2)}, {}));
    EXPECT_FALSE(model.overflowed) << "the queue ran empty";
}

TEST(ReconcileMessages, StaleEpochChangesNothing) {
    OverlayModel model = announcing_model();
    publish_message(model, test_epoch, make_message("!a", "$1", 1), 0);
    const auto base = model.revision;
    EXPECT_FALSE(reconcile_messages(model, "", {make_target("!a", "$1", 1)}, {}));
    EXPECT_FALSE(reconcile_messages(model, "old", {make_target("!a", "$1", 1)}, {}));
    EXPECT_EQ(model.retained_count(), 1u);
    EXPECT_EQ(model.revision, base);
}

TEST(ReconcileMessages, RemovingEveryTargetOfAFullModel) {
    OverlayModel model = announcing_model();
    std::vector<Target> everything;
    for (std::size_t i = 0; i < max_messages; ++i) {
        publish_message(model, test_epoch, make_message(room_id(i % 100), event_id(i), i + 1), 0);
        everything.push_back(make_target(room_id(i % 100), event_id(i), i + 1));
    }
    // The pin sits in the middle of the list, so it has to be cleared while the batch is being
    // worked through.
    model.set_pinned(everything[17]);
    ASSERT_EQ(model.retained_count(), max_messages);
    EXPECT_TRUE(reconcile_messages(model, test_epoch, everything, {}));
    // Checking the queue rather than the message count also proves that rooms left without
    // messages are erased.
    EXPECT_TRUE(model.room_queue.empty());
    EXPECT_FALSE(model.pinned.has_value());
}

} // namespace
} // namespace merrowtalk::mox
