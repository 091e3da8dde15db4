/*
 * Decides what the chat page's messages do to the model. A published message passes the admission
 * test, then either updates its stored copy or is queued once its pair has been remembered; the
 * caps are applied as it goes in, first on rooms, then on messages. Reconciling works on retained
 * messages alone and never queues one. Both functions change the model in place without locking,
 * so the caller must hold the Engine's lock.
 */
#include "mox_overlay/model/message_intake.hpp"

#include <algorithm>

namespace merrowtalk::mox {

namespace {

bool acceptable(const OverlayModel& model, std::string_view epoch, const Message& message) {
    return model.epoch_matches(epoch) && model.preferences.announce && !model.paused_until &&
           message.sequence >= 1 && message.sequence <= max_published_sequence &&
           message.room_id.starts_with('!') && message.event_id.starts_with('$');
}

// Expects a pair not yet in the set: a second entry in the order would let the set lose the pair
// while the order still lists it.
void remember_seen(OverlayModel& model, const Message& message) {
    model.seen_keys.insert(MessageKey{message.room_id, message.event_id});
    model.seen_order.push_back(MessageKey{message.room_id, message.event_id});
    if (model.seen_order.size() > max_seen_keys) {
        model.seen_keys.erase(model.seen_order.front());
        model.seen_order.pop_front();
    }
}

QueuedRoom& room_for(OverlayModel& model, const std::string& room_id) {
    const auto found =
        std::find_if(model.room_queue.begin(), model.room_queue.end(),
                     [&](const QueuedRoom& room) { return room.room_id == room_id; });
    if (found != model.room_queue.end()) {
        return *found;
    }
    if (model.room_queue.size() >= max_rooms) {
        // The dropped messages' pairs stay seen: they count as announced.
        model.room_queue.pop_front();
        model.overflowed = true;
    }
    model.room_queue.push_back(QueuedRoom{room_id, {}});
    return model.room_queue.back();
}

} // namespace

void publish_message(OverlayModel& model, std::string_view epoch, Message message,
                     std::uint64_t now) {
    // Expiry comes first, so a pause that ends exactly now no longer drops the message.
    model.expire(now);
    if (!acceptable(model, epoch, message)) {
        return;
    }
    // The seen pair ignores the sequence but the update compares it: a copy stored with 7 is not
    // touched by a republish with 8.
    if (model.seen_keys.contains(MessageKeyView{message.room_id, message.event_id})) {
        if (model.upsert_message(std::move(message))) {
            ++model.revision;
        }
        return;
    }
    if (!model.preferences.full_text || model.suppressed || model.paused_until) {
        message.body.reset();
    }
    remember_seen(model, message);
    QueuedRoom& room = room_for(model, message.room_id);
    room.messages.push_back(std::move(message));
    model.apply_older_body_rule(room);
    if (model.retained_count() > max_messages) {
        // One message over the cap: evicting the oldest key brings the count back.
        if (const Message* oldest = model.oldest_message()) {
            model.remove_target(target_of(*oldest));
        }
        model.overflowed = true;
    }
    // room_for can drop a whole room without after_removal running, so a pin into that room is
    // cleared here.
    if (model.pinned && !model.contains_target(*model.pinned)) {
        model.pinned.reset();
    }
    model.hidden_by_user = false;
    ++model.revision;
}

bool reconcile_messages(OverlayModel& model, std::string_view epoch,
                        const std::vector<Target>& remove_targets, std::vector<Message> updates) {
    if (!model.epoch_matches(epoch)) {
        return false;
    }
    bool changed = false;
    if (!remove_targets.empty() && model.remove_targets(remove_targets)) {
        changed = true;
    }
    if (model.upsert_messages(std::move(updates))) {
        changed = true;
    }
    if (changed) {
        ++model.revision;
    }
    return changed;
}

} // namespace merrowtalk::mox
