/*
 * Appends pieces of very different sizes to InstallerBytes and compares the content with a plain
 * vector filled the same way. It also checks copying, moving and assignment, and that reserved
 * room keeps the buffer at one address while it fills.
 */
#include "plugins/updater/installer_bytes.hpp"

#include <gtest/gtest.h>
#include <vector>

namespace merrowtalk::plugins::updater {
namespace {

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Values wrap at 256: with seed 1 the bytes begin 1, 132, 7, the last from 263 - 256.
        bytes[i] = static_cast<std::uint8_t>(i * 131 + seed);
    }
    return bytes;
}

TEST(InstallerBytes, GrowsAcrossTheHeapAndMappedSizesKeepingEveryByte) {
    InstallerBytes bytes;
    std::vector<std::uint8_t> expected;
    // Odd piece sizes, from a few bytes on the heap to several mapped megabytes.
    for (std::size_t piece : {1u, 4095u, 16384u, 1000000u, 3000001u, 7u, 2097152u}) {
        auto next = pattern(piece, static_cast<std::uint8_t>(expected.size()));
        bytes.append(next);
        expected.insert(expected.end(), next.begin(), next.end());
        ASSERT_EQ(bytes.size(), expected.size());
        ASSERT_GE(bytes.capacity(), bytes.size());
    }
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), expected.begin(), expected.end()));

    InstallerBytes copy = bytes;
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), expected.begin(), expected.end()));
    InstallerBytes moved = std::move(bytes);
    EXPECT_EQ(moved.size(), expected.size());
    // A moved-from buffer must be empty and hold no memory, which is more than a standard move
    // promises in general.
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(bytes.data(), nullptr);
    // Replaces a buffer of several megabytes with three bytes, so nothing of the old content or
    // size may remain.
    copy = InstallerBytes{1, 2, 3};
    EXPECT_EQ(std::vector<std::uint8_t>(copy.begin(), copy.end()),
              (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(InstallerBytes, AReservedBufferDoesNotMoveWhileItFills) {
    InstallerBytes bytes;
    bytes.reserve(5 * 1024 * 1024);
    const std::uint8_t* start = bytes.data();
    auto piece = pattern(16384, 9);
    // 320 pieces of 16384 bytes make exactly the 5 MiB reserved, so the last one still fits
    // without growing.
    for (int i = 0; i < 320; ++i) {
        bytes.append(piece);
    }
    EXPECT_EQ(bytes.data(), start);
    EXPECT_EQ(bytes.size(), 320u * 16384u);
    // Appending nothing to a full buffer must change nothing.
    bytes.append({});
    EXPECT_EQ(bytes.size(), 320u * 16384u);
}

} // namespace
} // namespace merrowtalk::plugins::updater
