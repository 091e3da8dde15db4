#pragma once

#include "shell/desktop_session.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::shell {

// What the desktop's lock sources (logind's session, the screensavers) last said of the lock, and
// when each must be read again. Plain state: the caller feeds it what it hears with the time,
// starts the reads it asks for, hands each source's reading to the watch, and runs a timer to
// `next_wakeup`.
//
// One rule for every source: only a reading that says "unlocked" ends a lock it said. A source that
// leaves or comes back, a read that fails, times out, finds no object or answers a value of the
// wrong type change nothing of what it last said; the lock screen must not show the mascot because
// its service restarts. A source that cannot be read is read again after growing pauses, and at
// once when it signals anything. A Lock that nothing confirms holds only for a while.
class SessionLock {
public:
    using Clock = std::chrono::steady_clock;
    // A source, as `add` answered it.
    using Source = std::size_t;

    struct Times {
        // How long a Lock waits for a lock screen to confirm it.
        Clock::duration confirmation = std::chrono::seconds(10);
        // The pause before a failed read is tried again, doubled after each failure up to the
        // longest.
        Clock::duration first_pause = std::chrono::milliseconds(500);
        Clock::duration longest_pause = std::chrono::seconds(30);

        bool operator==(const Times&) const = default;
    };

    explicit SessionLock(Times times) : times_(times) {}
    SessionLock() : SessionLock(Times{}) {}

    // A source of `condition` (the session's lock or a screensaver) whose part of the condition is
    // `name`. It is not on the bus until `returned`.
    Source add(DesktopSource condition, std::string name);

    // The source is on the bus: first, again, or under a new owner. It is read at once; what it
    // said before stands until it answers.
    void returned(Source source, Clock::time_point now);
    // The source left the bus (`why`): what it said stands, and it is not read until it is back.
    void left(Source source, std::string why);
    // A read of the source is on its way; until it is answered no other starts.
    void started(Source source);
    // The read answered: locked or not, or none when it failed (`why`: an error, a time-out, an
    // object not there yet, a value of the wrong type). A read dropped by `left` or `returned`
    // answers nothing.
    void answered(Source source, std::optional<bool> locked, std::string why,
                  Clock::time_point now);
    // A signal that carries the state: locked or not, or none when its value cannot be read
    // (`why`), which reads the source at once.
    void said(Source source, std::optional<bool> locked, std::string why, Clock::time_point now);
    // Any other signal of the source: read it at once when it says the state changed (`stale`)
    // or while what it said last could not be read.
    void heard(Source source, bool stale, Clock::time_point now);
    // A request to lock (logind's Lock): the source counts as locked until a reading confirms
    // and later ends it, an Unlock withdraws it, or its time is up.
    void lock_requested(Source source, Clock::time_point now);
    void unlock_requested(Source source, Clock::time_point now);
    // Ends the requests whose time is up.
    void expire(Clock::time_point now);

    // Whether a read of the source should start now.
    [[nodiscard]] bool read_due(Source source, Clock::time_point now) const;
    // When a read or a request's end is next due; none when nothing is.
    [[nodiscard]] std::optional<Clock::time_point> next_wakeup() const;

    [[nodiscard]] std::size_t size() const { return sources_.size(); }
    [[nodiscard]] DesktopSource condition(Source source) const;
    [[nodiscard]] const std::string& name(Source source) const;
    // What the source tells the watch: on while it says locked or a request stands; a lock it
    // said and cannot confirm now is unreadable (it still counts), with why; otherwise absent
    // while it cannot be read, off once read, pending before anything.
    [[nodiscard]] SourceReading reading(Source source) const;
    // Whether the source keeps the mascot away.
    [[nodiscard]] bool holds(Source source) const;

    // Two lock states that say the same and will do the same.
    bool operator==(const SessionLock&) const = default;

private:
    struct State {
        DesktopSource condition;
        std::string name;
        // The last reading the source gave: locked or not.
        std::optional<bool> last;
        // Why what it said cannot be confirmed now (it left, a read failed); none once it
        // answers.
        std::optional<std::string> doubt;
        bool on_bus = false;
        bool in_flight = false;
        // Something asked for a read while one was on its way: another follows it.
        bool again = false;
        std::optional<Clock::time_point> next_read;
        Clock::duration pause{};
        // A Lock not confirmed yet, and until when it holds.
        bool requested = false;
        Clock::time_point requested_until{};

        bool operator==(const State&) const = default;
    };

    void succeed(State& state, bool locked);
    void read_now(State& state, Clock::time_point now);

    Times times_;
    std::vector<State> sources_;
};

} // namespace merrowtalk::shell
