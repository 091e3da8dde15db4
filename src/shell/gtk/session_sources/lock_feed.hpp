#pragma once

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/session_sources/session_source.hpp"
#include "shell/session_lock.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::shell::gtk {

// The lock sources' one SessionLock on the main loop: it hands what changed to the sink (a
// source's reading; `locked` or `unlocked` when whether it keeps the mascot away changed), runs
// the timer of unconfirmed Locks and of reads to try again, and starts those reads. Main thread.
class LockFeed {
public:
    explicit LockFeed(SessionSink& sink) : sink_(sink) {}
    LockFeed(const LockFeed&) = delete;
    LockFeed& operator=(const LockFeed&) = delete;

    // What one source tells the feed (see SessionLock for each).
    class Source {
    public:
        void returned();
        void left(std::string why);
        void answered(std::optional<bool> locked, std::string why);
        void said(std::optional<bool> locked, std::string why);
        void heard(bool stale);
        void lock_requested();
        void unlock_requested();

    private:
        friend class LockFeed;
        Source(LockFeed& feed, SessionLock::Source id) : feed_(&feed), id_(id) {}
        LockFeed* feed_;
        SessionLock::Source id_;
    };

    // A source of `condition` named `name`; `read` starts a read of it, whose end the source tells
    // with `answered`. `read` is called from the main loop only, never from inside a call of the
    // source's own. The feed must outlive no source: destroy the sources first.
    Source add(DesktopSource condition, std::string name, std::function<void()> read);

private:
    template <class Change>
    void change(Change&& change) {
        change(lock_, SessionLock::Clock::now());
        settle();
    }
    // Hands over what changed and follows the next wake-up.
    void settle();
    void wake();

    SessionSink& sink_;
    SessionLock lock_;
    std::vector<std::function<void()>> readers_;
    // What each source was last handed over as, and whether it kept the mascot away then.
    std::vector<std::optional<SourceReading>> told_;
    std::vector<bool> held_;
    GSourcePtr timer_;
    std::optional<SessionLock::Clock::time_point> timer_at_;
};

} // namespace merrowtalk::shell::gtk
