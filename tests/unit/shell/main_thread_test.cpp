// Other threads meeting the main thread: window lookups, the job queue, waiting calls.
#include "shell/app_core.hpp"
#include "shell/main_thread_queue.hpp"
#include "support/test_app.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace merrowtalk::shell {
namespace {

using testing::TestApp;

TEST(MainThreadQueue, RunsJobsInOrderUntilClosedThenDropsAndRefuses) {
    int wakes = 0;
    MainThreadQueue queue([&] { ++wakes; });
    std::vector<int> ran;
    ASSERT_TRUE(queue.post([&] { ran.push_back(1); }));
    ASSERT_TRUE(queue.post([&] { ran.push_back(2); }));
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(queue.run_next());
    EXPECT_TRUE(queue.run_next());
    EXPECT_FALSE(queue.run_next());
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));

    auto held = std::make_shared<int>(0);
    ASSERT_TRUE(queue.post([held, &ran] { ran.push_back(3); }));
    queue.close();
    EXPECT_EQ(held.use_count(), 1) << "a queued job outlived the close";
    EXPECT_FALSE(queue.run_next());

    EXPECT_FALSE(queue.post([held, &ran] { ran.push_back(4); }));
    EXPECT_EQ(held.use_count(), 1) << "a refused job was kept";
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(MainThreadQueue, AJobThatThrowsDoesNotStopTheLoop) {
    MainThreadQueue queue;
    bool second = false;
    ASSERT_TRUE(queue.post([] { throw std::runtime_error("broken"); }));
    ASSERT_TRUE(queue.post([&] { second = true; }));
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(queue.run_next());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("main-thread job failed: broken"),
              std::string::npos);
    EXPECT_TRUE(queue.run_next());
    EXPECT_TRUE(second);
}

// The backend wakes its loop from `wake`: after close() has returned it must never be called,
// whatever other threads are posting at that moment.
TEST(MainThreadQueue, NoWakeAfterCloseWhilePostersRace) {
    std::atomic<bool> close_returned{false};
    std::atomic<int> late_wakes{0};
    MainThreadQueue queue([&] {
        if (close_returned.load()) {
            ++late_wakes;
        }
    });
    std::atomic<bool> go{false};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; ++i) {
        posters.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            while (queue.post([] {})) {
            }
        });
    }
    go = true;
    while (queue.size() < 100) {
        std::this_thread::yield();
    }
    queue.close();
    close_returned = true;
    for (auto& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(late_wakes.load(), 0);
    EXPECT_EQ(queue.size(), 0u);
}

// A worker waits in a blocking main-thread call when the loop ends: it gets "application is
// exiting" and the run returns (the workers are joined at shutdown, so a call left waiting would
// hang it for ever).
TEST(MainThreadCalls, AWorkerWaitingWhenTheLoopEndsGetsTheFallback) {
    testing::HeadlessBackend* backend = nullptr;
    std::optional<Result<PhysicalPosition>> answer;
    Builder builder;
    builder.setup([&](const AppHandle& app) -> Status {
        app.async_runtime().spawn([app, &answer] { answer = app.cursor_position(); });
        // The worker's call is queued, and the loop ends before it turns again.
        while (backend->pending() == 0) {
            std::this_thread::yield();
        }
        app.exit(0);
        return {};
    });
    TestApp t(testing::make_test_context(), std::move(builder));
    backend = &t.backend();
    EXPECT_EQ(t.app().run([](const AppHandle&, const RunEvent&) {}), 0);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), "application is exiting");
}

// Workers keep calling while the loop runs and ends: every call returns, answered by the loop or
// with the fallback, whether it was queued before the end or posted after it. (A task that had not
// started when the workers stop never runs.)
TEST(MainThreadCalls, EveryCallReturnsWhileTheLoopEnds) {
    testing::HeadlessBackend* backend = nullptr;
    std::atomic<int> started{0};
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    Builder builder;
    builder.worker_threads(4);
    builder.setup([&](const AppHandle& app) -> Status {
        for (int i = 0; i < 4; ++i) {
            app.async_runtime().spawn([app, &started, &answered, &refused] {
                ++started;
                while (true) {
                    // The backend has a monitor; none comes back only when the loop refused.
                    if (app.available_monitors().empty()) {
                        ++refused;
                        return;
                    }
                    ++answered;
                }
            });
        }
        return {};
    });
    TestApp t(testing::make_test_context(), std::move(builder));
    backend = &t.backend();
    std::thread ender([&] {
        while (answered.load() < 200) {
            std::this_thread::yield();
        }
        t.handle().exit(0);
    });
    EXPECT_EQ(t.app().run([](const AppHandle&, const RunEvent&) {}), 0);
    ender.join();
    EXPECT_GE(answered.load(), 200);
    EXPECT_GE(started.load(), 1);
    EXPECT_EQ(refused.load(), started.load());
    EXPECT_EQ(backend->post([] {}), false) << "a job was taken after the loop ended";
}

// Lookups by label run on any thread while the main thread closes the window, also while the
// window's handlers see it being destroyed. (The counter is relaxed so that it orders nothing for
// ThreadSanitizer: only the shell's own locking may.)
TEST(Windows, LookupsFromOtherThreadsWhileTheWindowCloses) {
    TestApp t;
    auto made = t.handle().create_window(WindowAttributes{.label = "main"});
    ASSERT_TRUE(made);
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    auto lookups_now = [&] { return lookups.load(std::memory_order_relaxed); };
    made->on_window_event([&](const WindowEvent& event) {
        if (event.kind == WindowEventKind::destroyed) {
            for (int seen = lookups_now(); lookups_now() < seen + 3;) {
                std::this_thread::yield();
            }
        }
    });
    std::thread reader([&] {
        while (!stop.load()) {
            (void)t.handle().get_window("main");
            (void)t.handle().windows();
            lookups.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (lookups_now() < 10) {
        std::this_thread::yield();
    }
    auto native = t.backend().window("main");
    EXPECT_TRUE(native->user_close());
    stop = true;
    reader.join();
    EXPECT_TRUE(native->destroyed());
    EXPECT_FALSE(t.handle().get_window("main"));
    EXPECT_TRUE(t.handle().windows().empty());
}

} // namespace
} // namespace merrowtalk::shell
