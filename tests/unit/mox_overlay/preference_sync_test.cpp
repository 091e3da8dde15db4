/*
 * Checks how a preferences request changes the overlay model. A request is first normalized, so
 * that the announcing flags survive only with a known kind and announce switched on, and is then
 * stored if its epoch fits the model's session. Storing also trims the state that the new
 * preferences no longer allow, such as queued messages or their bodies, and raises the revision by
 * one when something changed. The outcome tells the caller separately whether the request was
 * accepted and whether the window should hide.
 */
#include "mox_overlay/model/message_intake.hpp"
#include "mox_overlay/model/preference_sync.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::mox {
namespace {

using fixtures::announcing_model;
using fixtures::make_message;
using fixtures::make_target;
using fixtures::test_epoch;

// Always visible, restore on click and testing mode are fixed to true here, so a test can see
// which of them normalization clears.
Preferences sent(std::optional<std::string> kind, bool announce, bool full_text) {
    return Preferences{"walk", true, announce, true, full_text, true, std::move(kind)};
}

// Kinds are compared exactly, with case, so "Mox" counts as no kind at all. Activity and testing
// mode do not depend on the kind and pass through unchanged.
TEST(NormalizePreferences, OnlyTheTwoKindsAnnounce) {
    for (const char* kind : {"Mox", "MOX", "business-Mox", "", "cat"}) {
        const Preferences normalized = normalize_preferences(sent(std::string(kind), true, true));
        EXPECT_FALSE(normalized.kind.has_value()) << kind;
        EXPECT_FALSE(normalized.announce || normalized.always_visible || normalized.full_text ||
                     normalized.restore_on_click)
            << kind;
        EXPECT_EQ(normalized.activity, "walk");
        EXPECT_TRUE(normalized.testing_mode);
    }
    EXPECT_EQ(normalize_preferences(sent("mox", true, true)), sent("mox", true, true));
    EXPECT_EQ(normalize_preferences(sent("business-mox", true, false)),
              sent("business-mox", true, false));
}

TEST(SyncPreferences, KindWithoutAnnounceKeepsTheKindAndEmptiesTheQueue) {
    OverlayModel model = announcing_model();
    publish_message(model, test_epoch, make_message("!a", "$1", 1), 0);
    model.set_pinned(make_target("!a", "$1", 1));
    ASSERT_TRUE(model.begin_navigation("req", std::nullopt, false, 0).ok());
    // Every flag is raised beforehand, so a false value afterwards proves that the sync cleared
    // it.
    model.overflowed = model.test_notification = model.hidden_by_user = true;
    model.shown_by_user = model.navigation_failed = true;
    const auto base = model.revision;

    const auto outcome = sync_preferences(model, test_epoch, sent("business-mox", false, true));
    EXPECT_TRUE(outcome.accepted);
    // The hide decision looks at full text as requested, true here, and not at the normalized
    // value, which is false because announce is off.
    EXPECT_FALSE(outcome.hide) << "the request's own full text is on";
    EXPECT_EQ(model.preferences,
              (Preferences{"walk", true, false, false, false, false, "business-mox"}));
    EXPECT_TRUE(model.room_queue.empty());
    EXPECT_FALSE(model.pinned || model.pending_navigation);
    EXPECT_FALSE(model.overflowed || model.test_notification || model.hidden_by_user ||
                 model.shown_by_user || model.navigation_failed);
    // If the seen keys were dropped with the queue, the same message could be announced again
    // after announcing is switched back on.
    EXPECT_EQ(model.seen_keys.size(), 1u) << "announced pairs stay seen";
    EXPECT_EQ(model.revision, base + 1);
}

TEST(SyncPreferences, TheSamePreferencesTwiceStoreNothingTheSecondTime) {
    OverlayModel model = announcing_model();
    ASSERT_TRUE(sync_preferences(model, test_epoch, sent("mox", true, true)).accepted);
    const auto base = model.revision;
    const auto again = sync_preferences(model, test_epoch, sent("mox", true, true));
    EXPECT_TRUE(again.accepted);
    EXPECT_EQ(model.revision, base);
}

// Only the bodies go: both messages stay queued in their rooms, so the count remains 2. Two rooms
// are used to show that the removal does not stop at the first one, and the whole change costs one
// revision.
TEST(SyncPreferences, FullTextOffDropsEveryBodyAndHides) {
    OverlayModel model = announcing_model(true);
    ASSERT_TRUE(sync_preferences(model, test_epoch, sent("mox", true, true)).accepted);
    publish_message(model, test_epoch, make_message("!a", "$1", 1, "one"), 0);
    publish_message(model, test_epoch, make_message("!b", "$2", 2, "two"), 0);
    const auto base = model.revision;
    const auto outcome = sync_preferences(model, test_epoch, sent("mox", true, false));
    EXPECT_TRUE(outcome.hide);
    EXPECT_EQ(model.revision, base + 1);
    EXPECT_EQ(model.retained_count(), 2u);
    for (const auto& room : model.room_queue) {
        EXPECT_FALSE(room.messages.front().body.has_value());
    }
}

// An empty epoch matches a model without a session and is accepted, yet nothing is stored. Once a
// session exists, the empty epoch is an ordinary mismatch and is refused like "other", leaving the
// preferences as they were.
TEST(SyncPreferences, EpochIsComparedAsGiven) {
    OverlayModel idle = new_overlay_model();
    auto no_session = sync_preferences(idle, "", sent("mox", true, true));
    EXPECT_TRUE(no_session.accepted);
    EXPECT_EQ(idle.preferences, Preferences{}) << "nothing is stored without a session";
    EXPECT_EQ(idle.revision, 0u);

    OverlayModel model = announcing_model();
    const Preferences before = model.preferences;
    EXPECT_FALSE(sync_preferences(model, "", sent("mox", true, false)).accepted);
    EXPECT_FALSE(sync_preferences(model, "other", sent("mox", true, false)).accepted);
    EXPECT_EQ(model.preferences, before);
}

} // namespace
} // namespace merrowtalk::mox
