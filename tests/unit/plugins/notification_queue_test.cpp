// A call's time runs from when the page made it, whether it waits in the queue or is with the
// server. The queue's clock is the test's; the server holds every notification until the test
// answers it, as a slow or failing server would.
#include "plugins/notification_queue.hpp"
#include "support/test_app.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::plugins {
namespace {

using namespace std::chrono_literals;
using testing::TestApp;

const std::string timed_out = "the notification server did not answer within 3000 ms";

class NotificationDeadlines : public ::testing::Test {
protected:
    using Answer = std::shared_ptr<std::optional<Status>>;

    explicit NotificationDeadlines(std::size_t max_in_flight = 1) {
        app.backend().notify_hangs = true;
        queue = std::make_shared<NotificationQueue>(
            app.handle().downgrade(),
            NotificationLimits{.timeout = 3000ms, .max_in_flight = max_in_flight, .max_waiting = 4},
            [this] { return now; });
    }

    // A page's call for notifications with these titles, made now.
    Answer show(const std::vector<std::string>& titles) {
        auto answer = std::make_shared<std::optional<Status>>();
        std::vector<NotificationRequest> list;
        for (const auto& title : titles) {
            list.push_back({title, ""});
        }
        queue->show(std::move(list), [answer](const Status& status) { *answer = status; });
        app.pump();
        return answer;
    }
    Answer show(const std::string& title) { return show(std::vector<std::string>{title}); }

    // The clock goes on to `at` after the first call.
    void at(std::chrono::milliseconds when) { now = start + when; }

    // The server answers its oldest held notification with `status`.
    void server_answers(Status status = {}) {
        ASSERT_TRUE(app.backend().answer_held_notification(std::move(status)));
        app.pump();
    }

    static std::string error_of(const Answer& answer) {
        return answer->has_value() && !answer->value() ? answer->value().error() : "(no error)";
    }

    TestApp app;
    const NotificationQueue::Clock::time_point start = NotificationQueue::Clock::now();
    NotificationQueue::Clock::time_point now = start;
    std::shared_ptr<NotificationQueue> queue;
};

TEST_F(NotificationDeadlines, TheServerGetsWhatIsLeftOfTheCallsTime) {
    auto first = show("first");
    at(1000ms);
    auto second = show("second");
    at(2900ms);
    server_answers();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE(first->value());
    EXPECT_EQ(app.backend().notification_timeouts,
              (std::vector<std::chrono::milliseconds>{3000ms, 1100ms}))
        << "the second call waited 1900 ms of its 3000";
    at(3500ms);
    server_answers();
    ASSERT_TRUE(second->has_value());
    EXPECT_TRUE(second->value());
}

TEST_F(NotificationDeadlines, ACallThatRanOutOfTimeWaitingIsAnsweredAndNeverSent) {
    // The server takes its time to say what it can: the first call's time runs out meanwhile.
    auto first = std::make_shared<std::optional<Status>>();
    queue->show({{"slow start", ""}}, [first](const Status& status) { *first = status; });
    at(3000ms);
    app.pump();
    EXPECT_EQ(error_of(first), timed_out);
    EXPECT_EQ(app.backend().notification_calls, 1) << "only the capabilities were asked";

    // A full queue of calls whose time ran out refuses nothing: they are answered to make room.
    at(4000ms);
    auto held = show("held");
    std::vector<Answer> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(show("waiting " + std::to_string(i)));
    }
    EXPECT_EQ(error_of(show("one too many")),
              "too many notifications are waiting for the notification server");
    at(7000ms);
    auto fresh = show("fresh");
    for (const auto& answer : waiting) {
        EXPECT_EQ(error_of(answer), timed_out);
    }
    EXPECT_FALSE(fresh->has_value());
    EXPECT_FALSE(held->has_value()) << "a call with the server ends with the server's answer";
    EXPECT_EQ(app.backend().notification_timeouts.size(), 1u) << "none of the waiting was sent";
}

TEST_F(NotificationDeadlines, ATimeOutFailsTheWaitingCallsWithNoMoreTimeLeftThanTheServerHad) {
    auto first = show("first");
    at(1000ms);
    auto second = show("second");
    at(2000ms);
    auto third = show("third");
    at(2900ms);
    server_answers();
    at(3500ms);
    auto fourth = show("fourth");
    // The second had 1100 ms with the server and ran out; the third, with 1000 ms left, would
    // fare no better; the fourth, with 2500 ms left, still goes.
    at(4000ms);
    server_answers(make_error("the notification server did not answer within 1100 ms"));
    EXPECT_EQ(error_of(second), timed_out) << "the page's own time-out is named";
    EXPECT_EQ(error_of(third), timed_out);
    EXPECT_FALSE(fourth->has_value());
    EXPECT_EQ(app.backend().notification_timeouts,
              (std::vector<std::chrono::milliseconds>{3000ms, 1100ms, 2500ms}));
    // The failure made the capabilities be asked again before the fourth went.
    EXPECT_EQ(app.backend().notification_calls, 5);
}

TEST_F(NotificationDeadlines, AnOutrightFailureFailsEveryCallWaitingBehindIt) {
    auto first = show("first");
    at(100ms);
    auto second = show("second");
    server_answers(make_error("no notification server on the session bus"));
    EXPECT_EQ(error_of(first), "no notification server on the session bus");
    EXPECT_EQ(error_of(second), "no notification server on the session bus");
    EXPECT_EQ(app.backend().notification_timeouts.size(), 1u);
}

TEST_F(NotificationDeadlines, ACallForSeveralNotificationsHasOneTimeOutForAll) {
    auto batch = show(std::vector<std::string>{"a", "b", "c"});
    at(2000ms);
    server_answers();
    EXPECT_FALSE(batch->has_value());
    at(3000ms);
    server_answers(make_error("the notification server did not answer within 1000 ms"));
    EXPECT_EQ(error_of(batch), timed_out);
    EXPECT_EQ(app.backend().notification_timeouts,
              (std::vector<std::chrono::milliseconds>{3000ms, 1000ms}))
        << "the third was never sent";
}

} // namespace
} // namespace merrowtalk::plugins
