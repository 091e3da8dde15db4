#pragma once

#include "mox_overlay/model/overlay_model.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace merrowtalk::mox {

// The greatest sequence the chat page may publish: JavaScript's largest safe integer.
inline constexpr std::uint64_t max_published_sequence = 9'007'199'254'740'991ULL;

// Takes one message from the chat page. Due expiries run first and stand. A stale epoch, no
// announcing, a pause, a sequence outside 1..2^53−1 or an identifier without its "!"/"$" prefix
// drop the message silently. A (roomId, eventId) pair already seen updates the retained copy;
// a new one is queued under the room and message caps.
void publish_message(OverlayModel& model, std::string_view epoch, Message message,
                     std::uint64_t now);

// Removes the targets, then applies the updates to retained messages; the revision rises once
// when anything changed. A stale epoch changes nothing. Answers whether anything changed.
bool reconcile_messages(OverlayModel& model, std::string_view epoch,
                        const std::vector<Target>& remove_targets, std::vector<Message> updates);

} // namespace merrowtalk::mox
