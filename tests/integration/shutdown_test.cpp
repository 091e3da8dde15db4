#include "harness.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::testing {
namespace {

// The workers are joined when the application ends: one left waiting for the main thread would
// keep the program from ever ending.
TEST(Shutdown, AWorkerWaitingForTheMainThreadIsAnsweredWhenTheLoopEnds) {
    ProgramRun run(under_xvfb({SHELL_HOST, "--exit-while-a-worker-waits"}));
    auto answer = run.wait_for("WORKER answered: ");
    ASSERT_TRUE(answer) << "the worker's call was never answered";
    EXPECT_NE(answer->find("WORKER answered: application is exiting"), std::string::npos)
        << *answer;
    EXPECT_EQ(run.wait_exit(), 0);
}

} // namespace
} // namespace merrowtalk::testing
