#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace merrowtalk::shell {

// The jobs that other threads hand to the main thread, kept by a backend for its event loop.
// Once closed the queue takes no job and holds none: jobs still queued are dropped unrun, which
// answers every caller waiting for one (AppCore::call_on_main_or) with its fallback, instead of
// leaving it to wait for a loop that will never turn again.
class MainThreadQueue {
public:
    // `wake` tells the event loop that a job is waiting. It runs on the posting thread with the
    // queue's lock held, so it never runs once close() has returned.
    explicit MainThreadQueue(std::function<void()> wake = {});
    ~MainThreadQueue();
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Queues `job`; false, and the job dropped at once, when the queue is closed. Any thread.
    bool post(std::function<void()> job);
    // Runs the oldest job; false when there was none (or the queue is closed). Main thread.
    bool run_next();
    // Refuses every later job and drops the queued ones. Idempotent; any thread.
    void close();

    bool closed() const;
    std::size_t size() const;

private:
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool closed_ = false;
};

} // namespace merrowtalk::shell
