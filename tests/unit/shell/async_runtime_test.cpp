#include "shell/async_runtime.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>

using merrowtalk::shell::AsyncRuntime;
using namespace std::chrono_literals;

namespace {

// What a task or a timer's job holds: in the program, often the application that owns the pool.
struct Held {};

} // namespace

// Work that never ran lets go of what it holds when the pool shuts down, not only when the pool
// is destroyed.
TEST(AsyncRuntime, ShutdownLetsGoOfQueuedTasksAndWaitingTimersUnrun) {
    AsyncRuntime pool(1);
    std::atomic<bool> release{false};
    std::atomic<bool> busy{false};
    pool.spawn([&] {
        busy = true;
        while (!release.load()) {
            std::this_thread::yield();
        }
    });
    while (!busy.load()) {
        std::this_thread::yield();
    }

    auto queued = std::make_shared<Held>();
    auto waiting = std::make_shared<Held>();
    std::weak_ptr<Held> queued_seen = queued;
    std::weak_ptr<Held> waiting_seen = waiting;
    pool.spawn([held = std::move(queued)] {});
    auto timer = pool.run_after(1h, [held = std::move(waiting)] {});

    // The busy worker ends only once shutdown has stopped the pool, so the queued task is left.
    std::thread stopper([&] { pool.shutdown(); });
    std::this_thread::sleep_for(200ms);
    release = true;
    stopper.join();

    EXPECT_TRUE(queued_seen.expired());
    EXPECT_TRUE(waiting_seen.expired());
}

TEST(AsyncRuntime, WorkGivenAfterShutdownIsDroppedAtOnce) {
    AsyncRuntime pool(2);
    pool.shutdown();
    auto held = std::make_shared<Held>();
    std::weak_ptr<Held> seen = held;
    std::atomic<int> ran{0};
    pool.spawn([held, &ran] { ++ran; });
    auto timer = pool.run_after(0ms, [held = std::move(held), &ran] { ++ran; });
    EXPECT_TRUE(seen.expired());
    EXPECT_EQ(ran.load(), 0);
}

// The pool's threads carry their job's name, as debuggers and `top -H` show it.
TEST(AsyncRuntime, WorkersAreNamedAfterThePool) {
    AsyncRuntime pool(2);
    std::promise<std::string> named;
    pool.spawn([&named] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        named.set_value(name);
    });
    auto answer = named.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), "worker-pool");
}
