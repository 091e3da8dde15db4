/*
 * Keeps, for each lock source, the last reading, the doubt about it, the read schedule and any
 * unconfirmed lock request. Bus events and read answers change that state through succeed and
 * read_now; read_due and next_wakeup tell the caller when to act, and reading and holds turn the
 * state into an answer. A read goes from read_due through started to answered. Nothing here locks
 * or reads the clock, so calls must not overlap and the caller supplies the time.
 */
#include "shell/session_lock.hpp"

#include <algorithm>
#include <utility>

namespace merrowtalk::shell {

// The index serves as the handle: sources are never removed, so it stays valid, and at() throws
// for one that was never given out.
SessionLock::Source SessionLock::add(DesktopSource condition, std::string name) {
    State state;
    state.condition = condition;
    state.name = std::move(name);
    state.pause = times_.first_pause;
    sources_.push_back(std::move(state));
    return sources_.size() - 1;
}

void SessionLock::returned(Source source, Clock::time_point now) {
    State& state = sources_.at(source);
    state.on_bus = true;
    // A read of the owner before is dropped with it.
    state.in_flight = false;
    // The fresh read scheduled below already covers a repeat that was asked of the old owner.
    state.again = false;
    state.next_read = now;
    state.pause = times_.first_pause;
    // Only an existing doubt is reworded. A source seen for the first time has none and stays
    // pending, and one whose owner changed without left() keeps its reading undoubted.
    if (state.doubt) {
        state.doubt = state.name + " is back and not read yet";
    }
}

void SessionLock::left(Source source, std::string why) {
    State& state = sources_.at(source);
    state.on_bus = false;
    state.in_flight = false;
    state.again = false;
    state.next_read.reset();
    state.doubt = std::move(why);
}

void SessionLock::started(Source source) {
    State& state = sources_.at(source);
    state.in_flight = true;
    state.next_read.reset();
}

void SessionLock::answered(Source source, std::optional<bool> locked, std::string why,
                           Clock::time_point now) {
    State& state = sources_.at(source);
    // left() and returned() clear in_flight, which is how the late answer of a dropped read is
    // ignored.
    if (!state.in_flight) {
        return;
    }
    state.in_flight = false;
    if (locked) {
        succeed(state, *locked);
    } else {
        state.doubt = std::move(why);
        // The pause is used before it is doubled: with the default times, failures wait 0.5, 1, 2,
        // 4, 8, 16 and then 30 seconds, since 32 is capped.
        state.next_read = now + state.pause;
        state.pause = std::min(state.pause * 2, times_.longest_pause);
    }
    // Must come after the branches above, which clear or postpone next_read. The request arrived
    // during the read, so the answer may predate the change; even a success is read again at once.
    if (std::exchange(state.again, false)) {
        state.next_read = now;
    }
}

void SessionLock::said(Source source, std::optional<bool> locked, std::string why,
                       Clock::time_point now) {
    State& state = sources_.at(source);
    if (locked) {
        succeed(state, *locked);
        return;
    }
    state.doubt = std::move(why);
    read_now(state, now);
}

void SessionLock::heard(Source source, bool stale, Clock::time_point now) {
    State& state = sources_.at(source);
    if (stale || state.doubt) {
        read_now(state, now);
    }
}

// The request counts from this call on, whatever the last reading was. A read starts only if the
// source is in doubt, and a repeated request moves the deadline.
void SessionLock::lock_requested(Source source, Clock::time_point now) {
    State& state = sources_.at(source);
    state.requested = true;
    state.requested_until = now + times_.confirmation;
    heard(source, false, now);
}

void SessionLock::unlock_requested(Source source, Clock::time_point now) {
    // Whether a lock screen is still up is the readings' word.
    sources_.at(source).requested = false;
    heard(source, false, now);
}

// holds() and reading() take no time and look only at the flag, so a request outlives its deadline
// until this runs. The comparison includes the deadline, so a timer set to exactly next_wakeup()
// ends it.
void SessionLock::expire(Clock::time_point now) {
    for (State& state : sources_) {
        if (state.requested && now >= state.requested_until) {
            state.requested = false;
        }
    }
}

bool SessionLock::read_due(Source source, Clock::time_point now) const {
    const State& state = sources_.at(source);
    return state.on_bus && !state.in_flight && state.next_read && *state.next_read <= now;
}

// The time may already have passed, which means that something is due now. Requests count even for
// a source off the bus, because they expire all the same.
std::optional<SessionLock::Clock::time_point> SessionLock::next_wakeup() const {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point at) {
        if (!next || at < *next) {
            next = at;
        }
    };
    for (const State& state : sources_) {
        if (state.on_bus && !state.in_flight && state.next_read) {
            consider(*state.next_read);
        }
        if (state.requested) {
            consider(state.requested_until);
        }
    }
    return next;
}

DesktopSource SessionLock::condition(Source source) const {
    return sources_.at(source).condition;
}

// The reference points into the vector, so a later add() may invalidate it.
const std::string& SessionLock::name(Source source) const {
    return sources_.at(source).name;
}

SourceReading SessionLock::reading(Source source) const {
    const State& state = sources_.at(source);
    // The order of the tests matters: a confirmed lock comes first so that doubt makes it
    // unreadable, not absent, and a request comes before doubt so that it holds on a source that
    // cannot be read.
    if (state.last == true) {
        return state.doubt ? SourceReading{SourceState::unreadable, *state.doubt}
                           : SourceReading{SourceState::on, ""};
    }
    if (state.requested) {
        return SourceReading{SourceState::on, ""};
    }
    if (state.doubt) {
        // Not watched for now, as if the source were not there.
        return SourceReading{SourceState::absent, *state.doubt};
    }
    return SourceReading{state.last ? SourceState::off : SourceState::pending, ""};
}

bool SessionLock::holds(Source source) const {
    const State& state = sources_.at(source);
    return state.last == true || state.requested;
}

void SessionLock::succeed(State& state, bool locked) {
    // An "unlocked" reading ends a request only if "locked" was read before it. With last false, a
    // Lock followed a second later by "unlocked" still stands until its deadline, as the lock
    // screen may not be up yet.
    if (!locked && state.last == true) {
        // The confirmed lock is over, and with it any request that came around it.
        state.requested = false;
    }
    state.last = locked;
    state.doubt.reset();
    state.pause = times_.first_pause;
    state.next_read.reset();
}

void SessionLock::read_now(State& state, Clock::time_point now) {
    if (!state.on_bus) {
        return;
    }
    if (state.in_flight) {
        state.again = true;
    } else {
        state.next_read = now;
    }
}

} // namespace merrowtalk::shell
