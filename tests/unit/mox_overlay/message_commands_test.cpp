/*
 * Tests the commands through which the main window adds, updates and removes the messages held by
 * the overlay model. Each test starts in a running session, because the commands carry its epoch
 * and a stale one changes nothing. Results are read in two places: the model's retained count and
 * revision, and the states emitted to the main window. Bad input is dropped with an ok answer,
 * while a window without the right to call is refused with an error.
 */
#include "mox_overlay/message_commands.hpp"
#include "mox_overlay/session_commands.hpp"
#include "overlay_app.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::mox {
namespace {

using fixtures::make_message;
using fixtures::make_target;

class MessageCommands : public fixtures::OverlayApp {
protected:
    // The session has to begin before the preferences are sent, since they are accepted under the
    // epoch it returns.
    MessageCommands() : main_(open("main")), overlay_(open("mox-overlay", false)) {
        auto epoch = mox_begin_session(main_, handle());
        EXPECT_TRUE(epoch.ok());
        epoch_ = epoch.value();
        EXPECT_TRUE(
            mox_sync_preferences(main_, handle(), epoch_,
                                 Preferences{std::nullopt, false, true, false, true, false, "mox"})
                .ok());
    }

    // Holds the lock for this one expression and returns a plain number, so no lock outlives the
    // call.
    std::size_t retained() const { return engine()->lock()->model.retained_count(); }

    shell::Window main_;
    shell::Window overlay_;
    std::string epoch_;
};

TEST_F(MessageCommands, PublishedMessageReachesThePageBeforeTheAnswer) {
    // Hiding the main window is what makes desktopActive true in the state checked below.
    set_main_hidden_to_tray(handle(), true);
    ASSERT_TRUE(
        mox_publish_message(main_, handle(), epoch_, make_message("!a", "$1", 3, "hi")).ok());
    EXPECT_EQ(retained(), 1u);
    // No pump is needed: the command runs on the main thread, so its state is out before it
    // returns.
    const std::string last = states("main").back();
    EXPECT_NE(last.find(R"("message":{"roomId":"!a","eventId":"$1")"), std::string::npos) << last;
    EXPECT_NE(last.find(R"("desktopActive":true)"), std::string::npos) << last;
}

TEST_F(MessageCommands, SilentRefusalsStillRequestASync) {
    struct Case {
        const char* name;
        std::string epoch;
        Message message;
    };
    const std::vector<Case> cases{
        {"stale epoch", "stale", make_message("!a", "$1", 1)},
        {"empty epoch", "", make_message("!a", "$1", 1)},
        {"room without !", epoch_, make_message("a", "$1", 1)},
        {"event without $", epoch_, make_message("!a", "1", 1)},
        {"sequence zero", epoch_, make_message("!a", "$1", 0)},
        {"sequence past 2^53-1", epoch_, make_message("!a", "$1", 9'007'199'254'740'992ULL)},
    };
    for (const auto& c : cases) {
        const auto seen = states("main").size();
        // Gives the sync something to emit. The base is read after it, so an equal revision later
        // shows that the refused message itself changed nothing.
        change_unseen();
        const auto base = revision();
        EXPECT_TRUE(mox_publish_message(main_, handle(), c.epoch, c.message).ok()) << c.name;
        EXPECT_EQ(retained(), 0u) << c.name;
        EXPECT_EQ(revision(), base) << c.name;
        EXPECT_EQ(states("main").size(), seen + 1) << c.name;
    }
}

TEST_F(MessageCommands, OnlyTheMainWindowFeedsTheMascot) {
    const auto base = revision();
    const auto refused = std::pair<bool, std::string>(false, "window is not authorized");
    // Sent with the valid epoch, so the refusal comes from the calling window and not from the
    // session.
    EXPECT_EQ(dispatch(overlay_, "mox_publish_message",
                       {{"epoch", epoch_},
                        {"message", nlohmann::json::array({"!a", "$1", "Room", "Ann", 1, "hi"})}}),
              refused);
    EXPECT_EQ(dispatch(overlay_, "mox_reconcile",
                       {{"epoch", epoch_},
                        {"removeTargets", nlohmann::json::array()},
                        {"updates", nlohmann::json::array()}}),
              refused);
    EXPECT_EQ(retained(), 0u);
    EXPECT_EQ(revision(), base);
}

TEST_F(MessageCommands, ReconcileRemovesAndUpdatesWithOneRevision) {
    ASSERT_TRUE(mox_publish_message(main_, handle(), epoch_, make_message("!a", "$1", 1)).ok());
    ASSERT_TRUE(mox_publish_message(main_, handle(), epoch_, make_message("!a", "$2", 2)).ok());
    auto base = revision();
    // Same room, event and sequence as the second message, so it replaces that one instead of
    // adding a third.
    Message renamed = make_message("!a", "$2", 2);
    renamed.room_name = "Renamed";
    ASSERT_TRUE(
        mox_reconcile(main_, handle(), epoch_, {make_target("!a", "$1", 1)}, {renamed}).ok());
    // One removal and one update in the same call raise the revision by one, not two; of the two
    // messages, the renamed one stays.
    EXPECT_EQ(revision(), base + 1);
    EXPECT_EQ(retained(), 1u);
    EXPECT_NE(states("main").back().find(R"("roomName":"Renamed")"), std::string::npos);

    const auto seen = states("main").size();
    change_unseen();
    base = revision();
    // The empty call changes nothing but still syncs, which sends the unseen change. The stale
    // call after it finds the revision already sent, so one state is added, not two.
    ASSERT_TRUE(mox_reconcile(main_, handle(), epoch_, {}, {}).ok());
    ASSERT_TRUE(mox_reconcile(main_, handle(), "stale", {make_target("!a", "$2", 2)}, {}).ok());
    EXPECT_EQ(revision(), base);
    EXPECT_EQ(retained(), 1u);
    EXPECT_EQ(states("main").size(), seen + 1) << "the unseen change went out once";
}

} // namespace
} // namespace merrowtalk::mox
