/*
 * Covers the commands with which the overlay page reports that it is ready or broken, and the one
 * with which the main window asks for another try. A ready report names an epoch and a revision;
 * when they match the model it is recorded as the acknowledgement, which the sync needs before it
 * shows the hidden window. An error or a retry out of the error state drops that acknowledgement,
 * so the page has to report again. The tests call the commands through a shell window and watch
 * the headless window behind it for visibility, reloads and forced failures.
 */
#include "desktop_fixture.hpp"
#include "mox_overlay/overlay_window.hpp"
#include "mox_overlay/status_commands.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace merrowtalk::mox {
namespace {

// Opens the main window only. Tests that need the overlay window create it with overlay(), since
// one test depends on its absence.
class StatusCommands : public fixtures::DesktopApp {
protected:
    StatusCommands() : main_(open("main")) {}

    // The chat is hidden to the tray and the user asked for the mascot: it belongs on the desktop.
    void want_desktop() {
        // Held until the end of the function, so the four writes appear to others as one change.
        auto state = engine()->lock();
        state->model.epoch = fixtures::test_epoch;
        state->model.main_hidden_to_tray = true;
        state->model.shown_by_user = true;
        // Writing to the model directly does not raise the revision. Raising it here makes this a
        // new state, which an acknowledgement of an earlier revision no longer matches.
        ++state->model.revision;
    }

    // The overlay window as the sync builds it, hidden, with its page listening.
    std::pair<shell::Window, std::shared_ptr<merrowtalk::testing::HeadlessWindow>> overlay() {
        auto created = create_overlay_window(handle());
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
        // The same window seen from the other side: the commands take the shell window, while the
        // tests read and break this one.
        auto native = backend().window(std::string(overlay_window_label));
        const auto answer =
            native->call("plugin:event|listen", R"({"event":"mox://state","handler":1})");
        EXPECT_TRUE(answer.first) << answer.second;
        return {created.value(), native};
    }

    std::optional<ReadyAcknowledgement> acknowledgement() const {
        return engine()->lock()->ready_acknowledgement;
    }

    void set_availability(const std::string& value) {
        engine()->lock()->model.availability = value;
    }

    nlohmann::json last_state(const std::string& label) {
        const auto all = states(label);
        // When nothing was sent, the result is a null JSON value. Looking up a key in it yields
        // null, so an expectation fails in the normal way and back() is not called on an empty
        // list.
        return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
    }

    shell::Window main_;
};

TEST_F(StatusCommands, ReadyWithTheCurrentSnapshotShowsTheHiddenWindow) {
    auto [window, native] = overlay();
    want_desktop();
    // The revision is right but the epoch is empty while a session exists, so nothing is recorded.
    // The sync still runs and tells the main window that the mascot is wanted.
    ASSERT_TRUE(mox_overlay_ready(window, handle(), "", revision()).ok());
    EXPECT_FALSE(native->visible) << "no acknowledgement for this state yet";
    EXPECT_EQ(last_state("main")["desktopActive"], true);

    // Read again after the first call, because the report must name the revision the model has
    // now.
    const std::uint64_t current = revision();
    EXPECT_TRUE(mox_overlay_ready(window, handle(), fixtures::test_epoch, current).ok());
    EXPECT_EQ(acknowledgement(), (ReadyAcknowledgement{fixtures::test_epoch, current}));
    EXPECT_TRUE(native->visible);
    // The window appears without taking the focus from whatever the user is working in.
    EXPECT_FALSE(native->focused);
    EXPECT_TRUE(engine()->shown());
}

TEST_F(StatusCommands, ReadyThatDoesNotMatchRecordsNothingButStillSyncs) {
    auto [window, native] = overlay();
    const std::uint64_t current = revision();
    struct Case {
        const char* name;
        std::string epoch;
        std::uint64_t revision;
        bool session;
    };
    const Case cases[] = {
        {"previous revision", fixtures::test_epoch, current - 1, true},
        {"newer revision", fixtures::test_epoch, current + 1, true},
        {"another epoch", "0d5b3c1e-7a2f-4e6b-8c9d-1f2e3a4b5c6d", current, true},
        {"epoch differing in length", std::string(fixtures::test_epoch) + " ", current, true},
        {"empty epoch without a session", "", current, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine()->lock()->model.epoch = c.session ? fixtures::test_epoch : "";
        // Planted with values that no case reports, so both overwriting it and clearing it would
        // be noticed.
        engine()->lock()->ready_acknowledgement = ReadyAcknowledgement{"earlier", 3};
        // Gives the sync something to send, so that one more state for the main window shows it
        // ran.
        change_unseen();
        const auto seen = states("main").size();
        EXPECT_TRUE(mox_overlay_ready(window, handle(), c.epoch, c.revision).ok());
        EXPECT_EQ(acknowledgement(), (ReadyAcknowledgement{"earlier", 3}));
        EXPECT_EQ(states("main").size(), seen + 1) << "the sync ran";
        EXPECT_FALSE(native->visible);
    }
}

TEST_F(StatusCommands, EachCommandRefusesTheWrongWindowAndChangesNothing) {
    auto [window, native] = overlay();
    // Sets up a state in which an accepted command would leave a trace: the ready report would
    // match this epoch and revision, and a retry would turn "error" into "ready".
    engine()->lock()->model.epoch = fixtures::test_epoch;
    set_availability("error");
    const std::uint64_t before = revision();
    const auto seen = states("main").size();

    const auto refused = std::pair<bool, std::string>(false, "window is not authorized");
    // Each command is tried from the window that may not use it: the two reports belong to the
    // overlay, the retry to the main window.
    EXPECT_EQ(dispatch(main_, "mox_overlay_ready",
                       {{"epoch", fixtures::test_epoch}, {"revision", before}}),
              refused);
    EXPECT_EQ(dispatch(main_, "mox_overlay_error"), refused);
    EXPECT_EQ(dispatch(window, "mox_retry_overlay"), refused);

    EXPECT_EQ(acknowledgement(), std::nullopt);
    EXPECT_EQ(engine()->lock()->model.availability, "error");
    EXPECT_EQ(revision(), before);
    EXPECT_EQ(native->reloads, 0);
    EXPECT_EQ(states("main").size(), seen);
}

TEST_F(StatusCommands, ErrorHidesTheWindowAndRaisesTheRevisionEveryTime) {
    auto [window, native] = overlay();
    want_desktop();
    // Puts the window on screen first, so that the first error has something to hide.
    ASSERT_TRUE(mox_overlay_ready(window, handle(), fixtures::test_epoch, revision()).ok());
    ASSERT_TRUE(native->visible);

    // The second round starts with the availability already at "error" and must still raise the
    // revision by one.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::uint64_t before = revision();
        EXPECT_TRUE(mox_overlay_error(window, handle()).ok());
        EXPECT_EQ(revision(), before + 1) << "also when it already was \"error\"";
        EXPECT_FALSE(native->visible);
        EXPECT_FALSE(engine()->shown());
        EXPECT_EQ(acknowledgement(), std::nullopt);
        EXPECT_EQ(last_state("main")["availability"], "error");
        EXPECT_EQ(last_state("main")["desktopActive"], false);
        // The state sent out carries the raised revision, so the change is stored before the sync
        // sends it.
        EXPECT_EQ(last_state("main")["revision"], before + 1);
    }
}

TEST_F(StatusCommands, ErrorFromUnsupportedBecomesError) {
    auto [window, native] = overlay();
    set_availability("unsupported");
    EXPECT_TRUE(mox_overlay_error(window, handle()).ok());
    EXPECT_EQ(last_state("main")["availability"], "error");
}

TEST_F(StatusCommands, AFailedHideAnswersTheShellsTextAndKeepsTheChange) {
    auto [window, native] = overlay();
    // The acknowledgement and the shown flag are set by hand, so the test can see that both are
    // cleared even though hiding fails.
    engine()->lock()->ready_acknowledgement = ReadyAcknowledgement{fixtures::test_epoch, 0};
    engine()->set_shown(true);
    const std::uint64_t before = revision();
    const auto seen = states("main").size();
    // From here on the window answers with this text. The command changes the model, then hides
    // the window, then syncs; the failure stops it before the sync and undoes nothing.
    native->fail_with = "window gone";
    EXPECT_EQ(mox_overlay_error(window, handle()).error(), "window gone");
    EXPECT_EQ(engine()->lock()->model.availability, "error");
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(acknowledgement(), std::nullopt);
    EXPECT_FALSE(engine()->shown());
    EXPECT_EQ(states("main").size(), seen) << "no sync after a failed hide";
}

TEST_F(StatusCommands, RetryLeavesOnlyTheErrorStateButAlwaysReloads) {
    auto [window, native] = overlay();
    struct Case {
        const char* from;
        const char* to;
        // How many steps the revision rises. Where it is 0, the earlier acknowledgement must
        // survive as well.
        std::uint64_t raised;
    };
    const Case cases[] = {
        {"error", "ready", 1},
        {"ready", "ready", 0},
        {"unsupported", "unsupported", 0},
    };
    int reloads = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        set_availability(c.from);
        engine()->lock()->ready_acknowledgement = ReadyAcknowledgement{"earlier", 3};
        const std::uint64_t before = revision();
        EXPECT_TRUE(mox_retry_overlay(main_, handle()).ok());
        EXPECT_EQ(engine()->lock()->model.availability, c.to);
        EXPECT_EQ(revision(), before + c.raised);
        EXPECT_EQ(acknowledgement().has_value(), c.raised == 0);
        // The window is the same for all cases and its counter keeps running, so one more reload
        // is expected each time, including the cases where the model does not change.
        EXPECT_EQ(native->reloads, ++reloads);
    }
}

TEST_F(StatusCommands, AFailedReloadAnswersTheShellsTextAndKeepsTheChange) {
    auto [window, native] = overlay();
    set_availability("error");
    const std::uint64_t before = revision();
    const auto seen = states("main").size();
    // Same order as for an error: the model leaves the error state first, then the reload fails,
    // and the sync is not reached.
    native->fail_with = "page gone";
    EXPECT_EQ(mox_retry_overlay(main_, handle()).error(), "page gone");
    EXPECT_EQ(engine()->lock()->model.availability, "ready");
    EXPECT_EQ(revision(), before + 1);
    EXPECT_EQ(states("main").size(), seen) << "no sync after a failed reload";
}

TEST_F(StatusCommands, RetryWithoutTheWindowLetsTheNextSyncCreateIt) {
    want_desktop();
    set_availability("error");
    // Makes sure that the window found further down was built by the retry's sync and was not
    // there before.
    ASSERT_FALSE(handle().get_window(std::string(overlay_window_label)).has_value());
    EXPECT_TRUE(mox_retry_overlay(main_, handle()).ok());
    EXPECT_EQ(last_state("main")["availability"], "ready");
    EXPECT_EQ(last_state("main")["desktopActive"], true);
    const auto created = backend().window(std::string(overlay_window_label));
    ASSERT_NE(created, nullptr) << "the sync built the window";
    EXPECT_FALSE(created->visible) << "shown only once its page acknowledges";
}

} // namespace
} // namespace merrowtalk::mox
