/*
 * Turns the model into the state that the pages receive, in two steps: build_snapshot works out
 * the derived values and copies the rest, and write_snapshot renders the result as JSON. The first
 * step reads the live model, so its callers hold the Engine's lock; the second touches only the
 * snapshot. One candidate message is chosen up front, and both the announced message and the count
 * for its room come from it. The pause is judged once against the given time, so the values that
 * depend on it agree.
 */
#include "mox_overlay/snapshot.hpp"

#include "support/json_writer.hpp"

namespace merrowtalk::mox {

namespace {

// Scans the whole room instead of relying on the order of its messages. On equal sequences the
// later one wins: 4, 7, 7 gives the third. An empty room gives null, and the pointer is good only
// while the room's messages stay unchanged.
const Message* newest_message(const QueuedRoom& room) {
    const Message* newest = nullptr;
    for (const Message& message : room.messages) {
        if (newest == nullptr || message.sequence >= newest->sequence) {
            newest = &message;
        }
    }
    return newest;
}

// The pinned message while it is retained, else the newest message of the front room.
const Message* current_candidate(const OverlayModel& model) {
    // Searches every room, as the pinned message need not be in the front one. A pin whose message
    // has left the queue falls through to the ordinary choice.
    if (model.pinned) {
        for (const QueuedRoom& room : model.room_queue) {
            for (const Message& message : room.messages) {
                if (const Message* found = find_matching_message(message, *model.pinned)) {
                    return found;
                }
            }
        }
    }
    if (model.room_queue.empty()) {
        return nullptr;
    }
    return newest_message(model.room_queue.front());
}

// Every member but the first, which opens the object.
void member(std::string& out, std::string_view key) {
    // The key goes in unescaped, so it has to be plain text without quotes or backslashes.
    out.append(",\"");
    out.append(key);
    out.append("\":");
}

} // namespace

OverlaySnapshot build_snapshot(const OverlayModel& model, std::uint64_t now) {
    OverlaySnapshot snapshot;
    // The end itself is outside the pause: with an end of 5000, a now of 4999 is paused and 5000
    // is not.
    const bool paused = model.paused_until && *model.paused_until > now;
    const bool announcing = model.preferences.announce && !model.suppressed && !paused;
    const Message* candidate = current_candidate(model);

    snapshot.epoch = model.epoch;
    snapshot.revision = model.revision;
    snapshot.reset_sequence = model.reset_sequence;
    snapshot.preferences = model.preferences;
    snapshot.main_hidden_to_tray = model.main_hidden_to_tray;
    // The last two groups must both hold. With announce on and an empty queue, the first is met
    // but the second waits for always_visible, shown_by_user or a test; shown_by_user meets both
    // alone, even with announce off.
    snapshot.desktop_active = model.availability == "ready" && model.main_hidden_to_tray &&
                              !model.hidden_by_user && !model.suppressed && !paused &&
                              (model.preferences.announce || model.shown_by_user) &&
                              (model.preferences.always_visible || model.shown_by_user ||
                               !model.room_queue.empty() || model.test_notification);
    // A stored test takes the place of the real message, which stays in the queue.
    if (candidate != nullptr && announcing && !model.test_notification) {
        snapshot.message = *candidate;
    }
    snapshot.pending_rooms = model.room_queue.size();
    // Goes by the candidate, not by snapshot.message, so the room is still counted while
    // announcing is off or a test runs.
    if (candidate != nullptr) {
        for (const QueuedRoom& room : model.room_queue) {
            if (room.room_id == candidate->room_id) {
                snapshot.current_room_messages = room.messages.size();
                break;
            }
        }
    }
    if (paused) {
        snapshot.paused_until = model.paused_until;
    }
    snapshot.availability = model.availability;
    snapshot.suppressed = model.suppressed;
    snapshot.test_notification = model.test_notification && announcing;
    snapshot.overflowed = model.overflowed;
    snapshot.navigation_failed = model.navigation_failed;
    snapshot.targets = collect_all_targets(model.room_queue);
    snapshot.walk_left = model.walk_left;
    snapshot.walk_right = model.walk_right;
    snapshot.layout_left = model.layout_left;
    snapshot.layout_top = model.layout_top;
    return snapshot;
}

void write_snapshot(const OverlaySnapshot& snapshot, std::string& out) {
    // Message, target and preference objects are roughly this long; one reservation avoids
    // regrowing the buffer for a full queue.
    out.reserve(out.size() + 512 + snapshot.targets.size() * 96);
    out.append("{\"epoch\":");
    support::append_json_string(out, snapshot.epoch);
    member(out, "revision");
    support::append_json_u64(out, snapshot.revision);
    member(out, "resetSequence");
    support::append_json_u64(out, snapshot.reset_sequence);
    member(out, "preferences");
    write_preferences(snapshot.preferences, out);
    member(out, "mainHiddenToTray");
    support::append_json_bool(out, snapshot.main_hidden_to_tray);
    member(out, "desktopActive");
    support::append_json_bool(out, snapshot.desktop_active);
    member(out, "message");
    // An absent value is written as null, so the key is there in every snapshot.
    if (snapshot.message) {
        write_message(*snapshot.message, out);
    } else {
        out.append("null");
    }
    member(out, "pendingRooms");
    support::append_json_u64(out, snapshot.pending_rooms);
    member(out, "currentRoomMessages");
    support::append_json_u64(out, snapshot.current_room_messages);
    member(out, "pausedUntil");
    if (snapshot.paused_until) {
        support::append_json_u64(out, *snapshot.paused_until);
    } else {
        out.append("null");
    }
    member(out, "availability");
    support::append_json_string(out, snapshot.availability);
    member(out, "suppressed");
    support::append_json_bool(out, snapshot.suppressed);
    member(out, "testNotification");
    support::append_json_bool(out, snapshot.test_notification);
    member(out, "overflowed");
    support::append_json_bool(out, snapshot.overflowed);
    member(out, "navigationFailed");
    support::append_json_bool(out, snapshot.navigation_failed);
    member(out, "targets");
    out.push_back('[');
    for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        write_target(snapshot.targets[i], out);
    }
    out.push_back(']');
    member(out, "walkLeft");
    support::append_json_f64(out, snapshot.walk_left);
    member(out, "walkRight");
    support::append_json_f64(out, snapshot.walk_right);
    member(out, "layoutLeft");
    support::append_json_bool(out, snapshot.layout_left);
    member(out, "layoutTop");
    support::append_json_bool(out, snapshot.layout_top);
    out.push_back('}');
}

std::string snapshot_json(const OverlaySnapshot& snapshot) {
    std::string out;
    write_snapshot(snapshot, out);
    return out;
}

} // namespace merrowtalk::mox
