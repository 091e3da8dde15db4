#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace merrowtalk::testing {

// Wakes (the news that what an answer or a reader waits for has come) that a test can wait for.
class WakeCount {
public:
    std::function<void()> wake() {
        return [this] {
            const std::lock_guard lock(mutex_);
            ++count_;
            changed_.notify_all();
        };
    }
    int count() const {
        const std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits until there have been more than `seen` wakes; false after 30 s.
    bool wait_past(int seen) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ > seen; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

} // namespace merrowtalk::testing
