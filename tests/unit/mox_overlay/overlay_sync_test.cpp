/*
 * Drives sync_overlay by hand against a headless desktop and checks what a run does: build the
 * overlay window, send the state to the pages, place the window, and show or hide it. The tests
 * write the engine's state directly, call sync() and then look at the window, the sent states and
 * the position file. Showing takes two runs: the first sends a revision, the test records an
 * acknowledgement of it, and the next run shows the window. Each test lets go of the engine's lock
 * before it syncs, because the run needs that lock itself.
 */
#include "desktop_fixture.hpp"
#include "mox_overlay/overlay_window.hpp"
#include "mox_overlay/sync.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace merrowtalk::mox {
namespace {

class OverlaySync : public fixtures::DesktopApp {
protected:
    OverlaySync() { open("main"); }

    // The chat is hidden to the tray and the user asked for the mascot: it belongs on the desktop.
    void want_desktop() {
        // One guard covers all the writes, so no reader sees half of the change. It is released on
        // return, before the test calls sync().
        auto state = engine()->lock();
        state->model.epoch = fixtures::test_epoch;
        state->model.main_hidden_to_tray = true;
        state->model.shown_by_user = true;
        // The fields are written past the engine's own methods, so the revision has to be raised
        // by hand. Acknowledgements are matched against this number.
        ++state->model.revision;
    }

    // The overlay window as the sync would have built it, with its page listening.
    std::shared_ptr<merrowtalk::testing::HeadlessWindow> overlay_listening() {
        auto created = create_overlay_window(handle());
        EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
        auto window = backend().window("mox-overlay");
        // Subscribing before the first sync lets states("mox-overlay") record what that sync sends
        // to the overlay page.
        const auto answer =
            window->call("plugin:event|listen", R"({"event":"mox://state","handler":1})");
        EXPECT_TRUE(answer.first) << answer.second;
        return window;
    }

    void acknowledge(std::uint64_t revision) {
        // The epoch is the one want_desktop() put in the model, so the revision alone decides
        // whether the acknowledgement counts as current.
        engine()->lock()->ready_acknowledgement =
            ReadyAcknowledgement{fixtures::test_epoch, revision};
    }

    nlohmann::json last_state(const std::string& label) {
        const auto all = states(label);
        // back() on an empty list is undefined, so a page that got nothing yields a null value.
        // Indexing that gives null again, and the expectation fails instead of crashing.
        return all.empty() ? nlohmann::json() : nlohmann::json::parse(all.back());
    }

    void sync() { sync_overlay(handle()); }
};

TEST_F(OverlaySync, ADisabledOverlayDoesNothing) {
    want_desktop();
    // Disabling comes after the request for the mascot, so the flag has to win over a model that
    // asks for a window.
    engine()->disable();
    sync();
    EXPECT_FALSE(handle().get_window("mox-overlay").has_value());
    EXPECT_TRUE(states("main").empty());
}

TEST_F(OverlaySync, TheFirstRunEmitsRevisionZeroAndTheNextOneNothing) {
    sync();
    ASSERT_EQ(states("main").size(), 1u);
    // Revision 0 still counts as news on the first run. What was sent last must therefore start
    // out as "nothing" and not as the number 0.
    EXPECT_EQ(last_state("main")["revision"], 0);
    EXPECT_FALSE(handle().get_window("mox-overlay").has_value());
    sync();
    EXPECT_EQ(states("main").size(), 1u);
}

TEST_F(OverlaySync, TheMascotOnTheDesktopGetsItsWindowHiddenUntilAcknowledged) {
    want_desktop();
    sync();
    const auto window = backend().window("mox-overlay");
    ASSERT_NE(window, nullptr);
    // Nothing has acknowledged the new page's state yet, so the window exists while both the
    // native window and the engine's own flag say hidden.
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(engine()->shown());
    EXPECT_EQ(last_state("main")["desktopActive"], true);
}

TEST_F(OverlaySync, OnlyTheCurrentAcknowledgementShowsTheWindow) {
    const auto window = overlay_listening();
    want_desktop();
    sync();
    const std::uint64_t current = revision();
    EXPECT_EQ(states("mox-overlay").size(), 1u);

    // want_desktop() raised the revision at least once, so subtracting one cannot wrap around. The
    // value stands for a page that has drawn an older state.
    acknowledge(current - 1);
    sync();
    EXPECT_FALSE(window->visible);

    acknowledge(current);
    sync();
    EXPECT_TRUE(window->visible);
    EXPECT_FALSE(window->focused);
    EXPECT_TRUE(engine()->shown());
    EXPECT_EQ(states("main").size(), 1u); // nothing new to say, only shown
    EXPECT_EQ(states("mox-overlay").size(), 1u);
}

TEST_F(OverlaySync, TheMascotLeavingTheDesktopHidesTheWindow) {
    const auto window = overlay_listening();
    // The window and the engine are both set to shown by hand, while the model still has no wish
    // for the desktop. The run has to bring the two back in line with the model.
    window->visible = true;
    engine()->set_shown(true);
    sync();
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(engine()->shown());
    EXPECT_EQ(last_state("mox-overlay")["desktopActive"], false);
}

TEST_F(OverlaySync, ThePlacementRequestIsTakenEvenWithoutAWindow) {
    // The flag is consumed by the run and not by a successful placement. Left standing, it would
    // ask for a placement again on every later run.
    engine()->lock()->needs_placement = true;
    sync();
    EXPECT_FALSE(engine()->lock()->needs_placement);
    EXPECT_FALSE(read_position_file().has_value());
}

TEST_F(OverlaySync, AfterWakingTheWindowIsSavedAndPlacedAgain) {
    const auto window = overlay_listening();
    sync();
    // The window's default layout keeps the anchor 336 right of and 356 below its corner, so 84,
    // 42 is saved as 420, 398. That lies before the middle of the screen on both axes, where the
    // offsets are 16 and 8, and the window goes to 404, 390.
    window->position = {84, 42};
    engine()->lock()->needs_placement = true;
    sync();
    EXPECT_FALSE(engine()->lock()->needs_placement);
    // Measured with the default (bottom-right) layout, then placed from what was saved.
    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":420.0,"y":398.0})");
    EXPECT_EQ(window->position, (shell::PhysicalPosition{404, 390}));
    EXPECT_EQ(last_state("main")["layoutLeft"], true);
}

TEST_F(OverlaySync, APlacementThatChangesNothingStillLetsTheAcknowledgedWindowShow) {
    const auto window = overlay_listening();
    want_desktop();
    sync();
    acknowledge(revision());
    // The window still stands at its default spot 1408, 496. It is saved as 1744, 852 and placed
    // back on the same pixels, so the revision stays and the acknowledgement remains current.
    engine()->lock()->needs_placement = true;
    sync();
    EXPECT_EQ(read_position_file(), R"({"monitor":"DP-1","x":1744.0,"y":852.0})");
    EXPECT_EQ(window->position, (shell::PhysicalPosition{1408, 496}));
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(engine()->shown());
}

// The run shows on the acknowledgement it copied before placing; the placement's own change
// clears it for the runs that follow.
TEST_F(OverlaySync, APlacementThatMovesTheMascotStillShowsOnTheCopiedAcknowledgement) {
    const auto window = overlay_listening();
    want_desktop();
    sync();
    acknowledge(revision());
    window->position = {84, 42};
    engine()->lock()->needs_placement = true;
    sync();
    EXPECT_EQ(window->position, (shell::PhysicalPosition{404, 390}));
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(engine()->lock()->ready_acknowledgement, std::nullopt);
    EXPECT_EQ(last_state("main")["layoutLeft"], true);
}

TEST_F(OverlaySync, AFailedCreationMarksTheOverlayUnavailable) {
    want_desktop();
    // Read after want_desktop(), so that the difference below counts the failure alone.
    const std::uint64_t before = revision();
    backend().fail_create_window = "no display";
    ::testing::internal::CaptureStderr();
    sync();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so a second report of the same failure would break the
    // test too.
    EXPECT_EQ(log, "[mox] Не удалось создать окно: no display\n");
    EXPECT_EQ(revision(), before + 1);
    // The failure is recorded before the state goes out. The main page gets one message that
    // already says "error", and not an active state followed by a correction.
    ASSERT_EQ(states("main").size(), 1u);
    EXPECT_EQ(last_state("main")["availability"], "error");
    EXPECT_EQ(last_state("main")["desktopActive"], false);
}

TEST_F(OverlaySync, AFailedShowMarksTheOverlayUnavailableAndSyncsAgain) {
    const auto window = overlay_listening();
    want_desktop();
    sync();
    acknowledge(revision());
    // Set after the first sync and the acknowledgement, so the request to show the window is the
    // one that meets the failure.
    window->fail_with = "not mapped";
    ::testing::internal::CaptureStderr();
    sync();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[mox] Не удалось показать окно: not mapped\n");
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(engine()->shown());
    EXPECT_EQ(last_state("main")["availability"], "error");
    // The failed show changes the model after this run has sent its state. It takes a further sync
    // to tell both pages, and the overlay page learns there that it is no longer active.
    EXPECT_EQ(last_state("mox-overlay")["availability"], "error");
    EXPECT_EQ(last_state("mox-overlay")["desktopActive"], false);
}

} // namespace
} // namespace merrowtalk::mox
