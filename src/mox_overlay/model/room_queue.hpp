#pragma once

#include "mox_overlay/records.hpp"

#include <deque>
#include <string>
#include <vector>

namespace merrowtalk::mox {

// One room that holds retained messages, in arrival order.
struct QueuedRoom {
    std::string room_id;
    std::vector<Message> messages;
};

// The rooms with retained messages; the front room is the current one. "Queue order" is the
// rooms from front to back and, within a room, its messages from first to last.
using RoomQueue = std::deque<QueuedRoom>;

// True when roomId, eventId and sequence are all equal (texts byte for byte).
[[nodiscard]] bool message_matches(const Message& message, const Target& target);

[[nodiscard]] Target target_of(const Message& message);

// Removes every message of the list that matches `target`; the others keep their order.
// Sets `removed` when something went, never clears it.
void remove_matching_messages(std::vector<Message>& messages, const Target& target, bool& removed);

// Drops the rooms whose lists are empty; the others keep their order.
void prune_empty_rooms(RoomQueue& queue);

[[nodiscard]] bool room_contains_target(const QueuedRoom& room, const Target& target);

// The message itself when it matches, else null.
[[nodiscard]] const Message* find_matching_message(const Message& message, const Target& target);

// The keys of every queued message of the target's room whose sequence is at most the target's,
// in queue order; the target's eventId plays no part.
[[nodiscard]] std::vector<Target> collect_room_targets_up_to(const RoomQueue& queue,
                                                             const Target& target);

// The key of every queued message, in queue order.
[[nodiscard]] std::vector<Target> collect_all_targets(const RoomQueue& queue);

// The message with the smallest sequence; of equal ones the first in queue order. Null when the
// queue is empty.
[[nodiscard]] const Message* smallest_sequence_message(const RoomQueue& queue);

// The greatest sequence of a room's messages (0 for an empty room).
[[nodiscard]] std::uint64_t greatest_sequence(const QueuedRoom& room);

} // namespace merrowtalk::mox
