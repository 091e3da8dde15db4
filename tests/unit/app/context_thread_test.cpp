/*
 * Checks that build_context_on_thread returns what its callback built, ends the process with code
 * 101 when the callback throws or returns an error, and runs it on a thread with an 8 MiB stack.
 */
#include "app/run.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::app {
namespace {

TEST(ContextThread, HandsTheBuiltContextBack) {
    auto ctx = build_context_on_thread([]() -> Result<context::AppContext> {
        context::AppContext c;
        c.config.product_name = "built on its own thread";
        return c;
    });
    EXPECT_EQ(ctx.config.product_name, "built on its own thread");
}

TEST(ContextThreadDeathTest, AFailedBuildEndsTheProcessWith101) {
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and
    // matches the text against the child's stderr.
    EXPECT_EXIT(build_context_on_thread(
                    []() -> Result<context::AppContext> { throw std::runtime_error("boom"); }),
                ::testing::ExitedWithCode(101),
                "the generated application context failed during its creation");
    EXPECT_EXIT(build_context_on_thread(
                    []() -> Result<context::AppContext> { return make_error("bad pattern"); }),
                ::testing::ExitedWithCode(101), "failed during its creation");
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    build_context_on_thread([&]() -> Result<context::AppContext> {
        // Asked from inside the callback, so the size is that of the thread it runs on: 8 * 1024 *
        // 1024 = 8388608.
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return context::AppContext{};
    });
    EXPECT_EQ(stack, 8'388'608u);
}

} // namespace
} // namespace merrowtalk::app
