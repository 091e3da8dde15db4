/*
 * Tests the watcher that follows the mouse button, timed pauses and desktop activity beside the
 * main thread. Single passes run on the test's own thread with a fake environment, where the clock
 * moves as the test says and requested jobs are just counted. The real thread is then tested with
 * waits of an hour, so that progress depends on wake-ups. The last tests start it inside a program
 * and run the save job directly. The engine is shared between watcher and main thread, so a pass
 * has to look at its state again after reading the button.
 */
#include "mox_overlay/lifecycle.hpp"
#include "mox_overlay/pointer_watch.hpp"
#include "overlay_app.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>

namespace merrowtalk::mox {
namespace {

using namespace std::chrono_literals;

// The pointer, the clock and the jobs of the thread as records. Safe to read from the test while
// a thread uses it.
class FakeEnvironment final : public PointerWatchEnvironment {
public:
    Result<bool> left_button_down() override {
        // Runs before mutex_ is taken, so the callback may call back into this object without a
        // deadlock.
        if (while_reading_button) {
            while_reading_button();
        }
        std::lock_guard lock(mutex_);
        // An unreadable button gives an error whatever button_down says.
        if (button_unreadable) {
            return make_error("no display");
        }
        return button_down;
    }
    bool overlay_window_exists() override { return window.load(); }
    std::uint64_t now_millis() override { return now.load(); }
    void poll_desktop_activity() override { ++polls; }
    void queue_sync() override { ++syncs; }
    void queue_save_position() override { ++saves; }

    void set_button(bool down, bool unreadable = false) {
        std::lock_guard lock(mutex_);
        button_down = down;
        button_unreadable = unreadable;
    }

    // Runs as the button is read, before its answer: what the main thread may do meanwhile.
    std::function<void()> while_reading_button;
    std::atomic<bool> window{false};
    // Well over a second past zero, so the first pass finds a poll due. With a clock at 0 it would
    // not.
    std::atomic<std::uint64_t> now{1'700'000'000'000};
    std::atomic<int> polls{0};
    std::atomic<int> syncs{0};
    std::atomic<int> saves{0};

private:
    std::mutex mutex_;
    bool button_down = false;
    bool button_unreadable = false;
};

class PointerWatchPass : public ::testing::Test {
protected:
    // Returns how long the thread would wait before its next pass.
    std::chrono::milliseconds pass() { return pointer_watch_pass(engine, env, memory, timings); }

    Engine engine{new_overlay_model(), {}};
    FakeEnvironment env;
    // Kept across the passes of one test, because limits such as one poll a second depend on
    // earlier passes.
    PointerWatchMemory memory;
    PointerWatchTimings timings;
};

TEST_F(PointerWatchPass, TheFirstPassWithTheButtonUpEndsTheDragAndSavesOnce) {
    engine.lock()->drag_pending = true;
    env.set_button(true);
    (void)pass();
    (void)pass();
    // While the button stays down the drag goes on, however many passes run.
    EXPECT_TRUE(engine.lock()->drag_pending);
    EXPECT_EQ(env.saves.load(), 0);

    env.set_button(false);
    (void)pass();
    EXPECT_FALSE(engine.lock()->drag_pending);
    // The pass that sees the button up clears drag_pending and asks for the save. The next one
    // finds no drag and asks for nothing.
    EXPECT_EQ(env.saves.load(), 1);
    (void)pass();
    EXPECT_EQ(env.saves.load(), 1);
}

// The page's mox_finish_drag ended the drag and saved while the thread read the button.
TEST_F(PointerWatchPass, ADragEndedMeanwhileOnTheMainThreadIsNotSavedAgain) {
    engine.lock()->drag_pending = true;
    env.set_button(false);
    // The callback takes the engine's lock, so the pass must not hold it while it reads the
    // button. Afterwards it has to check drag_pending again, or the same drag would be saved
    // twice.
    env.while_reading_button = [this] { engine.lock()->drag_pending = false; };
    (void)pass();
    EXPECT_FALSE(engine.lock()->drag_pending);
    EXPECT_EQ(env.saves.load(), 0);
}

TEST_F(PointerWatchPass, AnUnreadableButtonEndsTheDrag) {
    engine.lock()->drag_pending = true;
    // The button is down as well as unreadable. The error is taken as released, since a drag could
    // otherwise stay pending for as long as reading fails.
    env.set_button(true, true);
    (void)pass();
    EXPECT_FALSE(engine.lock()->drag_pending);
    EXPECT_EQ(env.saves.load(), 1);
}

TEST_F(PointerWatchPass, WithoutADragTheButtonIsNotRead) {
    // The button is up, which would end a drag; with none pending no save may follow.
    env.set_button(false);
    (void)pass();
    EXPECT_EQ(env.saves.load(), 0);
}

TEST_F(PointerWatchPass, ExpiriesRequestASyncOnlyWhenSomethingChanged) {
    (void)pass();
    EXPECT_EQ(env.syncs.load(), 0);

    // The end of the pause equals the present time, which already counts as expired.
    engine.lock()->model.paused_until = env.now.load();
    const std::uint64_t before = engine.lock()->model.revision;
    (void)pass();
    EXPECT_EQ(env.syncs.load(), 1);
    EXPECT_FALSE(engine.lock()->model.paused_until.has_value());
    // Clearing the pause changes the model, so it gets a new revision for the sync to send.
    EXPECT_EQ(engine.lock()->model.revision, before + 1);
    (void)pass();
    EXPECT_EQ(env.syncs.load(), 1);
}

TEST_F(PointerWatchPass, TheDesktopIsPolledAtOnceThenAtMostOnceASecond) {
    (void)pass();
    EXPECT_EQ(env.polls.load(), 1);
    // 999 milliseconds after the poll is still too early; the one added below makes the full
    // second.
    env.now += 999;
    (void)pass();
    EXPECT_EQ(env.polls.load(), 1);
    env.now += 1;
    (void)pass();
    EXPECT_EQ(env.polls.load(), 2);

    // A clock set back waits until it is a second past the last poll again.
    const std::uint64_t last = env.now.load();
    // The earlier time must not replace the remembered one. If it did, last + 999 would be almost
    // 61 seconds later and a poll would follow.
    env.now = last - 60'000;
    (void)pass();
    env.now = last + 999;
    (void)pass();
    EXPECT_EQ(env.polls.load(), 2);
    env.now = last + 1000;
    (void)pass();
    EXPECT_EQ(env.polls.load(), 3);
}

TEST_F(PointerWatchPass, AClockBefore1970NeverPollsAndExpiresAtZero) {
    env.now = 0;
    // 0 is a real end time here and differs from no pause at all. It expires on the first pass,
    // and the second has nothing left to report.
    engine.lock()->model.paused_until = 0;
    (void)pass();
    (void)pass();
    EXPECT_EQ(env.polls.load(), 0);
    EXPECT_EQ(env.syncs.load(), 1);
    EXPECT_FALSE(engine.lock()->model.paused_until.has_value());
}

TEST_F(PointerWatchPass, WaitsBrieflyOnlyWhileTheWindowIsShown) {
    EXPECT_EQ(pass(), 1000ms);
    env.window = true;
    EXPECT_EQ(pass(), 1000ms) << "a window that is not shown";
    // The short wait needs both the engine's shown flag and an existing window; the checks before
    // and after each lack one of them.
    engine.set_shown(true);
    EXPECT_EQ(pass(), 25ms);
    env.window = false;
    EXPECT_EQ(pass(), 1000ms) << "shown, but the window is gone";
}

// The thread itself, with waits long enough that only a wake-up can end them.
class PointerWatchThread : public ::testing::Test {
protected:
    PointerWatchThread() {
        // Shown, so that every pass asks for the window once.
        engine->set_shown(true);
        auto environment = std::make_unique<CountingEnvironment>(*this);
        // Both waits are an hour. The environment reports no window, so the hidden one applies,
        // but the test does not depend on which is chosen.
        timings.shown_wait = 1h;
        timings.hidden_wait = 1h;
        // Made in the constructor's body, when the mutex and counter that the thread uses already
        // exist.
        watcher = std::make_unique<PointerWatcher>(engine, std::move(environment), timings);
    }

    // Counts passes by their reading of the window, once per pass.
    class CountingEnvironment final : public PointerWatchEnvironment {
    public:
        explicit CountingEnvironment(PointerWatchThread& test) : test_(test) {}
        Result<bool> left_button_down() override { return false; }
        bool overlay_window_exists() override {
            // The thread counts here while the test reads, so both sides go through the test's
            // mutex.
            std::lock_guard lock(test_.mutex);
            ++test_.passes;
            test_.passed.notify_all();
            return false;
        }
        std::uint64_t now_millis() override { return 0; }
        void poll_desktop_activity() override {}
        void queue_sync() override {}
        void queue_save_position() override {}

    private:
        PointerWatchThread& test_;
    };

    // Waits until `count` passes ran; pokes the thread with `poke` while waiting.
    bool passes_reach(
        int count, const std::function<void()>& poke = [] {}, int tries = 1000) {
        // The wait ends after about tries times 10 milliseconds: some ten seconds by default, long
        // enough for a slow machine, and a fifth of a second with 20 tries.
        std::unique_lock lock(mutex);
        for (int i = 0; i < tries && passes < count; ++i) {
            // The lock is released for the poke, so that a woken thread can count its pass
            // meanwhile.
            lock.unlock();
            poke();
            lock.lock();
            passed.wait_for(lock, 10ms, [&] { return passes >= count; });
        }
        return passes >= count;
    }

    std::shared_ptr<Engine> engine =
        std::make_shared<Engine>(new_overlay_model(), ChatWindowHooks{});
    PointerWatchTimings timings;
    std::mutex mutex;
    std::condition_variable passed;
    int passes = 0;
    // Declared last and so destroyed first. The thread's environment refers to the members above,
    // which have to outlive it.
    std::unique_ptr<PointerWatcher> watcher;
};

TEST_F(PointerWatchThread, AWakeUpEndsTheWaitEarly) {
    // The first pass runs without a wake-up, so anything beyond it must come from a poke.
    ASSERT_TRUE(passes_reach(1));
    // A wake-up that comes before the thread waits is lost, as with request_sync; so it repeats.
    EXPECT_TRUE(passes_reach(2, [&] { engine->wake_one(); }));
}

TEST_F(PointerWatchThread, StoppingJoinsTheThreadWithinItsWait) {
    ASSERT_TRUE(passes_reach(1));
    watcher->stop(); // would wait an hour if the wake-up were lost
    int after = 0;
    {
        std::lock_guard lock(mutex);
        after = passes;
    }
    // Wakes whatever might still be waiting and gives it 20 milliseconds to show itself in the
    // counter.
    engine->wake_all();
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(passes, after) << "the thread runs on after stop";
    EXPECT_TRUE(engine->enabled()) << "stopping the thread alone leaves the overlay enabled";
}

TEST_F(PointerWatchThread, ADisabledOverlayEndsTheLoop) {
    ASSERT_TRUE(passes_reach(1));
    engine->disable();
    // No pass begins once the flag is clear, however often the thread is woken.
    EXPECT_FALSE(passes_reach(
        2, [&] { engine->wake_all(); }, 20));
    // The loop has ended by itself through the flag; stopping afterwards still has to return.
    watcher->stop();
}

class ProgramPointerWatch : public fixtures::OverlayApp {};

TEST_F(ProgramPointerWatch, StartsOnceAndDisablingTheOverlayJoinsIt) {
    start_overlay_watchers(handle());
    const auto watcher = handle().try_state<PointerWatcher>();
    ASSERT_TRUE(watcher);
    start_overlay_watchers(handle());
    // The second start finds the watcher in the program's state and keeps it, so there are not two
    // of them asking for saves.
    EXPECT_EQ(handle().try_state<PointerWatcher>(), watcher);
    disable_overlay(handle());
    EXPECT_FALSE(engine()->enabled());
}

TEST_F(ProgramPointerWatch, TheSaveJobShapesTheWindowAgainAndSavesItsPlace) {
    const shell::Window overlay = open("mox-overlay", false);
    auto native = backend().window("mox-overlay");
    // Position and size are set by hand, because this window did not go through
    // create_overlay_window() and was not placed.
    native->position = {100, 100};
    native->size = {496, 520};
    engine()->lock()->hit_regions = {{1, 2, 3, 4}};
    // Called directly and not through the watcher's queue, so its effects can be checked as soon
    // as it returns.
    save_position_task(handle());
    ASSERT_FALSE(native->shapes.empty());
    // At scale 1 the region's logical numbers are also its physical ones.
    EXPECT_EQ(native->shapes.back().input, (std::vector<shell::PhysicalRect>{{1, 2, 3, 4}}));
    EXPECT_TRUE(std::filesystem::exists(app_.data_dir() / "mox-position.json"));
}

} // namespace
} // namespace merrowtalk::mox
