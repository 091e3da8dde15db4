/*
 * Runs callbacks that throw through the two wrappers and checks that the exception stops there and
 * leaves one line on stderr. Each test captures stderr around its calls and compares the text
 * whole, so an extra, missing or reworded line fails it.
 */
#include "support/guarded.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

using merrowtalk::support::guarded;
using merrowtalk::support::guarded_or;
using merrowtalk::support::LogTopic;

namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

} // namespace

// What crosses a C edge: nothing. A failure is told once, with the edge's name and topic.
TEST(Guarded, AFailureIsLoggedOnceAndGoesNoFurther) {
    struct Case {
        const char* name;
        std::function<void()> body;
        std::string line;
    };
    // A std::exception has its what() text added after the colon. A thrown int carries no text, so
    // its line ends after "failed".
    const Case cases[] = {
        {"std exception", [] { throw std::runtime_error("broken"); },
         "[tray] menu handler failed: broken\n"},
        {"other exception", [] { throw 7; }, "[tray] menu handler failed\n"},
        {"no failure", [] {}, ""},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_NO_THROW(guarded("menu handler", c.body, LogTopic::tray)) << c.name;
        const std::string logged = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(logged, c.line) << c.name;
        EXPECT_LE(count_of(logged, "failed"), 1u) << c.name;
    }
}

TEST(Guarded, AnAnsweringCallbackAnswersItsFallbackWhenItFails) {
    ::testing::internal::CaptureStderr();
    // No topic is passed here, yet the expected line opens with [shell].
    EXPECT_EQ(guarded_or(-1, "filter", []() -> int { throw std::runtime_error("no"); }), -1);
    // This call runs inside the same capture, so the exact comparison below also shows that a
    // success logs nothing.
    EXPECT_EQ(guarded_or(-1, "filter", [] { return 5; }), 5);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[shell] filter failed: no\n");
}
