/*
 * Exercises OverlayModel directly, without the intake: expiry, session reset, pause, suppression,
 * updates, removal, pinning, dismissal and navigation. Tests mostly build a state with
 * announcing_model and queue, note the revision, call one method and compare, because a call that
 * changes nothing must normally leave the revision alone. Time is passed in as a plain number, so
 * deadlines can be hit exactly. The last test runs the batch operations against their
 * one-at-a-time counterparts on random data.
 */
#include "mox_overlay/model/overlay_model.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>
#include <random>

namespace merrowtalk::mox {
namespace {

using fixtures::announcing_model;
using fixtures::make_message;
using fixtures::make_target;
using fixtures::test_epoch;

// Puts messages straight into the queue, one room per room id, as publishing would.
void queue(OverlayModel& model, std::vector<Message> messages) {
    // Unlike publishing, this trims no bodies, records no seen pairs, applies no caps and leaves
    // the revision alone. Tests can thus start from states such as an older message that still has
    // its text. Rooms appear in order of first mention: "!a", "!b", "!a" gives two rooms, the
    // first holding two messages.
    for (Message& message : messages) {
        auto room = std::find_if(model.room_queue.begin(), model.room_queue.end(),
                                 [&](const QueuedRoom& r) { return r.room_id == message.room_id; });
        if (room == model.room_queue.end()) {
            model.room_queue.push_back(QueuedRoom{message.room_id, {}});
            // push_back may invalidate iterators, so the position of the new room is taken afresh.
            room = std::prev(model.room_queue.end());
        }
        room->messages.push_back(std::move(message));
    }
}

// Lists the sequences room by room from the front of the queue, each room in stored order, so one
// comparison covers both which messages are left and their order.
std::vector<std::uint64_t> sequences_of(const OverlayModel& model) {
    std::vector<std::uint64_t> out;
    for (const auto& target : collect_all_targets(model.room_queue)) {
        out.push_back(target.sequence);
    }
    return out;
}

TEST(OverlayModel, StartsWithoutSessionAndEmpty) {
    const OverlayModel model = new_overlay_model();
    EXPECT_EQ(model.epoch, "");
    EXPECT_EQ(model.availability, "ready");
    EXPECT_FALSE(model.paused_until.has_value());
    EXPECT_TRUE(model.room_queue.empty());
    EXPECT_EQ(model.revision, 0u);
    EXPECT_EQ(model.preferences, Preferences{});
    // Both sides are empty here, and still there is no match: a model without a session accepts no
    // epoch.
    EXPECT_FALSE(model.epoch_matches(""));
}

TEST(OverlayModelExpire, PauseEndsAtItsEndAndNavigationOnlyAfterItsDeadline) {
    OverlayModel model = announcing_model();
    model.paused_until = 1000;
    const auto base = model.revision;
    EXPECT_FALSE(model.expire(999));
    EXPECT_EQ(model.revision, base);
    EXPECT_TRUE(model.expire(1000));
    EXPECT_FALSE(model.paused_until.has_value());
    EXPECT_EQ(model.revision, base + 1);

    // The pause has to be over before this call, since a paused model refuses navigation. The
    // deadline is 2000 + 5000 = 7000.
    ASSERT_TRUE(model.begin_navigation("req", std::nullopt, false, 2000).ok());
    const auto after_begin = model.revision;
    EXPECT_FALSE(model.expire(7000)) << "a deadline equal to now is not yet expired";
    EXPECT_TRUE(model.expire(7001));
    // A request that runs out of time counts as failed, unlike one that is cancelled by pausing or
    // suppressing.
    EXPECT_TRUE(model.navigation_failed);
    EXPECT_FALSE(model.pending_navigation.has_value());
    EXPECT_EQ(model.revision, after_begin + 1);
}

TEST(OverlayModelExpire, BothAtOnceRaiseTheRevisionTwice) {
    OverlayModel model = announcing_model();
    // Navigation begins before the pause is set, because the reverse order would be refused. Its
    // deadline is 5000 and the pause ends at 10, so 6000 is past both, and each ending raises the
    // revision by itself.
    ASSERT_TRUE(model.begin_navigation("req", std::nullopt, false, 0).ok());
    model.paused_until = 10;
    const auto base = model.revision;
    EXPECT_TRUE(model.expire(6000));
    EXPECT_EQ(model.revision, base + 2);
}

TEST(OverlayModelSession, ResetKeepsDesktopFieldsAndRaisesTheRevision) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1)});
    // The seen pair is entered by hand in both containers, as queue does not record it.
    model.seen_keys.insert(MessageKey{"!a", "$1"});
    model.seen_order.push_back(MessageKey{"!a", "$1"});
    model.availability = "error";
    model.main_hidden_to_tray = true;
    model.suppressed = true;
    model.walk_left = 12.5;
    model.layout_top = true;
    model.overflowed = model.test_notification = model.hidden_by_user = true;
    model.shown_by_user = model.navigation_failed = true;
    model.reset_sequence = 4;
    model.paused_until = 99;
    const auto base = model.revision;

    // An empty epoch ends the session. Everything tied to the session returns to its default,
    // while availability, tray state, suppression, walk position and layout survive. The revision
    // goes on from its old value instead of starting again at 0.
    model.reset_session("");
    EXPECT_EQ(model.epoch, "");
    EXPECT_TRUE(model.room_queue.empty());
    EXPECT_TRUE(model.seen_keys.empty());
    EXPECT_TRUE(model.seen_order.empty());
    EXPECT_EQ(model.preferences, Preferences{});
    EXPECT_FALSE(model.overflowed || model.test_notification || model.hidden_by_user ||
                 model.shown_by_user || model.navigation_failed);
    EXPECT_EQ(model.reset_sequence, 0u);
    EXPECT_FALSE(model.paused_until.has_value());
    EXPECT_EQ(model.revision, base + 1);
    EXPECT_EQ(model.availability, "error");
    EXPECT_TRUE(model.main_hidden_to_tray);
    EXPECT_TRUE(model.suppressed);
    EXPECT_EQ(model.walk_left, 12.5);
    EXPECT_TRUE(model.layout_top);
}

TEST(OverlayModelPause, PastOrMissingEndResumesAndRepeatsChangeNothing) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1, "body")});
    const auto base = model.revision;
    // A pause holds only while its end is later than now, so 100 at time 100 means resume. As
    // nothing was paused, bodies and revision stay as they were.
    model.set_paused(100, 100);
    EXPECT_EQ(model.revision, base) << "an end equal to now resumes, and nothing was paused";
    model.set_paused(std::nullopt, 100);
    EXPECT_EQ(model.revision, base);
    EXPECT_TRUE(model.room_queue.front().messages.front().body.has_value());

    // Pausing drops the body even of the newest message in the room, which would otherwise keep
    // it.
    model.set_paused(500, 100);
    EXPECT_EQ(model.paused_until, 500u);
    EXPECT_EQ(model.revision, base + 1);
    EXPECT_FALSE(model.room_queue.front().messages.front().body.has_value());
    model.set_paused(500, 100);
    EXPECT_EQ(model.revision, base + 1);
    // A different end replaces the running one and counts as a change, whereas repeating 500 did
    // not.
    model.set_paused(900, 100);
    EXPECT_EQ(model.paused_until, 900u);
    EXPECT_EQ(model.revision, base + 2);
    // The end 50 lies before now, so this call resumes and raises the revision once more.
    model.set_paused(50, 100);
    EXPECT_FALSE(model.paused_until.has_value());
    EXPECT_EQ(model.revision, base + 3);
}

TEST(OverlayModelPause, PausingDropsPinTestNotificationAndNavigationWithoutFailure) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1)});
    model.set_pinned(make_target("!a", "$1", 1));
    ASSERT_TRUE(model.begin_navigation("req", std::nullopt, false, 0).ok());
    model.test_notification = true;
    model.set_paused(10'000, 0);
    EXPECT_FALSE(model.pinned.has_value());
    EXPECT_FALSE(model.pending_navigation.has_value());
    EXPECT_FALSE(model.test_notification);
    // Pausing cancels the request without reporting a failure; only the pending record goes.
    EXPECT_FALSE(model.navigation_failed);
}

TEST(OverlayModelSuppress, OnlyAChangeCountsAndTrueClearsTheAnnouncement) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1, "b1"), make_message("!b", "$2", 2, "b2")});
    model.set_pinned(make_target("!a", "$1", 1));
    ASSERT_TRUE(model.begin_navigation("req", std::nullopt, false, 0).ok());
    model.test_notification = true;
    const auto base = model.revision;

    // The model starts unsuppressed, so this call changes nothing.
    model.set_suppressed(false);
    EXPECT_EQ(model.revision, base);
    model.set_suppressed(true);
    EXPECT_EQ(model.revision, base + 1);
    // Both messages are the newest of their rooms and one is pinned. Neither fact saves a body
    // when suppression begins, and all these effects together cost a single revision.
    for (const auto& room : model.room_queue) {
        for (const auto& message : room.messages) {
            EXPECT_FALSE(message.body.has_value());
        }
    }
    EXPECT_FALSE(model.pinned.has_value());
    EXPECT_FALSE(model.pending_navigation.has_value());
    EXPECT_FALSE(model.navigation_failed);
    EXPECT_FALSE(model.test_notification);
    model.set_suppressed(false);
    EXPECT_FALSE(model.suppressed);
    EXPECT_EQ(model.revision, base + 2);
}

TEST(OverlayModelRestore, AlwaysRaisesTheRevision) {
    OverlayModel model = announcing_model();
    model.availability = "unsupported";
    model.hidden_by_user = true;
    model.paused_until = 10;
    const auto base = model.revision;
    model.restore_overlay();
    // The second call finds every field already restored and still raises the revision, hence base
    // + 2. This differs from the setters, which stay silent on a repeat.
    model.restore_overlay();
    EXPECT_EQ(model.availability, "ready");
    EXPECT_FALSE(model.hidden_by_user);
    EXPECT_TRUE(model.shown_by_user);
    EXPECT_FALSE(model.paused_until.has_value());
    EXPECT_EQ(model.revision, base + 2);
}

TEST(OverlayModelUpsert, ReplacesOnlyRetainedMessagesAndOnlyOnChange) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1, "old")});
    // An update never inserts: "$9" is not retained, so the call answers false and the count stays
    // at 1.
    EXPECT_FALSE(model.upsert_message(make_message("!a", "$9", 1, "x")));
    EXPECT_EQ(model.retained_count(), 1u);

    Message changed = make_message("!a", "$1", 1, "new");
    changed.sender_name = "Other";
    EXPECT_TRUE(model.upsert_message(changed));
    EXPECT_EQ(model.room_queue.front().messages.front(), changed);
    // The stored message now equals the update, so the same call reports no change.
    EXPECT_FALSE(model.upsert_message(changed));

    model.preferences.full_text = false;
    // With full text off the body is removed from the update before it is stored. The call still
    // reports a change, since the stored message had the sender "Other" and a body.
    EXPECT_TRUE(model.upsert_message(make_message("!a", "$1", 1, "new")));
    EXPECT_FALSE(model.room_queue.front().messages.front().body.has_value());
}

TEST(OverlayModelUpsert, OlderMessagesLoseTheBodyUnlessPinned) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1), make_message("!a", "$2", 2)});
    // "$1" is older than "$2" in its room, so the update loses its text before it is compared.
    // Comparing first would report a change that leaves nothing different behind.
    EXPECT_TRUE(model.upsert_message(make_message("!a", "$1", 1, "text")) == false)
        << "without its body the update equals the stored message";
    // Pinning lifts that rule for this message, so the same update now counts and its text is
    // stored.
    model.set_pinned(make_target("!a", "$1", 1));
    EXPECT_TRUE(model.upsert_message(make_message("!a", "$1", 1, "text")));
    EXPECT_EQ(model.room_queue.front().messages.front().body, "text");
}

TEST(OverlayModelRemove, EmptyingTheQueueClearsOverflowAndRemovingThePinClearsIt) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1), make_message("!b", "$2", 2)});
    model.overflowed = true;
    model.set_pinned(make_target("!a", "$1", 1));
    EXPECT_TRUE(model.remove_target(make_target("!a", "$1", 1)));
    EXPECT_FALSE(model.pinned.has_value());
    // "!b" is still queued, so the overflow flag must stay although a whole room has gone.
    EXPECT_TRUE(model.overflowed);
    EXPECT_EQ(model.room_queue.size(), 1u);
    // Room and event match, but sequence 3 is not the stored 2. A target has to agree in all three
    // parts.
    EXPECT_FALSE(model.remove_target(make_target("!b", "$2", 3)));
    EXPECT_TRUE(model.remove_target(make_target("!b", "$2", 2)));
    EXPECT_TRUE(model.room_queue.empty());
    EXPECT_FALSE(model.overflowed);
}

TEST(OverlayModelPin, SameKeyChangesNothingAndAGoneKeyClearsThePin) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1, "one"), make_message("!a", "$2", 2, "two")});
    const auto base = model.revision;
    model.set_pinned(make_target("!a", "$1", 1));
    EXPECT_EQ(model.revision, base + 1);
    model.set_pinned(make_target("!a", "$1", 1));
    EXPECT_EQ(model.revision, base + 1);
    // Sequence 1 is not the newest in the room, so without the pin this body would have been
    // trimmed.
    EXPECT_EQ(model.room_queue.front().messages.front().body, "one") << "the pinned one keeps it";

    // A target that is not retained acts like no target: the old pin is cleared, with one
    // revision, and the bodies are trimmed again by the normal rule.
    model.set_pinned(make_target("!a", "$gone", 1));
    EXPECT_FALSE(model.pinned.has_value());
    EXPECT_EQ(model.revision, base + 2);
    EXPECT_FALSE(model.room_queue.front().messages.front().body.has_value())
        << "unpinned, the older message loses its body";
    EXPECT_EQ(model.room_queue.front().messages.back().body, "two");

    // There is no pin left to clear, so the revision stays.
    model.set_pinned(std::nullopt);
    EXPECT_EQ(model.revision, base + 2);
}

TEST(OverlayModelDismiss, RemovesTheMessageAndOlderOnesOfItsRoom) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$3", 3), make_message("!b", "$1", 1),
                  make_message("!a", "$7", 7), make_message("!a", "$9", 9)});
    model.navigation_failed = true;
    const auto base = model.revision;
    // Sequences 3 and 7 of room "!a" go and 9 stays. The 1 in "!b" also stays although it is lower
    // than 7, because only the target's own room is touched. An earlier navigation failure is
    // cleared under the same revision.
    model.dismiss_target(make_target("!a", "$7", 7));
    EXPECT_EQ(sequences_of(model), (std::vector<std::uint64_t>{9, 1}));
    EXPECT_FALSE(model.navigation_failed);
    EXPECT_EQ(model.revision, base + 1);

    model.dismiss_target(make_target("!a", "$7", 7));
    EXPECT_EQ(model.revision, base + 1) << "a key no longer retained changes nothing";
}

TEST(OverlayModelDismiss, TestTargetEndsOnlyAShownTestNotification) {
    OverlayModel model = announcing_model();
    const auto base = model.revision;
    // This target stands for the test notification and not for a queued message. While none is
    // shown, dismissing it does nothing.
    model.dismiss_target(make_target("", "mox-test", 0));
    EXPECT_EQ(model.revision, base);
    model.test_notification = true;
    // The sequence is ignored for this target: 77 works as well as 0.
    model.dismiss_target(make_target("", "mox-test", 77));
    EXPECT_FALSE(model.test_notification);
    EXPECT_EQ(model.revision, base + 1);
}

TEST(OverlayModelNavigation, RefusedWhileAnnouncingIsImpossible) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so each case can carry its
        // own setup step.
        void (*prepare)(OverlayModel&);
        std::optional<Target> target;
    };
    // Every case breaks one condition on a model that is otherwise ready. The pause end of 1 lies
    // after the time 0 passed below, so that pause is still running.
    const std::vector<Case> cases{
        {"paused", [](OverlayModel& m) { m.paused_until = 1; }, std::nullopt},
        {"suppressed", [](OverlayModel& m) { m.suppressed = true; }, std::nullopt},
        {"no session", [](OverlayModel& m) { m.epoch.clear(); }, std::nullopt},
        {"announce off", [](OverlayModel& m) { m.preferences.announce = false; }, std::nullopt},
        {"target not retained", [](OverlayModel&) {}, make_target("!a", "$x", 1)},
    };
    for (const auto& c : cases) {
        OverlayModel model = announcing_model();
        // A message is queued so that the last case fails because its target is missing, not
        // because the queue is empty.
        queue(model, {make_message("!a", "$1", 1)});
        c.prepare(model);
        const auto base = model.revision;
        auto record = model.begin_navigation("req", c.target, true, 0);
        // A refusal comes back as an error value and must leave the model untouched, including the
        // revision and the pending request.
        ASSERT_FALSE(record.ok()) << c.name;
        EXPECT_EQ(record.error(), "target unavailable") << c.name;
        EXPECT_EQ(model.revision, base) << c.name;
        EXPECT_FALSE(model.pending_navigation.has_value()) << c.name;
    }
}

TEST(OverlayModelNavigation, ASecondRequestReplacesTheFirst) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1)});
    auto first = model.begin_navigation("one", make_target("!a", "$1", 1), true, 100);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->epoch, test_epoch);
    EXPECT_EQ(first->request_id, "one");
    // A request without a target is allowed, and it replaces the pending one without marking that
    // as failed. The deadline is counted from the new start: 200 + 5000 = 5200.
    auto second = model.begin_navigation("two", std::nullopt, false, 200);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(model.pending_navigation.has_value());
    EXPECT_EQ(model.pending_navigation->request_id, "two");
    EXPECT_EQ(model.pending_navigation->expires_at, 5200u);
    EXPECT_FALSE(model.navigation_failed);
}

TEST(OverlayModelNavigation, ResultsEndTheMatchingRequestOnly) {
    OverlayModel model = announcing_model();
    queue(model, {make_message("!a", "$1", 1), make_message("!a", "$2", 2)});
    ASSERT_TRUE(model.begin_navigation("open", make_target("!a", "$1", 1), true, 0).ok());

    auto base = model.revision;
    // The request id is wrong here and the epoch is empty in the next call. Either mismatch leaves
    // the pending request waiting.
    model.record_navigation_result(test_epoch, "other", "opened", 10);
    EXPECT_EQ(model.revision, base);
    EXPECT_TRUE(model.pending_navigation.has_value());
    model.record_navigation_result("", "open", "opened", 10);
    EXPECT_TRUE(model.pending_navigation.has_value());

    // This result counts as success: the request ends, its target is dismissed and no failure is
    // noted. Only sequence 2 is left, being newer than the target.
    model.record_navigation_result(test_epoch, "open", "roomFallback", 10);
    EXPECT_FALSE(model.pending_navigation.has_value());
    EXPECT_EQ(sequences_of(model), (std::vector<std::uint64_t>{2}));
    EXPECT_FALSE(model.navigation_failed);

    ASSERT_TRUE(model.begin_navigation("inbox", std::nullopt, false, 0).ok());
    base = model.revision;
    // Here the request ends as failed, and both changes share one revision.
    model.record_navigation_result(test_epoch, "inbox", "unavailable", 10);
    EXPECT_TRUE(model.navigation_failed);
    EXPECT_EQ(model.revision, base + 1);
}

TEST(OverlayModelNavigation, AStaleRequestIdOnlyRunsTheExpiry) {
    OverlayModel model = announcing_model();
    model.paused_until = 5;
    const auto base = model.revision;
    // The pause ends at 5 and now is 5, so expiry runs even though no request matches. The single
    // revision comes from the ended pause.
    model.record_navigation_result(test_epoch, "nobody", "opened", 5);
    EXPECT_FALSE(model.paused_until.has_value());
    EXPECT_EQ(model.revision, base + 1);
}

TEST(OverlayModel, OldestMessagePrefersTheFrontOnTies) {
    OverlayModel model = announcing_model();
    EXPECT_EQ(model.oldest_message(), nullptr);
    queue(model,
          {make_message("!a", "$1", 5), make_message("!b", "$2", 3), make_message("!c", "$3", 3)});
    ASSERT_NE(model.oldest_message(), nullptr);
    // "!b" and "!c" share the smallest sequence, 3. The search must replace its candidate only on
    // a strictly smaller value, or the later room would win.
    EXPECT_EQ(model.oldest_message()->room_id, "!b");
}

// The batch operations and the dismissal must leave exactly what one call per key leaves.
TEST(OverlayModelBatches, MatchOneCallPerElement) {
    // The fixed seed makes a failing round repeatable with the same build. The distributions may
    // yield other values under another standard library, so no expectation here names a concrete
    // one.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        OverlayModel model = announcing_model(round % 2 == 0);
        // The small ranges are deliberate in effect: 30 messages over 5 rooms, 13 events and 6
        // sequences produce ties and sometimes repeated keys. event also serves as an index into
        // stored, giving 0 to 12, or 10 to 22 with the offset below.
        std::uniform_int_distribution<int> room(0, 4), event(0, 12), sequence(1, 6), coin(0, 1);
        std::vector<Message> stored;
        for (int i = 0; i < 30; ++i) {
            const int r = room(random);
            stored.push_back(
                make_message("!" + std::to_string(r), "$" + std::to_string(event(random)),
                             static_cast<std::uint64_t>(sequence(random)),
                             coin(random) ? std::optional<std::string>("b") : std::nullopt));
        }
        queue(model, stored);
        if (coin(random)) {
            model.set_pinned(target_of(stored[static_cast<std::size_t>(room(random))]));
        }
        // Set in every round, so that a difference in clearing the flag on an empty queue shows
        // up.
        model.overflowed = true;
        std::vector<Target> targets;
        std::vector<Message> updates;
        for (int i = 0; i < 12; ++i) {
            const Message& pick = stored[static_cast<std::size_t>(event(random))];
            // About half of the targets use an event that is never stored, so the batch must cope
            // with misses between hits.
            targets.push_back(coin(random) ? target_of(pick)
                                           : make_target(pick.room_id, "$x", pick.sequence));
            // Removals pick from indices 0 to 12 and updates from 10 to 22. Where they overlap, an
            // update may name a message that has just been removed, and it must not bring it back.
            Message update = stored[static_cast<std::size_t>(event(random) + 10)];
            update.room_name = coin(random) ? "renamed" : update.room_name;
            update.body = coin(random) ? std::optional<std::string>("new") : std::nullopt;
            updates.push_back(update);
        }

        // The copy is taken after all setup, so both models start from the same state, pin and
        // flag included.
        OverlayModel one_by_one = model;
        bool removed_each = false;
        for (const Target& target : targets) {
            // The call stands left of the || on purpose: the other way round, short-circuiting
            // would skip every removal after the first success. The update loop below relies on
            // the same order.
            removed_each = one_by_one.remove_target(target) || removed_each;
        }
        bool updated_each = false;
        for (const Message& update : updates) {
            updated_each = one_by_one.upsert_message(update) || updated_each;
        }

        // The batch calls run in the same order as the loops above, removals before updates, since
        // the result depends on it.
        EXPECT_EQ(model.remove_targets(targets), removed_each);
        EXPECT_EQ(model.upsert_messages(updates), updated_each);
        // This must stop the test on a mismatch, because the loop below indexes both queues by the
        // same position.
        ASSERT_EQ(model.room_queue.size(), one_by_one.room_queue.size()) << round;
        for (std::size_t r = 0; r < model.room_queue.size(); ++r) {
            EXPECT_EQ(model.room_queue[r].room_id, one_by_one.room_queue[r].room_id);
            EXPECT_EQ(model.room_queue[r].messages, one_by_one.room_queue[r].messages) << round;
        }
        EXPECT_EQ(model.pinned, one_by_one.pinned);
        EXPECT_EQ(model.overflowed, one_by_one.overflowed);

        // With nothing left there is no message to dismiss, and back() on an empty queue is
        // undefined.
        if (model.room_queue.empty()) {
            continue;
        }
        // The first stored message of the last room need not have its smallest sequence, so a
        // dismissal may remove one message or several from anywhere in the room.
        const Target dismissed = target_of(model.room_queue.back().messages.front());
        OverlayModel collected = model;
        // The keys are collected once, before the first removal, and then removed one at a time.
        // This gives the reference result that dismiss_target has to match in messages, pin and
        // overflow flag.
        for (const Target& key : collect_room_targets_up_to(collected.room_queue, dismissed)) {
            collected.remove_target(key);
        }
        model.dismiss_target(dismissed);
        ASSERT_EQ(model.room_queue.size(), collected.room_queue.size()) << round;
        for (std::size_t r = 0; r < model.room_queue.size(); ++r) {
            EXPECT_EQ(model.room_queue[r].messages, collected.room_queue[r].messages) << round;
        }
        EXPECT_EQ(model.pinned, collected.pinned);
        EXPECT_EQ(model.overflowed, collected.overflowed);
    }
}

} // namespace
} // namespace merrowtalk::mox
