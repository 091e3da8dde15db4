/*
 * Checks the helpers that search and trim the queue of rooms, where each room holds its own list
 * of messages. A message is identified by room, event and sequence together, and the removing
 * helpers keep the remaining entries in their order. The collecting helpers turn queued messages
 * into targets, and the search for the smallest sequence spans all rooms.
 */
#include "mox_overlay/model/room_queue.hpp"
#include "overlay_fixtures.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::mox {
namespace {

using fixtures::make_message;
using fixtures::make_target;

TEST(RoomQueueFunctions, MatchNeedsAllThreeKeyFieldsByteForByte) {
    const Message message = make_message("!a", "$1", 5);
    EXPECT_TRUE(message_matches(message, make_target("!a", "$1", 5)));
    EXPECT_FALSE(message_matches(message, make_target("!a", "$1", 6)));
    EXPECT_FALSE(message_matches(message, make_target("!A", "$1", 5)));
    EXPECT_FALSE(message_matches(message, make_target("!a", "$1 ", 5)));
    // The result points at the caller's own message and not at a copy, so it must not outlive that
    // message. A mismatch gives null.
    EXPECT_EQ(find_matching_message(message, make_target("!a", "$1", 5)), &message);
    EXPECT_EQ(find_matching_message(message, make_target("!a", "$2", 5)), nullptr);
}

// Both copies of "$1" with sequence 1 go, while "$1" with sequence 9 stays because its sequence
// differs.
TEST(RoomQueueFunctions, RemovesEveryMatchAndKeepsOrder) {
    std::vector<Message> list{make_message("!a", "$1", 1), make_message("!a", "$2", 2),
                              make_message("!a", "$1", 1), make_message("!a", "$3", 3),
                              make_message("!a", "$1", 9)};
    bool removed = false;
    remove_matching_messages(list, make_target("!a", "$1", 1), removed);
    EXPECT_TRUE(removed);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].event_id, "$2");
    EXPECT_EQ(list[1].event_id, "$3");
    EXPECT_EQ(list[2].sequence, 9u);

    // Nothing matches this time, yet the flag keeps its earlier value. A caller can thus run over
    // several lists with one flag, and has to start it as false.
    remove_matching_messages(list, make_target("!a", "$none", 1), removed);
    EXPECT_TRUE(removed) << "the flag is only ever set";
}

TEST(RoomQueueFunctions, PruningKeepsTheOrderOfTheRest) {
    RoomQueue queue{{"!a", {}}, {"!b", {make_message("!b", "$1", 1)}}, {"!c", {}}};
    prune_empty_rooms(queue);
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().room_id, "!b");
}

TEST(RoomQueueFunctions, EmptyInputsGiveNothing) {
    const RoomQueue empty;
    EXPECT_FALSE(room_contains_target(QueuedRoom{"!a", {}}, make_target("!a", "$1", 1)));
    EXPECT_TRUE(collect_all_targets(empty).empty());
    EXPECT_TRUE(collect_room_targets_up_to(empty, make_target("!a", "$1", 1)).empty());
    // Null is the answer for a queue without messages, so callers must check before using the
    // pointer.
    EXPECT_EQ(smallest_sequence_message(empty), nullptr);
}

TEST(RoomQueueFunctions, CollectsTheRoomUpToTheTargetSequence) {
    const RoomQueue queue{
        {"!a",
         {make_message("!a", "$3", 3), make_message("!a", "$9", 9), make_message("!a", "$5", 5)}},
        {"!b", {make_message("!b", "$2", 2)}},
    };
    // The target itself is not queued; its room and sequence are enough. From 3, 9, 5 the limit 7
    // keeps 3 and 5 in queue order, and the 2 in the other room is ignored although it is smaller.
    const auto up_to_seven = collect_room_targets_up_to(queue, make_target("!a", "$7", 7));
    ASSERT_EQ(up_to_seven.size(), 2u);
    EXPECT_EQ(up_to_seven[0], make_target("!a", "$3", 3));
    EXPECT_EQ(up_to_seven[1], make_target("!a", "$5", 5));

    const auto all = collect_all_targets(queue);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[3], make_target("!b", "$2", 2));
}

// A later message replaces the current one only if its sequence is strictly smaller. Among 4, 2, 2
// the first 2 wins, and with 4 in two rooms the front room wins.
TEST(RoomQueueFunctions, SmallestSequenceResolvesTiesToTheFront) {
    const RoomQueue across{{"!a", {make_message("!a", "$1", 4)}},
                           {"!b", {make_message("!b", "$2", 4)}}};
    ASSERT_NE(smallest_sequence_message(across), nullptr);
    EXPECT_EQ(smallest_sequence_message(across)->room_id, "!a");

    const RoomQueue within{
        {"!a",
         {make_message("!a", "$1", 4), make_message("!a", "$2", 2), make_message("!a", "$3", 2)}}};
    EXPECT_EQ(smallest_sequence_message(within)->event_id, "$2");
}

} // namespace
} // namespace merrowtalk::mox
