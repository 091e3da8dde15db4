#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace merrowtalk::shell {

// Worker threads for background tasks, and timers that run their jobs on those workers.
class AsyncRuntime {
public:
    explicit AsyncRuntime(unsigned threads = 2);
    ~AsyncRuntime();
    AsyncRuntime(const AsyncRuntime&) = delete;
    AsyncRuntime& operator=(const AsyncRuntime&) = delete;

    // Runs `task` on a worker. An exception that escapes a task is caught and reported on stderr.
    void spawn(std::function<void()> task);

    class Timer;
    // Runs `job` on a worker after `delay` unless the returned timer is cancelled first.
    std::shared_ptr<Timer> run_after(std::chrono::milliseconds delay, std::function<void()> job);

    // Cancels every timer, waits for running tasks and joins the workers. Idempotent.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class AsyncRuntime::Timer {
public:
    virtual ~Timer() = default;
    virtual void cancel() = 0;
};

} // namespace merrowtalk::shell
