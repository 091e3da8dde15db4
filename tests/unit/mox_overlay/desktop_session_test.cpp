/*
 * Checks how a locked, sleeping or blocked desktop keeps the mascot hidden. Some tests hand flag
 * changes straight to apply_environment; others let a headless desktop session send readings and
 * signals through the installed watch, or call the poll by hand. The outcome is read from the
 * engine's state, the native window and the captured standard error, whose lines are compared
 * exactly. Tests that send readings stop the watcher's thread first, since its own poll could
 * change the flags in between.
 */
#include "mox_overlay/lifecycle.hpp"
#include "mox_overlay/platform/session_watcher.hpp"
#include "mox_overlay/pointer_watch.hpp"
#include "overlay_app.hpp"
#include "overlay_fixtures.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace merrowtalk::mox {
namespace {

using shell::DesktopSource;
using shell::SourceState;

// Brace lists in the table follow this order, so {false, true, false} is a sleeping desktop and {}
// is one with nothing in the way.
struct Flags {
    bool locked = false;
    bool sleeping = false;
    bool blocked = false;
};

// One call of apply_environment: the flags stored beforehand, the three arguments, and what must
// hold afterwards.
struct EnvironmentCase {
    const char* name;
    Flags before;
    // An argument without a value leaves its flag as it was. The "sleep" row passes sleeping
    // alone, and locked and blocked stay false.
    std::optional<bool> locked;
    std::optional<bool> sleeping;
    std::optional<bool> blocked;
    Flags after;
    // The line printed, or empty for none.
    const char* line;
    // True in the rows where at least one of the flags in `after` is set.
    bool suppressed;
    // Whether an overlay that was visible before the call is hidden after it. This follows the
    // resulting flags, not a change in them, so locking a locked session hides the window again.
    bool hidden;
    // Follows the argument, not a change: the rows that pass sleeping=false expect it, even when
    // the desktop was not asleep. "unblocked" passes false for the other two flags and does not.
    bool needs_placement;
};

// The line depends on a change of the flags. Locking twice, waking twice and passing nothing print
// nothing, while "wake_into_a_locked_session" changes two flags in one call and prints a single
// line with both.
const EnvironmentCase environment_cases[] = {
    {"lock",
     {},
     true,
     std::nullopt,
     std::nullopt,
     {true, false, false},
     "[mox] Environment: locked=true, sleeping=false, blocked=false\n",
     true,
     true,
     false},
    {"lock_again_is_quiet_but_still_hides",
     {true, false, false},
     true,
     std::nullopt,
     std::nullopt,
     {true, false, false},
     "",
     true,
     true,
     false},
    {"unlock",
     {true, false, false},
     false,
     std::nullopt,
     std::nullopt,
     {},
     "[mox] Environment: locked=false, sleeping=false, blocked=false\n",
     false,
     false,
     false},
    {"sleep",
     {},
     std::nullopt,
     true,
     std::nullopt,
     {false, true, false},
     "[mox] Environment: locked=false, sleeping=true, blocked=false\n",
     true,
     true,
     false},
    {"wake_marks_for_placement",
     {false, true, false},
     false,
     false,
     std::nullopt,
     {},
     "[mox] Environment: locked=false, sleeping=false, blocked=false\n",
     false,
     false,
     true},
    {"wake_into_a_locked_session",
     {false, true, false},
     true,
     false,
     std::nullopt,
     {true, false, false},
     "[mox] Environment: locked=true, sleeping=false, blocked=false\n",
     true,
     true,
     true},
    {"a_second_wake_marks_again",
     {},
     std::nullopt,
     false,
     std::nullopt,
     {},
     "",
     false,
     false,
     true},
    {"blocked",
     {},
     std::nullopt,
     std::nullopt,
     true,
     {false, false, true},
     "[mox] Environment: locked=false, sleeping=false, blocked=true\n",
     true,
     true,
     false},
    {"unblocked",
     {false, false, true},
     false,
     std::nullopt,
     false,
     {},
     "[mox] Environment: locked=false, sleeping=false, blocked=false\n",
     false,
     false,
     false},
    {"nothing_given_changes_nothing",
     {},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {},
     "",
     false,
     false,
     false},
    {"all_at_once",
     {},
     true,
     true,
     true,
     {true, true, true},
     "[mox] Environment: locked=true, sleeping=true, blocked=true\n",
     true,
     true,
     false},
};

// The overlay fixture is already a GoogleTest fixture, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class ApplyEnvironment : public fixtures::OverlayApp,
                         public ::testing::WithParamInterface<EnvironmentCase> {};

// Starts from a visible overlay with a pending announcement, even in rows whose flags would have
// hidden it, so that a hide by the call under test can be seen.
TEST_P(ApplyEnvironment, StoresTheFlagsAndHidesWhileTheDesktopCannotShowTheMascot) {
    const EnvironmentCase& c = GetParam();
    open("main");
    const shell::Window overlay = open("mox-overlay");
    auto native = backend().window("mox-overlay");
    native->visible = true;
    {
        auto state = engine()->lock();
        // The whole model is replaced here, so the suppressed flag and the queued room have to be
        // set after this.
        state->model = fixtures::announcing_model();
        // The flags are stored by hand because a call to apply_environment would print a line of
        // its own, and a second line soon after it would be held back.
        state->locked = c.before.locked;
        state->sleeping = c.before.sleeping;
        state->blocked = c.before.blocked;
        // Has to agree with the flags above: the step from not suppressed to suppressed is what
        // drops queued text, as checked at the end.
        state->model.suppressed = c.before.locked || c.before.sleeping || c.before.blocked;
        // Gives the hide something to clear; the acknowledgement must be gone exactly when the
        // window is hidden.
        state->ready_acknowledgement = ReadyAcknowledgement{fixtures::test_epoch, 1};
        state->model.room_queue.push_back(
            QueuedRoom{"!r", {fixtures::make_message("!r", "$e", 1, "hello")}});
    }
    (void)engine()->set_shown(true);
    // With the overlay switched off the sync leaves the Engine alone, so what was stored can be
    // read here; the sync's own part is tested below.
    (void)engine()->disable();

    ::testing::internal::CaptureStderr();
    apply_environment(handle(), c.locked, c.sleeping, c.blocked);
    // Pumped while the capture is still running, so a line printed during the pump would be
    // compared too.
    backend().pump();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);

    auto state = engine()->lock();
    EXPECT_EQ(state->locked, c.after.locked);
    EXPECT_EQ(state->sleeping, c.after.sleeping);
    EXPECT_EQ(state->blocked, c.after.blocked);
    EXPECT_EQ(state->model.suppressed, c.suppressed);
    // Still set after a wake-up because the overlay is disabled here; with it enabled the sync
    // places the window and clears the flag.
    EXPECT_EQ(state->needs_placement, c.needs_placement);
    EXPECT_EQ(native->visible, !c.hidden);
    EXPECT_EQ(engine()->shown(), !c.hidden);
    EXPECT_EQ(state->ready_acknowledgement.has_value(), !c.hidden);
    // Applies to the rows that start with all flags off and end suppressed, such as "lock" and
    // "all_at_once". "lock_again_is_quiet_but_still_hides" starts suppressed and is left out.
    if (c.suppressed && !c.before.locked && !c.before.sleeping && !c.before.blocked) {
        // Turning suppressed drops what the mascot would have said.
        ASSERT_FALSE(state->model.room_queue.empty());
        // The room and its message stay in the queue; just the body is gone.
        EXPECT_FALSE(state->model.room_queue.front().messages.front().body.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ApplyEnvironment, ::testing::ValuesIn(environment_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Adds the headless desktop session, through which a test plays the part of the desktop.
class DesktopSession : public fixtures::OverlayApp {
protected:
    // Returned by reference, so that readings, signals and failures set by a test reach the same
    // session the watch is installed on.
    merrowtalk::testing::HeadlessDesktopSession& session() { return backend().desktop_session; }

    // The watch installed, the thread's poll stopped, and every source read: off.
    void watching_all_off() {
        start_overlay_watchers(handle());
        stop_pointer_watch(handle());
        // With every source read, the summary line of the start is settled, so a source that goes
        // missing later is reported on its own.
        for (const DesktopSource source : shell::desktop_sources) {
            session().reading(source, SourceState::off);
        }
    }
};

// Counts the states that reach the main window. The first call comes before the count is taken, so
// that whatever it emits is not mistaken for the effect of the later ones.
TEST_F(DesktopSession, EveryCallRequestsASyncAndAChangeOfSuppressionIsEmitted) {
    const shell::Window main = open("main");
    apply_environment(handle(), std::nullopt, std::nullopt, std::nullopt);
    const auto before = states("main").size();
    // Leaves a change that has not been emitted yet. The next call changes no flag itself, so the
    // one new state can come only from the sync it requests.
    change_unseen();
    apply_environment(handle(), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(states("main").size(), before + 1) << "no sync after a call that changed nothing";
    apply_environment(handle(), true, std::nullopt, std::nullopt);
    ASSERT_EQ(states("main").size(), before + 2);
    EXPECT_NE(states("main").back().find(R"("suppressed":true)"), std::string::npos)
        << states("main").back();
}

// Four calls in quick succession switch the lock on, off, on and off. The first is written and the
// other three are held back, which leaves the log saying locked=true while the flag is already
// false.
TEST_F(DesktopSession, AFloodOfChangesWritesALineASecondWithTheStateOfThen) {
    open("main");
    ::testing::internal::CaptureStderr();
    apply_environment(handle(), true, std::nullopt, std::nullopt);
    apply_environment(handle(), false, std::nullopt, std::nullopt);
    apply_environment(handle(), true, std::nullopt, std::nullopt);
    apply_environment(handle(), false, std::nullopt, std::nullopt);
    const std::string flood = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(flood, "[mox] Environment: locked=true, sleeping=false, blocked=false\n");
    EXPECT_FALSE(engine()->lock()->locked) << "a change held back from the log is still applied";

    // A second later the next call (the poll makes one every second) writes what stands then,
    // once.
    engine()->lock()->environment_said_at =
        std::chrono::steady_clock::now() - std::chrono::seconds(2);
    ::testing::internal::CaptureStderr();
    // Neither call passes a flag. The first still writes, because the last line said locked=true
    // and the state is now false; the second finds that state already written and stays quiet.
    apply_environment(handle(), std::nullopt, std::nullopt, std::nullopt);
    apply_environment(handle(), std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mox] Environment: locked=false, sleeping=false, blocked=false\n");
}

// Unlike the table above, the overlay stays enabled here, so the sync acts on the placement mark
// instead of leaving it.
TEST_F(DesktopSession, AWakeUpHasTheSyncPlaceTheWindowAgain) {
    open("main");
    open("mox-overlay");
    auto native = backend().window("mox-overlay");
    apply_environment(handle(), std::nullopt, true, std::nullopt);
    // Moved after the sleep call and before the wake-up, so that the placement has to come from
    // the wake-up.
    native->position = {-30000, -30000};
    apply_environment(handle(), std::nullopt, false, std::nullopt);
    backend().pump();
    EXPECT_NE(native->position, (shell::PhysicalPosition{-30000, -30000}))
        << "the window stayed where the sleep left it";
    // The mark must be used up, or later syncs would go on placing the window.
    EXPECT_FALSE(engine()->lock()->needs_placement);
}

// The two signals are treated differently: a lock is taken at its word, while an unlock counts
// only when the session's reading agrees.
TEST_F(DesktopSession, LockAndUnlockFollowTheSessionsOwnReading) {
    start_overlay_watchers(handle());
    // Only the events under test change the flags here, not the thread's poll.
    stop_pointer_watch(handle());
    // Without an installed watch the signals below would reach nothing.
    ASSERT_TRUE(session().watched());
    session().reading(DesktopSource::session_lock, SourceState::off);

    // The last reading is still off at this point, so the lock comes from the signal alone.
    session().lock();
    EXPECT_TRUE(engine()->lock()->locked);

    // The unlock signal alone does not unlock: the session still says it is locked.
    session().reading(DesktopSource::session_lock, SourceState::on);
    session().unlock();
    EXPECT_TRUE(engine()->lock()->locked);

    // The same unlock signal now goes through, since the reading no longer says locked.
    session().reading(DesktopSource::session_lock, SourceState::off);
    session().unlock();
    EXPECT_FALSE(engine()->lock()->locked);
    disable_overlay(handle());
}

// Passes the suppression from sleeping to locked: the sleep ends, but a running screensaver counts
// as a lock.
TEST_F(DesktopSession, SleepAndWake) {
    start_overlay_watchers(handle());
    stop_pointer_watch(handle());
    session().sleep(true);
    EXPECT_TRUE(engine()->lock()->sleeping);
    EXPECT_TRUE(engine()->lock()->model.suppressed);
    // Set before the wake-up, because that is when the lock state is taken from the readings.
    session().reading(DesktopSource::screensaver, SourceState::on);
    session().sleep(false);
    auto state = engine()->lock();
    EXPECT_FALSE(state->sleeping);
    EXPECT_TRUE(state->locked) << "a wake-up takes the lock state from the readings";
    EXPECT_TRUE(state->model.suppressed);
}

// One reading of one source and the flags a poll must make of it. The session lock and the
// screensaver decide locked; notification inhibition, do not disturb and a fullscreen window
// decide blocked. A pending source does not count against the mascot.
struct ReadingCase {
    const char* name;
    DesktopSource source;
    SourceState state;
    bool locked;
    bool blocked;
};

// A missing source never keeps the mascot away; one that cannot be read counts against it.
const ReadingCase reading_cases[] = {
    {"lock_on", DesktopSource::session_lock, SourceState::on, true, false},
    {"lock_unreadable", DesktopSource::session_lock, SourceState::unreadable, true, false},
    {"lock_absent", DesktopSource::session_lock, SourceState::absent, false, false},
    {"lock_pending", DesktopSource::session_lock, SourceState::pending, false, false},
    {"lock_off", DesktopSource::session_lock, SourceState::off, false, false},
    {"screensaver_on", DesktopSource::screensaver, SourceState::on, true, false},
    {"screensaver_unreadable", DesktopSource::screensaver, SourceState::unreadable, true, false},
    {"screensaver_absent", DesktopSource::screensaver, SourceState::absent, false, false},
    {"inhibition_on", DesktopSource::notification_inhibition, SourceState::on, false, true},
    {"inhibition_unreadable", DesktopSource::notification_inhibition, SourceState::unreadable,
     false, true},
    {"inhibition_absent", DesktopSource::notification_inhibition, SourceState::absent, false,
     false},
    {"dnd_on", DesktopSource::do_not_disturb, SourceState::on, false, true},
    {"dnd_off", DesktopSource::do_not_disturb, SourceState::off, false, false},
    {"fullscreen_on", DesktopSource::fullscreen_window, SourceState::on, false, true},
    {"fullscreen_absent", DesktopSource::fullscreen_window, SourceState::absent, false, false},
    {"sleep_reading_is_no_lock", DesktopSource::sleep, SourceState::on, false, false},
};

// Builds on DesktopSession for its access to the headless session and adds one ReadingCase per
// test.
class PollReadings : public DesktopSession, public ::testing::WithParamInterface<ReadingCase> {};

TEST_P(PollReadings, ThePollAppliesWhatTheWatchLastHeard) {
    const ReadingCase& c = GetParam();
    start_overlay_watchers(handle());
    stop_pointer_watch(handle());
    // The other sources are left without a reading from the test, so a flag that is set must come
    // from this one.
    session().reading(c.source, c.state, "detail");
    // Called by hand in place of the stopped thread, which makes the moment of the poll certain.
    poll_desktop_activity(handle());
    auto state = engine()->lock();
    EXPECT_EQ(state->locked, c.locked);
    EXPECT_EQ(state->blocked, c.blocked);
    // Sleeping has no part in this: the row with a sleep reading of on expects no suppression, as
    // the sleeping flag follows the sleep signal instead.
    EXPECT_EQ(state->model.suppressed, c.locked || c.blocked);
}

INSTANTIATE_TEST_SUITE_P(Cases, PollReadings, ::testing::ValuesIn(reading_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// What the first readings of every source a desktop should have look like.
struct StartCase {
    const char* name;
    // Sent one at a time in this order. The order of the words in the line does not depend on it:
    // the first row reads sleep before the screensaver, but the line names the screensaver first.
    std::vector<std::pair<DesktopSource, shell::SourceReading>> readings;
    // What standard error holds after the readings: one line at most.
    const char* said;
};

// A source that is there and inactive, so there is nothing to report about it.
const shell::SourceReading off{SourceState::off, ""};

// The line waits for four sources: session lock, sleep, screensaver and notification inhibition.
// The second row gets its line without the other two being read, and the last row stays silent
// because inhibition has not answered. Equal reasons are joined: in the first row four missing
// sources give three reasons, as "no system bus" stands for both lock and sleep.
const StartCase start_cases[] = {
    {"a_bare_desktop_is_said_in_one_line",
     {{DesktopSource::session_lock, {SourceState::absent, "no system bus"}},
      {DesktopSource::sleep, {SourceState::absent, "no system bus"}},
      {DesktopSource::do_not_disturb, {SourceState::absent, "no xfconf"}},
      {DesktopSource::fullscreen_window, {SourceState::absent, "not an X display"}},
      {DesktopSource::screensaver, {SourceState::absent, "no screensaver"}},
      {DesktopSource::notification_inhibition, {SourceState::absent, "no notification server"}}},
     "[mox] Наблюдение за блокировкой сессии, хранителем экрана, сном компьютера и паузой "
     "уведомлений недоступно: no system bus; no screensaver; no notification server\n"},
    {"only_what_is_missing_is_named",
     {{DesktopSource::session_lock, off},
      {DesktopSource::sleep, off},
      {DesktopSource::screensaver, {SourceState::absent, "no screensaver"}},
      {DesktopSource::notification_inhibition, off}},
     "[mox] Наблюдение за хранителем экрана недоступно: no screensaver\n"},
    {"other_desktops_switches_are_looked_for_silently",
     {{DesktopSource::do_not_disturb, {SourceState::absent, "no xfconf"}},
      {DesktopSource::fullscreen_window, {SourceState::absent, "not an X display"}},
      {DesktopSource::session_lock, off},
      {DesktopSource::sleep, off},
      {DesktopSource::screensaver, off},
      {DesktopSource::notification_inhibition, off}},
     ""},
    {"nothing_is_said_while_a_source_is_still_being_looked_up",
     {{DesktopSource::session_lock, {SourceState::absent, "no system bus"}},
      {DesktopSource::sleep, {SourceState::absent, "no system bus"}},
      {DesktopSource::screensaver, {SourceState::absent, "no screensaver"}}},
     ""},
};

class StartLine : public DesktopSession, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartLine, SaysAtMostOneLineAboutWhatTheDesktopLacks) {
    // Started before the capture, so the comparison covers just what the readings cause.
    start_overlay_watchers(handle());
    stop_pointer_watch(handle());
    ::testing::internal::CaptureStderr();
    for (const auto& [source, reading] : GetParam().readings) {
        session().reading(source, reading.state, reading.detail);
    }
    // Compared after all readings, so a line written too early or written twice fails as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), GetParam().said);
    disable_overlay(handle());
}

INSTANTIATE_TEST_SUITE_P(Cases, StartLine, ::testing::ValuesIn(start_cases),
                         [](const auto& test) { return std::string(test.param.name); });

// Five readings give one line. The first absence is said, its repetition is not, and a missing
// do-not-disturb switch is passed over in silence as it is at the start.
TEST_F(DesktopSession, ASourceThatGoesLaterIsSaidOnItsOwnOnceUntilItCameBack) {
    watching_all_off();
    ::testing::internal::CaptureStderr();
    session().reading(DesktopSource::session_lock, SourceState::absent, "no system bus");
    session().reading(DesktopSource::session_lock, SourceState::absent, "no system bus");
    session().reading(DesktopSource::do_not_disturb, SourceState::absent, "no xfconf");
    // The source answers again here, which ends its absence; the next one is held back by time
    // alone.
    session().reading(DesktopSource::session_lock, SourceState::off);
    // Back and gone again within the second: not said again.
    session().reading(DesktopSource::session_lock, SourceState::absent, "gone");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mox] Наблюдение за блокировкой сессии недоступно: no system bus\n");
    disable_overlay(handle());
}

// A lock that its source cannot confirm now keeps the mascot away with one line, however often
// the source is tried again, until it answers.
TEST_F(DesktopSession, ALockKeptWhileItsSourceCannotBeReadIsSaidOnceUntilItAnswers) {
    watching_all_off();
    // There must be a lock to keep before the source fails, and it is set before the capture
    // begins.
    session().reading(DesktopSource::session_lock, SourceState::on);
    ::testing::internal::CaptureStderr();
    session().reading(DesktopSource::session_lock, SourceState::unreadable, "logind left");
    // A different reason for the same failure does not count as news, so this and the next reading
    // add no line.
    session().reading(DesktopSource::session_lock, SourceState::unreadable, "Timeout was reached");
    session().reading(DesktopSource::session_lock, SourceState::unreadable, "Timeout was reached");
    // The screensaver is tracked separately from the session lock, so its failure gets a line of
    // its own even though the mascot is already being kept away.
    session().reading(DesktopSource::screensaver, SourceState::on);
    session().reading(DesktopSource::screensaver, SourceState::unreadable, "no object");
    // An answer of on is enough to end the failure. The next one is then written at once, with no
    // wait for a second to pass.
    session().reading(DesktopSource::session_lock, SourceState::on);
    session().reading(DesktopSource::session_lock, SourceState::unreadable, "logind left again");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mox] Маскот остаётся скрытым, пока источник блокировки не ответит: logind left\n"
              "[mox] Маскот остаётся скрытым, пока источник блокировки не ответит: no object\n"
              "[mox] Маскот остаётся скрытым, пока источник блокировки не ответит: logind left "
              "again\n");
    // A poll over two unreadable sources must keep the lock instead of reading the silence as
    // unlocked.
    poll_desktop_activity(handle());
    EXPECT_TRUE(engine()->lock()->locked);
    disable_overlay(handle());
}

// Losing the desktop watch makes the overlay unsupported and suppressed, but must not stop the
// pointer watcher from being set up.
TEST_F(DesktopSession, AWatchThatCannotStartLeavesTheOverlayUnsupportedButTheThreadRuns) {
    // Makes the watch fail at the start; the text comes back as the reason in the line below.
    session().fail_with = "no system bus, no session bus, no desktop settings, no X display";
    ::testing::internal::CaptureStderr();
    start_overlay_watchers(handle());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mox] Наблюдение за desktop-сессией недоступно: no system bus, no session bus, "
              "no desktop settings, no X display\n");
    {
        auto state = engine()->lock();
        EXPECT_EQ(state->model.availability, "unsupported");
        EXPECT_TRUE(state->model.suppressed);
    }
    EXPECT_TRUE(handle().try_state<PointerWatcher>());
    // The poll has nothing to read and leaves the overlay as it is.
    poll_desktop_activity(handle());
    // With a working watch, a poll that finds no source on leaves the model unsuppressed. Here
    // that would show the mascot on a desktop whose state is unknown.
    EXPECT_TRUE(engine()->lock()->model.suppressed);
    // The thread was started despite the failure, so it has to be stopped here as well.
    disable_overlay(handle());
}

// Disabling has to undo all that the start set up and has to bear being called twice.
TEST_F(DesktopSession, DisablingStopsTheThreadUnwatchesOnceAndHides) {
    open("main");
    open("mox-overlay");
    auto native = backend().window("mox-overlay");
    native->visible = true;
    start_overlay_watchers(handle());
    // Fetched before disabling, so that the same watcher can be told to stop a second time
    // afterwards.
    const auto watcher = handle().try_state<PointerWatcher>();
    ASSERT_TRUE(watcher);
    // The hit regions and the session epoch are given values first; otherwise finding them empty
    // later would prove nothing.
    engine()->lock()->hit_regions = {{1, 2, 3, 4}};
    engine()->lock()->model.reset_session(fixtures::test_epoch);

    disable_overlay(handle());
    EXPECT_FALSE(engine()->enabled());
    EXPECT_EQ(session().unwatches, 1);
    EXPECT_FALSE(session().watched());
    // The window was made visible above, so this shows that disabling hides it.
    EXPECT_FALSE(native->visible);
    {
        auto state = engine()->lock();
        EXPECT_TRUE(state->hit_regions.empty());
        EXPECT_EQ(state->model.epoch, "");
    }
    // The thread was joined: stopping it again has nothing to wait for.
    watcher->stop();

    // Events after the watch ended reach nothing.
    session().lock();
    // The same signal sets the flag while the watch is installed, so a false here means the watch
    // is really detached.
    EXPECT_FALSE(engine()->lock()->locked);

    disable_overlay(handle());
    // The second call must not end the watch again, nor may either call have started a new one:
    // both counts stay at 1.
    EXPECT_EQ(session().unwatches, 1);
    EXPECT_EQ(session().watches, 1);
}

// Covers the exit without disable_overlay: shutting the application down must release the watch by
// itself, and just once.
TEST_F(DesktopSession, TheWatchEndsWithTheApplicationWhenNobodyDisabledTheOverlay) {
    start_overlay_watchers(handle());
    EXPECT_EQ(session().watches, 1);
    app_.app().shutdown();
    EXPECT_EQ(session().unwatches, 1);
}

} // namespace
} // namespace merrowtalk::mox
