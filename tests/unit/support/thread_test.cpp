/*
 * Starts real threads through start_thread and checks their name, stack size, handling of
 * exceptions and joining. The bodies write into variables of the test, which the test reads only
 * after the thread has been joined, so those plain variables need no lock.
 */
#include "support/thread.hpp"

#include <array>
#include <atomic>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace merrowtalk::support {
namespace {

// Asks from inside the calling thread, so it must run in the body of the thread under test.
std::string own_name() {
    std::array<char, 64> text{};
    return pthread_getname_np(pthread_self(), text.data(), text.size()) == 0
               ? std::string(text.data())
               : std::string();
}

TEST(StartThread, TheThreadCarriesItsNameFromItsFirstInstruction) {
    for (const auto& [given, kept] :
         {std::pair<std::string, std::string>{"asset-decode", "asset-decode"},
          {"a-name-longer-than-the-system-keeps", "a-name-longer-t"}}) {
        std::string seen;
        // The body reads the name as its first act. A name set by the starter after the launch
        // could come too late for it.
        start_thread(given, [&seen] { seen = own_name(); }).join();
        EXPECT_EQ(seen, kept);
    }
}

TEST(StartThread, WhatTheBodyThrowsIsLoggedAndEndsOnlyTheThread) {
    ::testing::internal::CaptureStderr();
    // Both threads are joined before the capture ends, so their lines are complete when read.
    start_thread("thrower", [] { throw std::runtime_error("boom"); }).join();
    start_thread("odd-thrower", [] { throw 7; }).join();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("thrower failed: boom"), std::string::npos) << said;
    EXPECT_NE(said.find("odd-thrower failed"), std::string::npos) << said;
}

TEST(StartThread, AStackOfTheSizeAsked) {
    // 8 shifted by 20 bits is 8388608 bytes, or 8 MiB.
    constexpr std::size_t asked = 8u << 20;
    std::size_t size = 0;
    start_thread(
        "large-stack",
        [&size] {
            // If the attributes cannot be read, size stays 0 and the check below fails.
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                (void)pthread_attr_getstacksize(&attributes, &size);
                pthread_attr_destroy(&attributes);
            }
        },
        LogTopic::shell, asked)
        .join();
    // At least the size asked, since the system may give more.
    EXPECT_GE(size, asked);
}

TEST(StartThread, AThreadIsJoinedWhenItGoes) {
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    {
        Thread thread = start_thread("joined", [&] {
            while (!release) {
                std::this_thread::yield();
            }
            finished = true;
        });
        EXPECT_TRUE(thread.joinable());
        // Must be set before the scope ends. The thread is joined on leaving it, and with release
        // still false the loop would spin for good.
        release = true;
    }
    // No join is written out, so a true value here means that the end of the scope waited for the
    // body to finish.
    EXPECT_TRUE(finished) << "the thread was left running behind its owner";
}

} // namespace
} // namespace merrowtalk::support
