#include "shell/web_process_restarts.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace merrowtalk::shell {
namespace {

using namespace std::chrono_literals;
using Clock = WebProcessRestarts::Clock;

// The page on a clock of the test's own: it dies `runs` after each start, and is started again
// when its pause is over.
struct DyingPage {
    Clock::time_point now{};
    WebProcessRestarts restarts{now};

    WebProcessRestarts::Restart die_after(Clock::duration runs) {
        now += runs;
        const auto restart = restarts.died(now);
        EXPECT_TRUE(restart);
        now += restart->pause;
        restarts.restarted(now);
        return *restart;
    }
};

TEST(WebProcessRestarts, APageThatKeepsDyingWaitsLongerEachTimeUpToAMinute) {
    DyingPage page;
    std::vector<Clock::duration> pauses;
    for (int i = 0; i < 10; ++i) {
        pauses.push_back(page.die_after(2s).pause);
    }
    const std::vector<Clock::duration> expected = {0s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    EXPECT_EQ(pauses, expected);
}

TEST(WebProcessRestarts, ThePauseStaysAtAMinuteHoweverLongItGoesOn) {
    DyingPage page;
    WebProcessRestarts::Restart last;
    for (int i = 0; i < 5000; ++i) {
        last = page.die_after(1s);
    }
    EXPECT_EQ(last.pause, WebProcessRestarts::longest_pause);
    EXPECT_TRUE(last.troubled);
    EXPECT_FALSE(last.newly_troubled);
}

TEST(WebProcessRestarts, SaysOnceWhenThePageKeepsFailing) {
    DyingPage page;
    std::vector<bool> said;
    std::vector<bool> troubled;
    for (int i = 0; i < 6; ++i) {
        const auto restart = page.die_after(2s);
        EXPECT_EQ(restart.deaths_in_a_row, static_cast<unsigned>(i + 1));
        said.push_back(restart.newly_troubled);
        troubled.push_back(restart.troubled);
    }
    EXPECT_EQ(said, (std::vector<bool>{false, false, true, false, false, false}));
    EXPECT_EQ(troubled, (std::vector<bool>{false, false, true, true, true, true}));
}

// The count starts again once a page has stayed up a while after its last start; a shorter run
// keeps the count going.
TEST(WebProcessRestarts, APageThatStayedUpStartsTheCountAgain) {
    DyingPage page;
    for (int i = 0; i < 4; ++i) {
        (void)page.die_after(2s);
    }
    EXPECT_EQ(page.die_after(WebProcessRestarts::steady_after - 1s).deaths_in_a_row, 5u);
    const auto fresh = page.die_after(WebProcessRestarts::steady_after);
    EXPECT_EQ(fresh.deaths_in_a_row, 1u);
    EXPECT_EQ(fresh.pause, 0s);
    EXPECT_EQ(page.die_after(2s).pause, 1s);
    // Said again once it keeps failing anew.
    EXPECT_TRUE(page.die_after(2s).newly_troubled);
}

// The first start counts too: a page that dies soon after the window opened is counted from it.
TEST(WebProcessRestarts, TheFirstLoadIsAStart) {
    Clock::time_point opened{};
    WebProcessRestarts restarts(opened);
    auto restart = restarts.died(opened + 5s);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->pause, 0s);
    restarts.restarted(opened + 5s);
    restart = restarts.died(opened + 6s);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->pause, 1s);
}

// While the page waits for its pause, a process that dies (one that showed the window's notice)
// neither adds to the count nor moves the restart.
TEST(WebProcessRestarts, ADeathWhileWaitingChangesNothing) {
    Clock::time_point now{};
    WebProcessRestarts restarts(now);
    (void)restarts.died(now += 1s);
    restarts.restarted(now);
    const auto restart = restarts.died(now += 1s);
    ASSERT_TRUE(restart);
    EXPECT_EQ(restart->pause, 1s);
    EXPECT_TRUE(restarts.waiting());
    EXPECT_FALSE(restarts.died(now += 500ms));
    EXPECT_FALSE(restarts.died(now += 400ms));
    restarts.restarted(now += 100ms);
    EXPECT_FALSE(restarts.waiting());
    const auto next = restarts.died(now += 1s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->deaths_in_a_row, 3u);
    EXPECT_EQ(next->pause, 2s);
}

} // namespace
} // namespace merrowtalk::shell
