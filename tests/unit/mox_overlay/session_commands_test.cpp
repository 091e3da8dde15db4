/*
 * Runs the main window's session commands against an engine with two windows and checks what each
 * call leaves in the model, in the revision and in the states sent to the pages. Most tests open a
 * session with begin(), switch announcing on with announce(), note the revision or the number of
 * sent states, and compare the difference afterwards. The epoch from begin() ties the calls
 * together: a command that carries a stale one still answers ok but must leave the model alone.
 * Where a test needs a special starting point, it writes it into the locked engine directly.
 */
#include "mox_overlay/message_commands.hpp"
#include "mox_overlay/session_commands.hpp"
#include "overlay_app.hpp"
#include "overlay_fixtures.hpp"
#include "support/clock.hpp"
#include "support/uuid.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::mox {
namespace {

using fixtures::make_message;

class SessionCommands : public fixtures::OverlayApp {
protected:
    SessionCommands() : main_(open("main")), overlay_(open("mox-overlay")) {}

    // A failure is recorded without ending the test, and the empty string stands in for the epoch,
    // so value() is never read from a failed result.
    std::string begin() {
        auto epoch = mox_begin_session(main_, handle());
        EXPECT_TRUE(epoch.ok());
        return epoch.ok() ? epoch.value() : std::string();
    }

    // The positional values are activity, testing mode, announce, always visible, full text,
    // restore on click and kind. Announce is therefore on, and full text is the one setting a
    // caller can vary.
    Status announce(const std::string& epoch, bool full_text = true) {
        return mox_sync_preferences(
            main_, handle(), epoch,
            Preferences{std::nullopt, false, true, false, full_text, false, "mox"});
    }

    // Returns a copy made while the temporary lock is held. A later command does not change a copy
    // already taken, so the tests call this again after each step.
    OverlayModel model() const { return engine()->lock()->model; }

    shell::Window main_;
    shell::Window overlay_;
};

TEST_F(SessionCommands, BeginSessionAnswersAFreshVersion4EpochAfterEmittingIt) {
    const std::string first = begin();
    const std::string second = begin();
    for (const auto& epoch : {first, second}) {
        ASSERT_TRUE(support::is_canonical_uuid(epoch)) << epoch;
        // In the 36 character form, index 14 is the version digit and index 19 the variant digit.
        // In 0d5b3c1e-7a2f-4e6b-8c9d-1f2e3a4b5c6d they are 4 and 8.
        EXPECT_EQ(epoch[14], '4');
        EXPECT_NE(std::string("89ab").find(epoch[19]), std::string::npos);
        EXPECT_EQ(epoch.find_first_of("ABCDEF"), std::string::npos);
    }
    EXPECT_NE(first, second);
    EXPECT_EQ(model().epoch, second);
    ASSERT_FALSE(states("main").empty());
    EXPECT_NE(states("main").back().find(second), std::string::npos)
        << "the state with the new epoch reached the page before the answer";

    const auto base = revision();
    // A stale clear also answers ok, so the answer alone proves nothing; the epoch and the
    // revision show that it was ignored.
    EXPECT_TRUE(mox_clear_session(main_, handle(), first).ok());
    EXPECT_EQ(model().epoch, second) << "the first epoch is stale";
    EXPECT_EQ(revision(), base);
}

TEST_F(SessionCommands, ClearSessionWithTheCurrentEpochEndsIt) {
    const std::string epoch = begin();
    ASSERT_TRUE(announce(epoch).ok());
    // Taken after announce(), so clearing the epoch and resetting the preferences together must
    // count as one step, not two.
    const auto base = revision();
    EXPECT_TRUE(mox_clear_session(main_, handle(), epoch).ok());
    EXPECT_EQ(model().epoch, "");
    EXPECT_EQ(model().preferences, Preferences{});
    EXPECT_EQ(revision(), base + 1);

    const auto seen = states("main").size();
    // Raises the revision by one without sending a state. The next sync then has something to
    // send, so one more state for the main window proves that a sync ran.
    change_unseen();
    EXPECT_TRUE(mox_clear_session(main_, handle(), epoch).ok());
    EXPECT_EQ(revision(), base + 2) << "only the unseen change";
    EXPECT_EQ(states("main").size(), seen + 1) << "a stale clear still requests a sync";

    // With no session the model's epoch is empty too, so this clear matches, yet it finds nothing
    // to end and the revision stays.
    EXPECT_TRUE(mox_clear_session(main_, handle(), "").ok());
    EXPECT_EQ(revision(), base + 2);
}

TEST_F(SessionCommands, SnapshotChangesNothingAndRequestsNoSync) {
    const std::string epoch = begin();
    ASSERT_TRUE(announce(epoch).ok());
    ASSERT_TRUE(mox_publish_message(main_, handle(), epoch, make_message("!a", "$1", 1)).ok());
    const auto seen = states("main").size();
    // Leaves a change waiting to be sent. If taking a snapshot requested a sync, the number of
    // states would grow, so the equal count at the end is the proof. The base revision is read
    // after this and includes the waiting change.
    change_unseen();
    const auto base = revision();
    // Both windows may take a snapshot, unlike the commands that are kept to one of them.
    for (const auto& window : {main_, overlay_}) {
        auto snapshot = mox_snapshot(window, handle());
        ASSERT_TRUE(snapshot.ok());
        EXPECT_EQ(snapshot->epoch, epoch);
        EXPECT_EQ(snapshot->revision, base);
        ASSERT_TRUE(snapshot->message.has_value());
        EXPECT_EQ(snapshot->message->event_id, "$1");
    }
    EXPECT_EQ(revision(), base);
    EXPECT_EQ(states("main").size(), seen);
}

TEST_F(SessionCommands, PauseFollowsTheGivenEnd) {
    const std::string epoch = begin();
    const auto base = revision();
    EXPECT_TRUE(mox_pause(main_, handle(), epoch, std::nullopt).ok());
    EXPECT_TRUE(mox_pause(main_, handle(), epoch, 1).ok());
    EXPECT_EQ(revision(), base) << "not paused: resuming changes nothing";

    // One hour ahead in milliseconds, far enough that the pause cannot run out during the test.
    const std::uint64_t until = support::now_millis() + 3'600'000;
    EXPECT_TRUE(mox_pause(main_, handle(), epoch, until).ok());
    EXPECT_EQ(model().paused_until, until);
    // Setting the same end again stores nothing, so two calls raise the revision by one only.
    EXPECT_TRUE(mox_pause(main_, handle(), epoch, until).ok());
    EXPECT_EQ(revision(), base + 1);
    EXPECT_NE(states("main").back().find(R"("pausedUntil":)" + std::to_string(until)),
              std::string::npos);

    // With the current epoch this call would resume; the stale one must leave the end in place.
    EXPECT_TRUE(mox_pause(main_, handle(), "stale", std::nullopt).ok());
    EXPECT_EQ(model().paused_until, until);
    EXPECT_TRUE(mox_pause(main_, handle(), epoch, 1).ok());
    EXPECT_FALSE(model().paused_until.has_value()) << "an end in the past resumes";
    EXPECT_EQ(revision(), base + 2);
}

TEST_F(SessionCommands, PreferencesWithAnUnknownKindAnnounceNothing) {
    const std::string epoch = begin();
    // The kind differs from the known "mox" only in case, which is enough to make it unknown.
    // Activity and testing mode survive, while the four other switches go off and the kind is
    // dropped.
    ASSERT_TRUE(mox_sync_preferences(main_, handle(), epoch,
                                     Preferences{"walk", true, true, true, true, true, "MOX"})
                    .ok());
    // The outer parentheses keep the commas inside the braces from being read as further macro
    // arguments.
    EXPECT_EQ(model().preferences,
              (Preferences{"walk", true, false, false, false, false, std::nullopt}));
}

TEST_F(SessionCommands, FullTextSwitchedOffHidesTheOverlayAtOnce) {
    const std::string epoch = begin();
    ASSERT_TRUE(announce(epoch, true).ok());
    ASSERT_TRUE(
        mox_publish_message(main_, handle(), epoch, make_message("!a", "$1", 1, "secret")).ok());
    ASSERT_EQ(model().room_queue.front().messages.front().body, "secret");
    // Puts the overlay on screen by hand: a visible window, the engine's shown flag and an
    // acknowledgement of the present revision. Each of the three must be undone by the switch
    // below.
    backend().window("mox-overlay")->visible = true;
    engine()->set_shown(true);
    engine()->lock()->ready_acknowledgement = ReadyAcknowledgement{epoch, revision()};
    const auto base = revision();

    EXPECT_TRUE(announce(epoch, false).ok());
    EXPECT_EQ(revision(), base + 1);
    // The text has to leave the stored queue itself, not just the state sent to the page.
    EXPECT_FALSE(model().room_queue.front().messages.front().body.has_value());
    EXPECT_FALSE(backend().window("mox-overlay")->visible);
    EXPECT_FALSE(engine()->shown());
    EXPECT_FALSE(engine()->lock()->ready_acknowledgement.has_value());
    EXPECT_EQ(states("mox-overlay").back().find("secret"), std::string::npos);
}

TEST_F(SessionCommands, PreferencesEpochRules) {
    const auto seen = states("main").size();
    change_unseen();
    EXPECT_TRUE(mox_sync_preferences(main_, handle(), "", Preferences{}).ok());
    EXPECT_EQ(states("main").size(), seen + 1) << "the empty epoch matches while no session exists";

    const std::string epoch = begin();
    const auto during = states("main").size();
    change_unseen();
    // Once a session exists, the empty epoch is as stale as any other wrong one.
    EXPECT_TRUE(announce("").ok());
    EXPECT_TRUE(announce("other").ok());
    EXPECT_EQ(states("main").size(), during) << "stale: no sync";
    EXPECT_FALSE(model().preferences.announce);

    const auto base = revision();
    EXPECT_TRUE(announce(epoch).ok());
    EXPECT_TRUE(announce(epoch).ok());
    EXPECT_EQ(revision(), base + 1) << "the same preferences twice store nothing the second time";
}

TEST_F(SessionCommands, TestNotificationNeedsAnnouncing) {
    const std::string epoch = begin();
    auto refused = mox_test_notification(main_, handle());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "announcements unavailable");

    ASSERT_TRUE(announce(epoch).ok());
    engine()->lock()->model.paused_until = 1; // ended long ago, but not expired yet
    auto base = revision();
    // The stored end still blocks although it has passed, and the refused call does not remove it
    // either, as the unchanged revision shows.
    refused = mox_test_notification(main_, handle());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "announcements unavailable");
    EXPECT_EQ(revision(), base);

    engine()->lock()->model.paused_until.reset();
    engine()->lock()->model.suppressed = true;
    EXPECT_FALSE(mox_test_notification(main_, handle()).ok());
    engine()->lock()->model.suppressed = false;

    engine()->lock()->model.hidden_by_user = true;
    base = revision();
    EXPECT_TRUE(mox_test_notification(main_, handle()).ok());
    EXPECT_TRUE(mox_test_notification(main_, handle()).ok());
    // Each accepted request counts as a change, even when the flag is already set; pausing twice
    // to the same end does not.
    EXPECT_EQ(revision(), base + 2);
    EXPECT_TRUE(model().test_notification);
    EXPECT_FALSE(model().hidden_by_user);
    EXPECT_EQ(dispatch(overlay_, "mox_test_notification"),
              std::make_pair(false, std::string("window is not authorized")));
}

TEST_F(SessionCommands, NavigationResultsNeverFail) {
    const std::string epoch = begin();
    ASSERT_TRUE(announce(epoch).ok());
    const auto base = revision();
    // Neither an unknown request nor an unknown result word is an error; both are ignored without
    // raising the revision.
    EXPECT_TRUE(mox_navigation_result(main_, handle(), epoch, "nobody", "opened").ok());
    EXPECT_TRUE(mox_navigation_result(main_, handle(), "", "nobody", "weird").ok());
    EXPECT_EQ(revision(), base);

    // Planted by hand with a time one minute ahead, so the answer for "req-1" still finds it
    // waiting.
    engine()->lock()->model.pending_navigation =
        PendingNavigation{epoch, "req-1", std::nullopt, support::now_millis() + 60'000, false};
    EXPECT_TRUE(mox_navigation_result(main_, handle(), epoch, "req-1", "unavailable").ok());
    EXPECT_TRUE(model().navigation_failed);
    EXPECT_FALSE(model().pending_navigation.has_value());
    // Dropping the pending request and raising the failure flag are a single step.
    EXPECT_EQ(revision(), base + 1);
    EXPECT_NE(states("main").back().find(R"("navigationFailed":true)"), std::string::npos);
}

} // namespace
} // namespace merrowtalk::mox
