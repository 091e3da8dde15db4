#pragma once

#include "shell/desktop_session.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace merrowtalk::shell {

// logind's word on the session's lock, merged into one reading: its Lock and Unlock signals (a
// request to the lock screen), the lock screen's own word (the session's LockedHint), and whether
// logind is on the bus at all. Plain state: the caller feeds it what it hears with the time, hands
// the reading and the event of each step to the watch, and runs a timer to `deadline`.
//
// A lock the lock screen confirmed stands while logind is away (a restart must not show the
// mascot over it): only logind, back on the bus, says it is over. A Lock that nothing confirms
// ends after its time, logind or no logind.
class SessionLockState {
public:
    using Clock = std::chrono::steady_clock;

    // What a step tells the program beyond the reading: the session was locked, or what locked it
    // is over (whether it is still locked is the reading's word).
    enum class Event : std::uint8_t { none, locked, unlocked };

    explicit SessionLockState(Clock::duration confirmation) : confirmation_(confirmation) {}

    Event lock_signal(Clock::time_point now);
    Event unlock_signal();
    // The session's LockedHint, read or changed: `value` none when it is not a boolean;
    // `present` false when the session's properties do not hold it.
    Event hint(std::optional<bool> value, bool present, Clock::time_point now);
    // The session object cannot be had: the lock is not watched, but a Lock that logind still
    // sends is heard all the same.
    void session_unreadable(std::string why);

    // logind left the bus (`why`): what it last said of the lock stands until it is back.
    void left(std::string why);
    // logind is on the bus again (or for the first time); its session is read afresh, and until
    // that reading comes the last one stands.
    void returned();

    // Ends a Lock that nothing confirmed once its time is up.
    Event expire(Clock::time_point now);
    // When `expire` has work; none without an unconfirmed Lock.
    [[nodiscard]] std::optional<Clock::time_point> deadline() const;

    [[nodiscard]] SourceReading reading() const;

private:
    void request_lock(Clock::time_point now);

    Clock::duration confirmation_;
    enum class Session : std::uint8_t { pending, readable, unreadable };
    Session session_ = Session::pending;
    std::string session_detail_;
    // The lock screen's word; none when it could not be read (or was never read).
    std::optional<bool> hint_;
    // A Lock not confirmed yet, and until when it holds.
    bool requested_ = false;
    Clock::time_point requested_until_{};
    // logind is not on the bus, and why.
    bool away_ = false;
    std::string away_detail_;
};

// What a screensaver that left the bus reads until it is back: a lock it read (it ran, or its
// state could not be read) stands, as the screen may still be locked; otherwise it is absent for
// `why`.
[[nodiscard]] SourceReading reading_after_leaving(const SourceReading& last, std::string why);

} // namespace merrowtalk::shell
