/*
 * Drives the engine that holds the overlay model and sends its state to the windows, using a
 * headless backend in place of a desktop. The tests change the model under the engine lock,
 * request a sync, and then count the states each window received. A request on the main thread
 * runs at once, while one from another thread waits until the backend's queue is pumped. A sync
 * emits when the model's revision differs from the last one synced, so tests call change_unseen()
 * first when they need a request to leave a trace. The last two tests cover what an exception does
 * to the lock.
 */
#include "app/handlers.hpp"
#include "mox_overlay/engine.hpp"
#include "mox_overlay/session_commands.hpp"
#include "mox_overlay/sync.hpp"
#include "overlay_app.hpp"

#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace merrowtalk::mox {
namespace {

using EngineFrame = fixtures::OverlayApp;

TEST_F(EngineFrame, ASecondCreateKeepsTheFirstEngine) {
    const auto first = engine();
    // A revision of 41 marks the first model, so a second create that replaced or reset it would
    // show. The lock lasts for this one statement and is free again before create_engine runs.
    first->lock()->model.revision = 41;
    create_engine(handle(), app::chat_window_hooks());
    EXPECT_EQ(engine().get(), first.get());
    EXPECT_EQ(revision(), 41u);
}

TEST_F(EngineFrame, RequestSyncOnTheMainThreadEmitsBeforeItReturns) {
    open("main");
    request_sync(handle());
    ASSERT_EQ(states("main").size(), 1u) << "the first run emits even at revision 0";
    EXPECT_NE(states("main")[0].find(R"("revision":0,)"), std::string::npos);
    request_sync(handle());
    EXPECT_EQ(states("main").size(), 1u) << "same revision, nothing new to say";
    // Raises the revision without requesting a sync, so the next request has something new to
    // emit.
    change_unseen();
    request_sync(handle());
    EXPECT_EQ(states("main").size(), 2u);
}

TEST_F(EngineFrame, RequestSyncFromAnotherThreadPostsTheRun) {
    open("main");
    std::thread other([this] { request_sync(handle()); });
    other.join();
    // Joining the thread proves that the request has returned, yet nothing is emitted until pump()
    // runs the posted job on this thread.
    EXPECT_TRUE(states("main").empty());
    EXPECT_GT(backend().pump(), 0);
    EXPECT_EQ(states("main").size(), 1u);
}

TEST_F(EngineFrame, RequestSyncWakesTheWaitingThread) {
    std::atomic<bool> woke{false};
    std::thread waiter([this, &woke] {
        auto state = engine()->lock();
        // The ten-minute timeout is far longer than the asking loop normally takes, so a wake-up
        // inside the loop comes from a request and not from the timeout.
        state.wait_for(std::chrono::minutes(10));
        woke = true;
    });
    // The waiter holds the lock until it waits; keep asking until it has been woken.
    for (int i = 0; i < 10'000 && !woke; ++i) {
        request_sync(handle());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST_F(EngineFrame, ADisabledOverlayNoLongerSyncs) {
    open("main");
    EXPECT_TRUE(engine()->disable());
    // The second call returns false because the overlay is disabled already.
    EXPECT_FALSE(engine()->disable());
    request_sync(handle());
    EXPECT_TRUE(states("main").empty());
    std::thread other([this] { request_sync(handle()); });
    other.join();
    EXPECT_GT(backend().pump(), 0) << "the job is still posted";
    EXPECT_TRUE(states("main").empty());
}

TEST_F(EngineFrame, MainHiddenToTrayRaisesTheRevisionOnlyOnChange) {
    open("main");
    const auto base = revision();
    set_main_hidden_to_tray(handle(), true);
    EXPECT_EQ(revision(), base + 1);
    EXPECT_TRUE(engine()->lock()->model.main_hidden_to_tray);
    // Counted after the first call, so the sync that call caused is not mistaken for one from the
    // repeat below.
    const auto seen = states("main").size();

    // Without this change the repeated call would sync at an unchanged revision and emit nothing,
    // which would look the same as no request at all.
    change_unseen();
    set_main_hidden_to_tray(handle(), true);
    EXPECT_EQ(revision(), base + 2) << "only the unseen change";
    EXPECT_EQ(states("main").size(), seen + 1) << "a sync was requested all the same";
}

TEST_F(EngineFrame, SyncEmitsToTheOverlayOnlyWhenItExistsAndHidesItOffTheDesktop) {
    open("main");
    open("mox-overlay");
    // Window and engine are both set to shown by hand, so the sync has to change both when it
    // hides the overlay.
    backend().window("mox-overlay")->visible = true;
    engine()->set_shown(true);
    request_sync(handle());
    EXPECT_EQ(states("main").size(), 1u);
    EXPECT_EQ(states("mox-overlay").size(), 1u);
    EXPECT_EQ(states("main")[0], states("mox-overlay")[0]);
    EXPECT_FALSE(backend().window("mox-overlay")->visible) << "desktopActive is false";
    EXPECT_FALSE(engine()->shown());
}

TEST_F(EngineFrame, SyncTakesTheNeedsPlacementFlagAndRunsDueExpiries) {
    {
        // The inner block ends the lock before request_sync, whose run on this same thread needs
        // it.
        auto state = engine()->lock();
        state->needs_placement = true;
        state->model.paused_until = 1;
    }
    request_sync(handle());
    auto state = engine()->lock();
    EXPECT_FALSE(state->needs_placement);
    EXPECT_FALSE(state->model.paused_until.has_value());
    EXPECT_EQ(state->last_synced_revision, state->model.revision);
}

TEST_F(EngineFrame, RefusedCommandsChangeNothingAndRequestNoSync) {
    const auto main = open("main");
    const auto overlay = open("mox-overlay");
    // Differs from "main" in the case of one letter, which is enough for the commands below to be
    // refused.
    const auto other = open("Main", false);
    request_sync(handle());
    const auto main_states = states("main").size();
    // Leaves a revision that no window has seen, so a sync wrongly requested by a refused command
    // would add a state to the main window.
    change_unseen();
    const auto base = revision();

    const auto refused = std::pair<bool, std::string>(false, "window is not authorized");
    EXPECT_EQ(dispatch(overlay, "mox_pause", {{"epoch", ""}, {"until", 5}}), refused);
    EXPECT_EQ(dispatch(other, "mox_begin_session"), refused);
    EXPECT_EQ(dispatch(other, "mox_snapshot"), refused);

    EXPECT_EQ(revision(), base);
    EXPECT_EQ(engine()->lock()->model.epoch, "");
    EXPECT_EQ(states("main").size(), main_states);
    EXPECT_TRUE(mox_snapshot(main, handle()).ok());
    EXPECT_TRUE(mox_snapshot(overlay, handle()).ok());
}

TEST(EngineLockDeathTest, AFailedHolderMakesEveryLaterLockFatal) {
    // The threadsafe style runs the test program again for the dying statement instead of carrying
    // on in a bare fork, which matters once other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Engine engine(new_overlay_model(), {});
            try {
                // The exception leaves this scope while the lock is held, so the lock is released
                // by stack unwinding. That marks the holder as failed even though the exception is
                // caught right after.
                auto state = engine.lock();
                ++state->model.revision;
                throw std::runtime_error("holder failed");
            } catch (const std::runtime_error&) {
            }
            auto again = engine.lock();
        },
        "failed holder");
}

TEST(EngineLock, AnExceptionOutsideTheLockLeavesItUsable) {
    Engine engine(new_overlay_model(), {});
    try {
        throw std::runtime_error("not holding");
    } catch (const std::runtime_error&) {
        // Inside the handler the exception is caught already, so this lock ends in a normal
        // release and the later one still works.
        auto state = engine.lock();
        ++state->model.revision;
    }
    EXPECT_EQ(engine.lock()->model.revision, 1u);
}

} // namespace
} // namespace merrowtalk::mox
