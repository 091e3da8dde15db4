/*
 * Names a running thread from outside and reads the name back from the system, to show where long
 * names are cut.
 */
#include "support/thread_name.hpp"

#include <array>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>

namespace merrowtalk::support {
namespace {

// Returns the name the system holds, or an empty string if it cannot be read.
std::string name_given(std::string_view name) {
    std::promise<void> named;
    // The thread lives until its name has been read.
    std::thread thread([done = named.get_future()]() mutable { done.wait(); });
    name_thread(thread.native_handle(), name);
    std::array<char, 64> text{};
    const bool read = pthread_getname_np(thread.native_handle(), text.data(), text.size()) == 0;
    // The thread waits for this, so it must come before the join or the join would not return.
    named.set_value();
    thread.join();
    return read ? std::string(text.data()) : std::string();
}

TEST(ThreadName, IsKeptUpToFifteenBytesAndCutThere) {
    EXPECT_EQ(name_given("http-client"), "http-client");
    EXPECT_EQ(name_given("fifteen-bytes-x"), "fifteen-bytes-x");
    // Linux keeps 16 bytes with the closing NUL, which leaves 15: "a-name-longer-t".
    EXPECT_EQ(name_given("a-name-longer-than-the-system-keeps"), "a-name-longer-t");
}

} // namespace
} // namespace merrowtalk::support
