#include "shell/session_lock.hpp"

#include <utility>

namespace merrowtalk::shell {

SessionLockState::Event SessionLockState::lock_signal(Clock::time_point now) {
    request_lock(now);
    return Event::locked;
}

SessionLockState::Event SessionLockState::unlock_signal() {
    // Whether a lock screen is still up is the hint's word.
    requested_ = false;
    return Event::unlocked;
}

SessionLockState::Event SessionLockState::hint(std::optional<bool> value, bool present,
                                               Clock::time_point now) {
    session_ = Session::readable;
    session_detail_.clear();
    const std::optional<bool> before = std::exchange(hint_, value);
    if (value == true && before != true) {
        return Event::locked;
    }
    if (value == false && before == true) {
        // The confirmed lock is over, and with it any request that came around it.
        requested_ = false;
        return Event::unlocked;
    }
    if (!value && (present || before == true)) {
        // A word that cannot be read hides the mascot, but only for a request's time.
        request_lock(now);
        return Event::locked;
    }
    return Event::none;
}

void SessionLockState::session_unreadable(std::string why) {
    session_ = Session::unreadable;
    session_detail_ = std::move(why);
    hint_.reset();
}

void SessionLockState::left(std::string why) {
    away_ = true;
    away_detail_ = std::move(why);
}

void SessionLockState::returned() {
    away_ = false;
    away_detail_.clear();
    session_ = Session::pending;
    session_detail_.clear();
}

SessionLockState::Event SessionLockState::expire(Clock::time_point now) {
    if (!requested_ || now < requested_until_) {
        return Event::none;
    }
    // Unconfirmed: the request ends. A confirmed lock holds through the hint.
    requested_ = false;
    return Event::unlocked;
}

std::optional<SessionLockState::Clock::time_point> SessionLockState::deadline() const {
    if (!requested_) {
        return std::nullopt;
    }
    return requested_until_;
}

SourceReading SessionLockState::reading() const {
    if (hint_ == true || requested_) {
        return SourceReading{SourceState::on, ""};
    }
    if (away_) {
        return SourceReading{SourceState::absent, away_detail_};
    }
    switch (session_) {
    case Session::pending:
        return SourceReading{SourceState::pending, ""};
    case Session::unreadable:
        // Not watched, as if logind were not there.
        return SourceReading{SourceState::absent, session_detail_};
    case Session::readable:
        break;
    }
    return SourceReading{SourceState::off, ""};
}

void SessionLockState::request_lock(Clock::time_point now) {
    requested_ = true;
    requested_until_ = now + confirmation_;
}

SourceReading reading_after_leaving(const SourceReading& last, std::string why) {
    if (last.state == SourceState::on || last.state == SourceState::unreadable) {
        return last;
    }
    return SourceReading{SourceState::absent, std::move(why)};
}

} // namespace merrowtalk::shell
