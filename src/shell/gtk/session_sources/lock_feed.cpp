/*
 * Carries lock news from the sources to the sink through one SessionLock. Each report of a Source
 * runs through `change`, which applies it with the current time at hand, and then `settle`, which
 * passes on the differences and keeps one timer for the next deadline. When that timer fires,
 * `wake` expires what is overdue, starts the reads that are due and settles again.
 */
#include "shell/gtk/session_sources/lock_feed.hpp"

#include "shell/gtk/glib_callbacks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace merrowtalk::shell::gtk {

using Clock = SessionLock::Clock;

void LockFeed::Source::returned() {
    feed_->change([&](SessionLock& lock, Clock::time_point now) { lock.returned(id_, now); });
}

void LockFeed::Source::left(std::string why) {
    feed_->change([&](SessionLock& lock, Clock::time_point) { lock.left(id_, std::move(why)); });
}

void LockFeed::Source::answered(std::optional<bool> locked, std::string why) {
    feed_->change([&](SessionLock& lock, Clock::time_point now) {
        lock.answered(id_, locked, std::move(why), now);
    });
}

void LockFeed::Source::said(std::optional<bool> locked, std::string why) {
    feed_->change([&](SessionLock& lock, Clock::time_point now) {
        lock.said(id_, locked, std::move(why), now);
    });
}

void LockFeed::Source::heard(bool stale) {
    feed_->change([&](SessionLock& lock, Clock::time_point now) { lock.heard(id_, stale, now); });
}

void LockFeed::Source::lock_requested() {
    feed_->change([&](SessionLock& lock, Clock::time_point now) { lock.lock_requested(id_, now); });
}

void LockFeed::Source::unlock_requested() {
    feed_->change(
        [&](SessionLock& lock, Clock::time_point now) { lock.unlock_requested(id_, now); });
}

LockFeed::Source LockFeed::add(DesktopSource condition, std::string name,
                               std::function<void()> read) {
    // The id doubles as the index into the three vectors, so they grow together and no entry is
    // ever removed. The empty `told_` entry equals no reading, which makes the next `settle`
    // report the source for the first time.
    const SessionLock::Source id = lock_.add(condition, std::move(name));
    readers_.push_back(std::move(read));
    told_.emplace_back();
    held_.push_back(false);
    return {*this, id};
}

void LockFeed::settle() {
    for (SessionLock::Source id = 0; id < lock_.size(); ++id) {
        SourceReading reading = lock_.reading(id);
        if (told_.at(id) != reading) {
            told_.at(id) = reading;
            sink_.set(lock_.condition(id), lock_.name(id), std::move(reading));
        }
        const bool holds = lock_.holds(id);
        if (held_.at(id) != holds) {
            held_.at(id) = holds;
            if (holds) {
                sink_.locked();
            } else {
                sink_.unlocked();
            }
        }
    }
    const auto next = lock_.next_wakeup();
    if (!next) {
        timer_.reset();
        timer_at_.reset();
        return;
    }
    // An unchanged deadline keeps its running timer.
    if (timer_ && timer_at_ == next) {
        return;
    }
    // Rounded up so the timer does not fire early: 0.4 ms left becomes 1 ms, not 0. A deadline
    // already past can give a negative count, which the cast to guint would turn into a huge wait,
    // hence the lower bound of 0.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    timer_at_ = next;
    timer_ = add_timeout("merrowtalk: lock sources",
                         static_cast<guint>(std::max<std::int64_t>(0, wait)), [this] { wake(); });
}

void LockFeed::wake() {
    // Dropped when this returns: the source is the one running now.
    const GSourcePtr running = std::move(timer_);
    timer_at_.reset();
    const Clock::time_point now = Clock::now();
    lock_.expire(now);
    for (SessionLock::Source id = 0; id < lock_.size(); ++id) {
        if (lock_.read_due(id, now)) {
            // Marked as started before the reader runs, because a reader without a service link
            // answers at once, inside this call.
            lock_.started(id);
            readers_.at(id)();
        }
    }
    settle();
}

} // namespace merrowtalk::shell::gtk
