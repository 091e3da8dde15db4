/*
 * Searches, lists and thins out the room queue without keeping any state between calls. Removal
 * takes two steps: remove_matching_messages may leave a room's list empty, and prune_empty_rooms
 * then drops such rooms. The message pointers handed out refer into the caller's data and are
 * valid only while those lists stay unchanged.
 */
#include "mox_overlay/model/room_queue.hpp"

#include <algorithm>

namespace merrowtalk::mox {

bool message_matches(const Message& message, const Target& target) {
    // The integer is compared first, so the texts are compared only when the sequences agree.
    return message.sequence == target.sequence && message.room_id == target.room_id &&
           message.event_id == target.event_id;
}

Target target_of(const Message& message) {
    return Target{message.room_id, message.event_id, message.sequence};
}

void remove_matching_messages(std::vector<Message>& messages, const Target& target, bool& removed) {
    const auto erased = std::erase_if(
        messages, [&](const Message& message) { return message_matches(message, target); });
    if (erased > 0) {
        removed = true;
    }
}

void prune_empty_rooms(RoomQueue& queue) {
    std::erase_if(queue, [](const QueuedRoom& room) { return room.messages.empty(); });
}

bool room_contains_target(const QueuedRoom& room, const Target& target) {
    return std::any_of(room.messages.begin(), room.messages.end(),
                       [&](const Message& message) { return message_matches(message, target); });
}

const Message* find_matching_message(const Message& message, const Target& target) {
    return message_matches(message, target) ? &message : nullptr;
}

std::vector<Target> collect_room_targets_up_to(const RoomQueue& queue, const Target& target) {
    std::vector<Target> targets;
    for (const QueuedRoom& room : queue) {
        if (room.room_id != target.room_id) {
            // Every message of a room carries the room's id, so other rooms hold no candidates.
            continue;
        }
        for (const Message& message : room.messages) {
            // The bound is inclusive: with sequences 3, 5 and 8 and a target of 5, the keys of 3
            // and 5 are collected.
            if (message.room_id == target.room_id && message.sequence <= target.sequence) {
                targets.push_back(target_of(message));
            }
        }
    }
    return targets;
}

std::vector<Target> collect_all_targets(const RoomQueue& queue) {
    std::vector<Target> targets;
    // Counting first lets the result be allocated once.
    std::size_t count = 0;
    for (const QueuedRoom& room : queue) {
        count += room.messages.size();
    }
    targets.reserve(count);
    for (const QueuedRoom& room : queue) {
        for (const Message& message : room.messages) {
            targets.push_back(target_of(message));
        }
    }
    return targets;
}

const Message* smallest_sequence_message(const RoomQueue& queue) {
    const Message* smallest = nullptr;
    for (const QueuedRoom& room : queue) {
        for (const Message& message : room.messages) {
            // The strict comparison keeps the first of equal sequences: 7, 4, 4 answers the first
            // 4.
            if (smallest == nullptr || message.sequence < smallest->sequence) {
                smallest = &message;
            }
        }
    }
    return smallest;
}

std::uint64_t greatest_sequence(const QueuedRoom& room) {
    // Starting from 0 means that an empty room and a room whose messages all have sequence 0 give
    // the same answer.
    std::uint64_t greatest = 0;
    for (const Message& message : room.messages) {
        greatest = std::max(greatest, message.sequence);
    }
    return greatest;
}

} // namespace merrowtalk::mox
