#include "shell/main_thread_queue.hpp"

#include "support/guarded.hpp"

#include <utility>

namespace merrowtalk::shell {

MainThreadQueue::MainThreadQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

MainThreadQueue::~MainThreadQueue() {
    close();
}

bool MainThreadQueue::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        // `job` goes once the lock is released: what it holds may post in turn as it goes.
        return false;
    }
    jobs_.push_back(std::move(job));
    if (wake_) {
        wake_();
    }
    return true;
}

bool MainThreadQueue::run_next() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || jobs_.empty()) {
            return false;
        }
        job = std::move(jobs_.front());
        jobs_.pop_front();
    }
    // The loop is a C callback on the real backend: nothing may escape it.
    support::guarded("main-thread job", job);
    return true;
}

void MainThreadQueue::close() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
    }
}

bool MainThreadQueue::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::size_t MainThreadQueue::size() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

} // namespace merrowtalk::shell
