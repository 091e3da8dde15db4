#include "shell/session_lock.hpp"

#include <gtest/gtest.h>
#include <string>

namespace merrowtalk::shell {
namespace {

using namespace std::chrono_literals;
using Event = SessionLockState::Event;
using Clock = SessionLockState::Clock;

constexpr auto confirmation = 10s;
constexpr const char* gone = "org.freedesktop.login1 is not on the system bus";

// The lock state on a clock of the test's own, with logind on the bus and the session read
// (LockedHint false).
class SessionLock : public ::testing::Test {
protected:
    SessionLock() {
        lock.returned();
        (void)lock.hint(false, true, now);
    }

    void pass(Clock::duration time) { now += time; }
    // Runs the timer as the watch does: at the deadline, if there is one and it has come.
    Event fire() {
        const auto due = lock.deadline();
        if (!due || now < *due) {
            return Event::none;
        }
        return lock.expire(now);
    }
    SourceState state() const { return lock.reading().state; }

    Clock::time_point now{};
    SessionLockState lock{confirmation};
};

TEST_F(SessionLock, AnUnconfirmedLockEndsAfterItsTime) {
    EXPECT_EQ(lock.lock_signal(now), Event::locked);
    EXPECT_EQ(state(), SourceState::on);
    ASSERT_TRUE(lock.deadline());
    EXPECT_EQ(*lock.deadline(), now + confirmation);
    pass(9s);
    EXPECT_EQ(fire(), Event::none);
    EXPECT_EQ(state(), SourceState::on);
    pass(1s);
    EXPECT_EQ(fire(), Event::unlocked);
    EXPECT_EQ(state(), SourceState::off);
    EXPECT_FALSE(lock.deadline());
}

TEST_F(SessionLock, ALaterLockMovesTheDeadline) {
    (void)lock.lock_signal(now);
    pass(8s);
    (void)lock.lock_signal(now);
    pass(2s);
    // The timer armed for the first Lock fires and finds the request still standing.
    EXPECT_EQ(lock.expire(now), Event::none);
    EXPECT_EQ(state(), SourceState::on);
    pass(8s);
    EXPECT_EQ(fire(), Event::unlocked);
    EXPECT_EQ(state(), SourceState::off);
}

TEST_F(SessionLock, AConfirmedLockHoldsPastTheTimeUntilTheHintSaysItIsOver) {
    (void)lock.lock_signal(now);
    EXPECT_EQ(lock.hint(true, true, now), Event::locked);
    pass(confirmation + 1s);
    (void)fire();
    EXPECT_EQ(state(), SourceState::on);
    // Asked to unlock, the lock screen has not gone yet.
    EXPECT_EQ(lock.unlock_signal(), Event::unlocked);
    EXPECT_EQ(state(), SourceState::on);
    EXPECT_EQ(lock.hint(false, true, now), Event::unlocked);
    EXPECT_EQ(state(), SourceState::off);
}

TEST_F(SessionLock, AHintThatCannotBeReadCountsAsALockForItsTime) {
    EXPECT_EQ(lock.hint(std::nullopt, true, now), Event::locked);
    EXPECT_EQ(state(), SourceState::on);
    pass(confirmation);
    EXPECT_EQ(fire(), Event::unlocked);
    EXPECT_EQ(state(), SourceState::off);
    // A session without the property says nothing of the lock, unless it said locked before.
    EXPECT_EQ(lock.hint(std::nullopt, false, now), Event::none);
    EXPECT_EQ(state(), SourceState::off);
    (void)lock.hint(true, true, now);
    EXPECT_EQ(lock.hint(std::nullopt, false, now), Event::locked);
    EXPECT_EQ(state(), SourceState::on);
}

// logind leaves the bus (a restart) while the lock screen is up: the lock stands, past any
// request's time, until logind is back and reads the session afresh.
TEST_F(SessionLock, AConfirmedLockStandsWhileLogindIsAway) {
    (void)lock.lock_signal(now);
    (void)lock.hint(true, true, now);
    lock.left(gone);
    EXPECT_EQ(state(), SourceState::on);
    pass(confirmation + 1s);
    (void)fire();
    pass(10min);
    EXPECT_EQ(state(), SourceState::on);

    // Back: until the session is read again, the lock still stands.
    lock.returned();
    EXPECT_EQ(state(), SourceState::on);
    EXPECT_EQ(lock.hint(false, true, now), Event::unlocked);
    EXPECT_EQ(state(), SourceState::off);
}

TEST_F(SessionLock, ThatLogindIsBackWithTheLockStillUpChangesNothing) {
    (void)lock.hint(true, true, now);
    lock.left(gone);
    lock.returned();
    EXPECT_EQ(lock.hint(true, true, now), Event::none);
    EXPECT_EQ(state(), SourceState::on);
}

TEST_F(SessionLock, AnUnconfirmedLockEndsOnTimeWhileLogindIsAway) {
    (void)lock.lock_signal(now);
    pass(3s);
    lock.left(gone);
    EXPECT_EQ(state(), SourceState::on);
    pass(7s);
    EXPECT_EQ(fire(), Event::unlocked);
    const SourceReading reading = lock.reading();
    EXPECT_EQ(reading.state, SourceState::absent);
    EXPECT_EQ(reading.detail, gone);
}

TEST_F(SessionLock, AnUnconfirmedLockRunsOnToItsTimeAcrossARestart) {
    (void)lock.lock_signal(now);
    lock.left(gone);
    pass(2s);
    lock.returned();
    // The lock screen has not said anything yet: the request keeps its time.
    EXPECT_EQ(lock.hint(false, true, now), Event::none);
    EXPECT_EQ(state(), SourceState::on);
    pass(8s);
    EXPECT_EQ(fire(), Event::unlocked);
    EXPECT_EQ(state(), SourceState::off);
}

TEST_F(SessionLock, WithoutALockLogindThatLeavesIsNotWatched) {
    lock.left(gone);
    EXPECT_EQ(lock.reading(), (SourceReading{SourceState::absent, gone}));
    lock.returned();
    EXPECT_EQ(state(), SourceState::pending);
    EXPECT_EQ(lock.hint(true, true, now), Event::locked);
    EXPECT_EQ(state(), SourceState::on);
}

TEST_F(SessionLock, ASessionThatCannotBeHadIsNotWatchedButALockIsHeard) {
    lock.session_unreadable("no login session: none");
    EXPECT_EQ(lock.reading(), (SourceReading{SourceState::absent, "no login session: none"}));
    EXPECT_EQ(lock.lock_signal(now), Event::locked);
    EXPECT_EQ(state(), SourceState::on);
    pass(confirmation);
    EXPECT_EQ(fire(), Event::unlocked);
    EXPECT_EQ(state(), SourceState::absent);
}

TEST(ScreensaverThatLeaves, KeepsALockAndForgetsTheRest) {
    const std::string why = "org.gnome.ScreenSaver is not on the session bus";
    const SourceReading on{SourceState::on, ""};
    const SourceReading unreadable{SourceState::unreadable, "GetActive failed"};
    EXPECT_EQ(reading_after_leaving(on, why), on);
    EXPECT_EQ(reading_after_leaving(unreadable, why), unreadable);
    for (const SourceState state : {SourceState::off, SourceState::pending, SourceState::absent}) {
        EXPECT_EQ(reading_after_leaving(SourceReading{state, "before"}, why),
                  (SourceReading{SourceState::absent, why}));
    }
}

} // namespace
} // namespace merrowtalk::shell
