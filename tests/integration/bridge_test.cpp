#include "harness.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::testing {
namespace {

TEST(BridgeInTheEngine, CallsAreCheckedByWindowAndFrameOriginAndEventsArrive) {
    ProgramRun run(under_xvfb({SHELL_HOST}));

    auto own = run.wait_for("PROBE own-");
    ASSERT_TRUE(own) << "no answer to the page's own command";
    EXPECT_NE(own->find(R"(PROBE own-admitted {"command":"mox_snapshot","window":"main"})"),
              std::string::npos)
        << *own;

    auto refused = run.wait_for("PROBE start-drag-");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("PROBE start-drag-refused Command mox_start_drag not allowed by ACL"),
              std::string::npos)
        << *refused;

    auto event = run.wait_for("PROBE event");
    ASSERT_TRUE(event);
    EXPECT_NE(event->find(R"(PROBE event {"from":"native"})"), std::string::npos) << *event;

    auto frame = run.wait_for("PROBE frame-");
    ASSERT_TRUE(frame);
    EXPECT_NE(frame->find("PROBE frame-refused Command mox_snapshot not allowed by ACL"),
              std::string::npos)
        << *frame;
}

} // namespace
} // namespace merrowtalk::testing
