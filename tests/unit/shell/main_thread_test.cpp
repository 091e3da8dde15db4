// Other threads meeting the main thread: window lookups, the job queue, waiting calls.
#include "support/test_app.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace merrowtalk::shell {
namespace {

using testing::TestApp;

// Lookups by label run on any thread while the main thread closes the window.
TEST(Windows, LookupsFromOtherThreadsWhileTheWindowCloses) {
    TestApp t;
    ASSERT_TRUE(t.handle().create_window(WindowAttributes{.label = "main"}));
    std::atomic<bool> stop{false};
    std::atomic<int> lookups{0};
    std::thread reader([&] {
        while (!stop.load()) {
            (void)t.handle().get_window("main");
            (void)t.handle().windows();
            ++lookups;
        }
    });
    while (lookups.load() < 10) {
        std::this_thread::yield();
    }
    auto native = t.backend().window("main");
    EXPECT_TRUE(native->user_close());
    stop = true;
    reader.join();
    EXPECT_TRUE(native->destroyed());
    EXPECT_FALSE(t.handle().get_window("main"));
    EXPECT_TRUE(t.handle().windows().empty());
}

} // namespace
} // namespace merrowtalk::shell
