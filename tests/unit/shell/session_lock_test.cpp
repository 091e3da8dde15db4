#include "shell/session_lock.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace merrowtalk::shell {
namespace {

using namespace std::chrono_literals;
using Clock = SessionLock::Clock;

constexpr auto confirmation = 10s;
constexpr const char* gone = "org.freedesktop.login1 is not on the system bus";

const SourceReading on{SourceState::on, ""};
const SourceReading off{SourceState::off, ""};

// logind and a screensaver on a clock of the test's own, both on the bus and read: unlocked.
class LockSources : public ::testing::Test {
protected:
    LockSources() {
        for (const auto source : {logind, saver}) {
            lock.returned(source, now);
            answer(source, false);
        }
    }

    void pass(Clock::duration time) {
        now += time;
        lock.expire(now);
    }
    // A read of `source` starts and is answered now; false when none was due.
    bool answer(SessionLock::Source source, std::optional<bool> locked,
                const std::string& why = "") {
        if (!lock.read_due(source, now)) {
            return false;
        }
        lock.started(source);
        lock.answered(source, locked, why, now);
        return true;
    }
    SourceReading reading() const { return lock.reading(logind); }

    Clock::time_point now{};
    SessionLock lock;
    const SessionLock::Source logind = lock.add(DesktopSource::session_lock, "logind");
    const SessionLock::Source saver = lock.add(DesktopSource::screensaver, "org.gnome.ScreenSaver");
};

TEST_F(LockSources, AnUnconfirmedLockEndsAfterItsTimeAndALaterOneMovesIt) {
    lock.lock_requested(logind, now);
    EXPECT_EQ(reading(), on);
    EXPECT_TRUE(lock.holds(logind));
    EXPECT_EQ(lock.next_wakeup(), now + confirmation);
    pass(8s);
    lock.lock_requested(logind, now);
    pass(2s);
    EXPECT_EQ(reading(), on);
    pass(8s);
    EXPECT_EQ(reading(), off);
    EXPECT_FALSE(lock.holds(logind));
    EXPECT_FALSE(lock.next_wakeup());
    // Unlock withdraws a request at once.
    lock.lock_requested(logind, now);
    lock.unlock_requested(logind, now);
    EXPECT_EQ(reading(), off);
}

TEST_F(LockSources, AConfirmedLockHoldsUntilAReadingSaysUnlocked) {
    lock.lock_requested(logind, now);
    lock.said(logind, true, "", now);
    pass(confirmation + 1s);
    EXPECT_EQ(reading(), on);
    // Asked to unlock, the lock screen has not gone yet.
    lock.unlock_requested(logind, now);
    EXPECT_EQ(reading(), on);
    lock.said(logind, false, "", now);
    EXPECT_EQ(reading(), off);

    // The lock screen's word ends the requests that came around it; one that came before any
    // word of it runs to its time.
    lock.said(logind, true, "", now);
    lock.lock_requested(logind, now);
    lock.said(logind, false, "", now);
    EXPECT_EQ(reading(), off);
    lock.lock_requested(logind, now);
    lock.said(logind, false, "", now);
    EXPECT_EQ(reading(), on);
    pass(confirmation);
    EXPECT_EQ(reading(), off);
}

// Nothing but a reading ends a lock: each way a source can fail to give one keeps it, says why,
// and has the source read again.
struct Failure {
    const char* name;
    void (*happen)(SessionLock&, SessionLock::Source, Clock::time_point&);
    const char* why;
};

const Failure failures[] = {
    {"leaves",
     [](SessionLock& lock, SessionLock::Source source, Clock::time_point&) {
         lock.left(source, gone);
     },
     gone},
    {"leaves_and_returns",
     [](SessionLock& lock, SessionLock::Source source, Clock::time_point& now) {
         lock.left(source, gone);
         lock.returned(source, now);
     },
     "logind is back and not read yet"},
    {"read_fails",
     [](SessionLock& lock, SessionLock::Source source, Clock::time_point& now) {
         lock.heard(source, true, now);
         lock.started(source);
         lock.answered(source, std::nullopt, "UnknownObject", now);
     },
     "UnknownObject"},
    {"read_times_out",
     [](SessionLock& lock, SessionLock::Source source, Clock::time_point& now) {
         lock.heard(source, true, now);
         lock.started(source);
         now += 5s;
         lock.answered(source, std::nullopt, "Timeout was reached", now);
     },
     "Timeout was reached"},
    {"signal_of_the_wrong_type",
     [](SessionLock& lock, SessionLock::Source source, Clock::time_point& now) {
         lock.said(source, std::nullopt, "LockedHint is not a boolean", now);
     },
     "LockedHint is not a boolean"},
};

class FailedReading : public LockSources, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailedReading, KeepsALockAndLeavesAnUnlockedSessionUnwatched) {
    lock.lock_requested(logind, now);
    lock.said(logind, true, "", now);
    GetParam().happen(lock, logind, now);
    pass(10min);
    EXPECT_EQ(reading(), (SourceReading{SourceState::unreadable, GetParam().why}));
    EXPECT_TRUE(lock.holds(logind));
    lock.returned(logind, now);
    ASSERT_TRUE(answer(logind, false));
    EXPECT_EQ(reading(), off);

    // Unlocked before: it stays so, but is not watched until it answers.
    GetParam().happen(lock, logind, now);
    EXPECT_EQ(reading().state, SourceState::absent);
    EXPECT_FALSE(lock.holds(logind));
    // A Lock it still sends is heard all the same, for its time.
    lock.lock_requested(logind, now);
    EXPECT_EQ(reading(), on);
    pass(confirmation);
    EXPECT_EQ(reading().state, SourceState::absent);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedReading, ::testing::ValuesIn(failures),
                         [](const auto& test) { return std::string(test.param.name); });

TEST_F(LockSources, ASourceThatCannotBeReadIsReadAgainAfterGrowingPauses) {
    lock.said(saver, true, "", now);
    lock.left(saver, "gone");
    EXPECT_FALSE(lock.next_wakeup()) << "read while away";
    lock.returned(saver, now);
    std::vector<Clock::duration> pauses;
    Clock::time_point failed_at = now;
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(lock.next_wakeup());
        now = *lock.next_wakeup();
        pauses.push_back(now - failed_at);
        ASSERT_TRUE(answer(saver, std::nullopt, "no object"));
        failed_at = now;
    }
    const std::vector<Clock::duration> expected = {0s, 500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s};
    EXPECT_EQ(pauses, expected);
    EXPECT_EQ(lock.reading(saver), (SourceReading{SourceState::unreadable, "no object"}));

    // A signal reads again at once; a reading starts the pauses afresh.
    lock.heard(saver, false, now);
    ASSERT_TRUE(answer(saver, true));
    EXPECT_EQ(lock.reading(saver), on);
    EXPECT_FALSE(lock.next_wakeup());
    lock.heard(saver, true, now);
    ASSERT_TRUE(answer(saver, std::nullopt, "no object"));
    EXPECT_EQ(lock.next_wakeup(), now + 500ms);
    lock.returned(saver, now);
    EXPECT_TRUE(lock.read_due(saver, now));
}

TEST_F(LockSources, OneReadAtATimeAndWhatAsksMeanwhileReadsAfterIt) {
    lock.heard(logind, true, now);
    lock.started(logind);
    lock.heard(logind, true, now);
    EXPECT_FALSE(lock.read_due(logind, now));
    lock.answered(logind, true, "", now);
    EXPECT_TRUE(lock.read_due(logind, now));
    // A signal while a read is out is heard through that read only when it says nothing new.
    lock.started(logind);
    lock.heard(logind, false, now);
    lock.answered(logind, true, "", now);
    EXPECT_FALSE(lock.read_due(logind, now));
    // A read of an owner that left answers nothing.
    lock.heard(logind, true, now);
    lock.started(logind);
    lock.left(logind, gone);
    lock.returned(logind, now);
    lock.answered(logind, false, "", now);
    EXPECT_EQ(reading(),
              (SourceReading{SourceState::unreadable, "logind is back and not read yet"}));
    EXPECT_TRUE(lock.read_due(logind, now));
}

TEST_F(LockSources, BeforeAnythingIsHeardASourceIsPending) {
    SessionLock fresh;
    const auto source = fresh.add(DesktopSource::screensaver, "org.freedesktop.ScreenSaver");
    EXPECT_EQ(fresh.reading(source), (SourceReading{}));
    fresh.returned(source, now);
    EXPECT_EQ(fresh.reading(source), (SourceReading{}));
    fresh.left(source, "not on the session bus");
    EXPECT_EQ(fresh.reading(source),
              (SourceReading{SourceState::absent, "not on the session bus"}));
}

// Generated sequences: logind and a screensaver as services that come, go, answer late, fail,
// time out and talk nonsense, against the lock, checked against the one property that matters.

// logind's steps first, then the screensaver's, then the faults of the next read of either.
enum class Step : std::uint8_t {
    logind_leaves,
    logind_returns,
    logind_returns_late,
    hint_true,
    hint_false,
    lock_signal,
    unlock_signal,
    saver_active,
    saver_inactive,
    saver_leaves,
    saver_returns,
    saver_returns_late,
    read_fails,
    read_times_out,
    wrong_type,
};
constexpr std::size_t step_kinds = 15;

enum class Fault : std::uint8_t { none, fails, times_out, wrong_type };

constexpr auto read_time = 100ms;
constexpr auto time_out = 5s;
constexpr auto late_by = 1s;

// What the test knows of one service, and what it last read successfully from it.
struct Service {
    bool on_bus = true;
    Clock::time_point object_from{};
    bool locked = false;
    Fault next_fault = Fault::none;
    // A read on its way: when it answers, and the fault it meets.
    std::optional<Clock::time_point> answer_at;
    Fault fault = Fault::none;
    // The last successful reading.
    std::optional<bool> read;

    bool operator==(const Service&) const = default;
};

class World {
public:
    World() {
        for (const auto source : {logind_, saver_}) {
            lock_.returned(source, now_);
        }
        advance(now_ + 1s);
    }

    void step(Step step) {
        const SessionLock::Source source = step < Step::saver_active ? logind_ : saver_;
        Service& service = services_[source];
        switch (step) {
        case Step::logind_leaves:
        case Step::saver_leaves:
            leave(source);
            break;
        case Step::logind_returns:
        case Step::saver_returns:
            come_back(source, now_);
            break;
        case Step::logind_returns_late:
        case Step::saver_returns_late:
            come_back(source, now_ + late_by);
            break;
        case Step::hint_true:
        case Step::hint_false:
        case Step::saver_active:
        case Step::saver_inactive:
            service.locked = step == Step::hint_true || step == Step::saver_active;
            if (speaks(service)) {
                say(source, service.locked);
            }
            break;
        case Step::lock_signal:
            if (speaks(service)) {
                request_until_ = now_ + confirmation;
                lock_.lock_requested(source, now_);
            }
            break;
        case Step::unlock_signal:
            if (speaks(service)) {
                request_until_.reset();
                lock_.unlock_requested(source, now_);
            }
            break;
        case Step::read_fails:
        case Step::read_times_out:
        case Step::wrong_type:
            for (Service& each : services_) {
                each.next_fault = step == Step::read_fails       ? Fault::fails
                                  : step == Step::read_times_out ? Fault::times_out
                                                                 : Fault::wrong_type;
            }
            break;
        }
        check();
    }

    // Lets time pass to `until`, answering the reads the lock starts and ending its requests.
    void advance(Clock::time_point until) {
        for (int turns = 0;; ++turns) {
            ASSERT_LT(turns, 1000) << "the lock never settles";
            std::optional<Clock::time_point> next = lock_.next_wakeup();
            for (const Service& service : services_) {
                if (service.answer_at && (!next || *service.answer_at < *next)) {
                    next = service.answer_at;
                }
            }
            if (!next || *next > until) {
                break;
            }
            now_ = std::max(now_, *next);
            for (const auto source : {logind_, saver_}) {
                Service& service = services_[source];
                if (service.answer_at && *service.answer_at <= now_) {
                    answer(source);
                }
            }
            lock_.expire(now_);
            for (const auto source : {logind_, saver_}) {
                if (lock_.read_due(source, now_)) {
                    start_read(source);
                }
            }
            check();
        }
        now_ = until;
        lock_.expire(now_);
        check();
    }
    void wait(Clock::duration time) { advance(now_ + time); }

    // Long after the last step: every service there has been read, and nothing is left to do.
    void settle() {
        wait(2min);
        for (const auto source : {logind_, saver_}) {
            const Service& service = services_[source];
            if (service.on_bus) {
                EXPECT_EQ(service.read, service.locked) << "a service there was never read again";
            }
        }
        EXPECT_FALSE(lock_.next_wakeup()) << "still busy";
    }

    // The mascot is hidden exactly while a source's last reading said locked, or a Lock stands.
    // The overlay counts a lock source that reads on or unreadable as locked.
    void check() {
        auto hides = [](const SourceReading& reading) {
            return reading.state == SourceState::on || reading.state == SourceState::unreadable;
        };
        const bool hidden = hides(lock_.reading(logind_)) || hides(lock_.reading(saver_));
        const bool requested = request_until_ && now_ < *request_until_;
        const bool expected =
            services_[logind_].read == true || services_[saver_].read == true || requested;
        if (hidden != expected) {
            ADD_FAILURE() << "hidden: " << hidden << ", expected " << expected << "; logind read "
                          << show(services_[logind_].read) << ", screensaver read "
                          << show(services_[saver_].read) << ", Lock standing " << requested;
            failed_ = true;
        }
    }

    bool failed() const { return failed_; }

    bool operator==(const World&) const = default;
    // Of what tells worlds apart, enough to tell most apart.
    std::size_t hash() const {
        std::size_t hash = 0;
        auto mix = [&](std::size_t value) { hash = hash * 1000003 ^ value; };
        auto mix_time = [&](std::optional<Clock::time_point> at) {
            mix(at ? static_cast<std::size_t>((*at - now_).count()) : 1);
        };
        for (const auto source : {logind_, saver_}) {
            const Service& service = services_[source];
            mix(service.on_bus);
            mix(service.locked);
            mix_time(service.object_from);
            mix(static_cast<std::size_t>(service.next_fault));
            mix(static_cast<std::size_t>(service.fault));
            mix_time(service.answer_at);
            mix(service.read.has_value() ? 1 + *service.read : 0);
            const SourceReading reading = lock_.reading(source);
            mix(static_cast<std::size_t>(reading.state));
            mix(std::hash<std::string>()(reading.detail));
            mix(lock_.holds(source));
            mix(lock_.read_due(source, now_));
        }
        mix_time(request_until_);
        mix_time(lock_.next_wakeup());
        return hash;
    }

private:
    static const char* show(std::optional<bool> read) {
        return read ? (*read ? "locked" : "unlocked") : "nothing";
    }

    bool speaks(const Service& service) const {
        return service.on_bus && now_ >= service.object_from;
    }

    void leave(SessionLock::Source source) {
        Service& service = services_[source];
        service.on_bus = false;
        service.answer_at.reset();
        lock_.left(source, "gone");
    }

    void come_back(SessionLock::Source source, Clock::time_point object_from) {
        Service& service = services_[source];
        service.on_bus = true;
        service.object_from = object_from;
        service.answer_at.reset();
        lock_.returned(source, now_);
    }

    void say(SessionLock::Source source, bool locked) {
        record(source, locked);
        lock_.said(source, locked, "", now_);
    }

    void record(SessionLock::Source source, bool locked) {
        Service& service = services_[source];
        if (source == logind_ && !locked && service.read == true) {
            request_until_.reset();
        }
        service.read = locked;
    }

    void start_read(SessionLock::Source source) {
        Service& service = services_[source];
        lock_.started(source);
        service.fault = std::exchange(service.next_fault, Fault::none);
        service.answer_at = now_ + (service.fault == Fault::times_out ? time_out : read_time);
    }

    void answer(SessionLock::Source source) {
        Service& service = services_[source];
        service.answer_at.reset();
        if (service.fault != Fault::none || now_ < service.object_from) {
            lock_.answered(source, std::nullopt,
                           service.fault == Fault::wrong_type ? "not a boolean" : "no answer",
                           now_);
            return;
        }
        record(source, service.locked);
        lock_.answered(source, service.locked, "", now_);
    }

    Clock::time_point now_{};
    SessionLock lock_;
    SessionLock::Source logind_ = lock_.add(DesktopSource::session_lock, "logind");
    SessionLock::Source saver_ = lock_.add(DesktopSource::screensaver, "saver");
    std::array<Service, 2> services_{};
    std::optional<Clock::time_point> request_until_;
    bool failed_ = false;
};

// How long each step of an enumerated sequence is followed by, by its place: a read answers in
// between or not, a Lock runs out within the sequence or after it.
constexpr std::array<Clock::duration, 5> pauses_by_place = {300ms, 1200ms, 50ms, 11s, 3s};

std::string described(const std::vector<Step>& steps) {
    std::string text;
    for (const Step step : steps) {
        text += std::to_string(static_cast<int>(step)) + " ";
    }
    return text;
}

// Every sequence of up to five steps, walked as a tree: each node is a sequence, checked as it
// goes, and once its subtree is walked, let settle and checked again. After the same number of
// steps every world has the same time, so a world met before has had its subtree walked: it is
// not walked again.
class Walk {
public:
    void from(World& world) {
        if (steps_.size() < pauses_by_place.size()) {
            for (std::size_t kind = 0; kind < step_kinds; ++kind) {
                World next = world;
                const auto step = static_cast<Step>(kind);
                next.step(step);
                next.wait(pauses_by_place.at(steps_.size()));
                steps_.push_back(step);
                ASSERT_FALSE(next.failed() || ::testing::Test::HasFailure()) << described(steps_);
                if (!met_before(next)) {
                    from(next);
                }
                steps_.pop_back();
                if (::testing::Test::HasFailure()) {
                    return;
                }
            }
        }
        world.settle();
        ASSERT_FALSE(world.failed() || ::testing::Test::HasFailure()) << described(steps_);
    }

private:
    bool met_before(const World& world) {
        auto& met = met_.at(steps_.size())[world.hash()];
        if (std::find(met.begin(), met.end(), world) != met.end()) {
            return true;
        }
        met.push_back(world);
        return false;
    }

    std::vector<Step> steps_;
    std::array<std::unordered_map<std::size_t, std::vector<World>>, pauses_by_place.size() + 1>
        met_;
};

TEST(LockSequences, EverySequenceOfUpToFiveSteps) {
    World world;
    Walk().from(world);
}

TEST(LockSequences, LongerSequencesWithPausesOfEveryLength) {
    std::mt19937 random(20240537);
    const std::array<Clock::duration, 7> pauses = {0ms, 50ms, 120ms, 700ms, 3s, 6s, 11s};
    for (int sequence = 0; sequence < 3000; ++sequence) {
        World world;
        std::vector<Step> steps;
        const int length = std::uniform_int_distribution<int>(6, 40)(random);
        for (int i = 0; i < length; ++i) {
            const auto step =
                static_cast<Step>(std::uniform_int_distribution<int>(0, step_kinds - 1)(random));
            steps.push_back(step);
            world.step(step);
            world.wait(pauses.at(std::uniform_int_distribution<std::size_t>(0, 6)(random)));
            ASSERT_FALSE(world.failed()) << described(steps);
        }
        world.settle();
        ASSERT_FALSE(world.failed() || ::testing::Test::HasFailure()) << described(steps);
    }
}

} // namespace
} // namespace merrowtalk::shell
