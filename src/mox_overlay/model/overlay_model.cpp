/*
 * Keeps the overlay's state: queued rooms with their messages, and the pin, pause, suppression and
 * pending navigation that decide what may be shown. Message texts are kept sparingly: they go on a
 * pause or suppression, and otherwise stay for a room's newest message and the pinned one. The
 * upsert and remove functions only report a change and leave the revision to their callers, while
 * the session, pin, pause, dismissal and navigation methods raise it themselves. Nothing here
 * locks or reads a clock; callers hold the Engine's lock and pass the time in.
 */
#include "mox_overlay/model/overlay_model.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace merrowtalk::mox {

namespace {

// Borrows the texts of a Target or Message, so a view must not outlive those strings or their
// being moved. The sequence is part of the identity here, unlike in MessageKey.
struct TargetView {
    std::string_view room_id;
    std::string_view event_id;
    std::uint64_t sequence = 0;

    bool operator==(const TargetView&) const = default;
};

TargetView view_of(const Target& target) {
    return {target.room_id, target.event_id, target.sequence};
}

TargetView view_of(const Message& message) {
    return {message.room_id, message.event_id, message.sequence};
}

struct TargetViewHash {
    std::size_t operator()(const TargetView& view) const {
        return keyed_hash(view.room_id, view.event_id, view.sequence);
    }
};

// Lets an update that brings nothing new pass as no change, so the revision stays where it is.
bool same_stored_fields(const Message& a, const Message& b) {
    return a.sequence == b.sequence && a.room_id == b.room_id && a.event_id == b.event_id &&
           a.room_name == b.room_name && a.sender_name == b.sender_name && a.body == b.body;
}

} // namespace

OverlayModel new_overlay_model() {
    return OverlayModel{};
}

// A model with an empty epoch matches nothing, because an empty argument is refused before the
// comparison.
bool OverlayModel::epoch_matches(std::string_view given) const {
    return !given.empty() && given == epoch;
}

// The two limits differ at the edge: at 1000 a pause until 1000 is over, but a navigation expiring
// at 1000 is still pending and fails at 1001.
bool OverlayModel::expire(std::uint64_t now) {
    bool changed = false;
    if (paused_until && *paused_until <= now) {
        paused_until.reset();
        ++revision;
        changed = true;
    }
    if (pending_navigation && pending_navigation->expires_at < now) {
        pending_navigation.reset();
        navigation_failed = true;
        ++revision;
        changed = true;
    }
    return changed;
}

// Suppression and availability carry over into the new session. The revision goes on rising
// instead of restarting, so the reset itself counts as a change.
void OverlayModel::reset_session(std::string new_epoch) {
    room_queue.clear();
    pinned.reset();
    pending_navigation.reset();
    overflowed = false;
    test_notification = false;
    hidden_by_user = false;
    shown_by_user = false;
    navigation_failed = false;
    seen_keys.clear();
    seen_order.clear();
    epoch = std::move(new_epoch);
    preferences = Preferences{};
    reset_sequence = 0;
    paused_until.reset();
    ++revision;
}

void OverlayModel::set_paused(std::optional<std::uint64_t> until, std::uint64_t now) {
    // A time not in the future means no pause: at 1000, a pause until 900 ends a running pause, or
    // returns below without a change when there is none.
    const bool pausing = until && *until > now;
    if (pausing ? paused_until == until : !paused_until) {
        return;
    }
    paused_until = pausing ? until : std::nullopt;
    remove_all_bodies();
    pinned.reset();
    test_notification = false;
    pending_navigation.reset();
    ++revision;
}

void OverlayModel::set_suppressed(bool value) {
    // The desktop poll repeats the same value again and again; returning here keeps the revision
    // still.
    if (value == suppressed) {
        return;
    }
    suppressed = value;
    // Lifting the suppression restores nothing: bodies dropped here come back only with a later
    // update from the page.
    if (value) {
        remove_all_bodies();
        pinned.reset();
        pending_navigation.reset();
        test_notification = false;
    }
    ++revision;
}

void OverlayModel::restore_overlay() {
    hidden_by_user = false;
    shown_by_user = true;
    availability = "ready";
    paused_until.reset();
    ++revision;
}

// Replaces the first stored message with the same room, event and sequence, and never adds one.
// The body is cut before the comparison, so an update that differs only in a body that may not be
// kept counts as no change.
bool OverlayModel::upsert_message(Message message) {
    const bool is_pinned = pinned && message_matches(message, *pinned);
    for (QueuedRoom& room : room_queue) {
        for (Message& stored : room.messages) {
            if (view_of(stored) != view_of(message)) {
                continue;
            }
            if (paused_until || suppressed || !preferences.full_text ||
                (!is_pinned && message.sequence != greatest_sequence(room))) {
                message.body.reset();
            }
            if (same_stored_fields(stored, message)) {
                return false;
            }
            stored = std::move(message);
            return true;
        }
    }
    return false;
}

bool OverlayModel::upsert_messages(std::vector<Message> messages) {
    if (messages.empty() || room_queue.empty()) {
        return false;
    }
    // A single update is found by a plain scan, without building the index below.
    if (messages.size() == 1) {
        return upsert_message(std::move(messages.front()));
    }
    // First stored message per key, and each room's greatest sequence. Replacing a message keeps
    // its key and sequence, so both stay valid for the whole batch.
    struct Location {
        std::size_t room = 0;
        std::size_t index = 0;
    };
    std::unordered_map<TargetView, Location, TargetViewHash> first_of;
    std::vector<std::uint64_t> greatest(room_queue.size(), 0);
    first_of.reserve(retained_count());
    for (std::size_t r = 0; r < room_queue.size(); ++r) {
        const QueuedRoom& room = room_queue[r];
        for (std::size_t i = 0; i < room.messages.size(); ++i) {
            // emplace keeps the earlier entry when a key occurs twice, so a batch updates the same
            // copy that upsert_message would find.
            first_of.emplace(view_of(room.messages[i]), Location{r, i});
            greatest[r] = std::max(greatest[r], room.messages[i].sequence);
        }
    }
    const bool bodies_allowed = !paused_until && !suppressed && preferences.full_text;
    bool changed = false;
    for (Message& message : messages) {
        const auto found = first_of.find(view_of(message));
        if (found == first_of.end()) {
            continue;
        }
        const Location at = found->second;
        Message& stored = room_queue[at.room].messages[at.index];
        const bool is_pinned = pinned && message_matches(message, *pinned);
        if (!bodies_allowed || (!is_pinned && message.sequence != greatest[at.room])) {
            message.body.reset();
        }
        if (same_stored_fields(stored, message)) {
            continue;
        }
        // The key texts are equal and stay in place: the index points into them.
        stored.room_name = std::move(message.room_name);
        stored.sender_name = std::move(message.sender_name);
        stored.body = std::move(message.body);
        changed = true;
    }
    return changed;
}

// The clean-up runs even when nothing matched. Callers must raise the revision themselves, as the
// result only says whether a message went.
template <class Matches>
bool OverlayModel::remove_messages_if(Matches matches) {
    bool removed = false;
    for (QueuedRoom& room : room_queue) {
        if (std::erase_if(room.messages, matches) > 0) {
            removed = true;
        }
    }
    after_removal();
    return removed;
}

void OverlayModel::after_removal() {
    // Pruning goes first: a queue holding only emptied rooms would otherwise not count as empty,
    // and the overflow mark would stay.
    prune_empty_rooms(room_queue);
    if (pinned && !contains_target(*pinned)) {
        pinned.reset();
    }
    if (room_queue.empty()) {
        overflowed = false;
    }
}

bool OverlayModel::remove_target(const Target& target) {
    return remove_messages_if(
        [&](const Message& message) { return message_matches(message, target); });
}

bool OverlayModel::remove_targets(std::span<const Target> targets) {
    if (targets.empty()) {
        return false;
    }
    if (targets.size() == 1) {
        return remove_target(targets.front());
    }
    std::unordered_set<TargetView, TargetViewHash> wanted;
    wanted.reserve(targets.size());
    for (const Target& target : targets) {
        // The views point into the caller's targets, which stay in place until the removal below
        // is done.
        wanted.insert(view_of(target));
    }
    return remove_messages_if(
        [&](const Message& message) { return wanted.contains(view_of(message)); });
}

bool OverlayModel::contains_target(const Target& target) const {
    return std::any_of(room_queue.begin(), room_queue.end(),
                       [&](const QueuedRoom& room) { return room_contains_target(room, target); });
}

std::size_t OverlayModel::retained_count() const {
    std::size_t count = 0;
    for (const QueuedRoom& room : room_queue) {
        count += room.messages.size();
    }
    return count;
}

const Message* OverlayModel::oldest_message() const {
    return smallest_sequence_message(room_queue);
}

void OverlayModel::set_pinned(std::optional<Target> target) {
    std::optional<Target> new_pin;
    // A target that is no longer retained clears the pin instead of setting it.
    if (target && contains_target(*target)) {
        new_pin = std::move(target);
    }
    if (new_pin == pinned) {
        return;
    }
    pinned = std::move(new_pin);
    // Runs after the pin has changed, so the message that lost it is judged anew: in a room with
    // 5, 7 and 9, unpinning 5 drops its body, while 9 keeps its own as the newest.
    for (QueuedRoom& room : room_queue) {
        apply_older_body_rule(room);
    }
    ++revision;
}

void OverlayModel::dismiss_target(const Target& target) {
    // The overlay page shows the test notification under this key, whatever its sequence.
    if (target.room_id.empty() && target.event_id == "mox-test") {
        if (test_notification) {
            test_notification = false;
            ++revision;
        }
        return;
    }
    // Without this test a late dismissal of a message already gone would still remove the older
    // ones in its room.
    if (!contains_target(target)) {
        return;
    }
    // The dismissed message and every older one of its room. Removing their keys one after
    // another would remove exactly these messages too, so one pass does it.
    remove_messages_if([&](const Message& message) {
        return message.sequence <= target.sequence && message.room_id == target.room_id;
    });
    navigation_failed = false;
    ++revision;
}

Result<NavigationRecord> OverlayModel::begin_navigation(std::string request_id,
                                                        std::optional<Target> target,
                                                        bool dismiss_on_open, std::uint64_t now) {
    // No target at all is accepted; one that is given must still be retained.
    if (suppressed || paused_until || epoch.empty() || !preferences.announce ||
        (target && !contains_target(*target))) {
        return make_error("target unavailable");
    }
    // Held at the greatest value instead of wrapping round: a wrapped sum would lie in the past,
    // and the next expire would fail the navigation at once.
    const std::uint64_t expires_at =
        now > std::numeric_limits<std::uint64_t>::max() - navigation_timeout_ms
            ? std::numeric_limits<std::uint64_t>::max()
            : now + navigation_timeout_ms;
    // Replaces any navigation still pending, whose late result is then ignored because its request
    // id no longer matches. The id and target are copied here since the returned record takes the
    // originals.
    pending_navigation = PendingNavigation{epoch, request_id, target, expires_at, dismiss_on_open};
    navigation_failed = false;
    ++revision;
    return NavigationRecord{epoch, std::move(request_id), std::move(target)};
}

void OverlayModel::record_navigation_result(std::string_view given_epoch,
                                            std::string_view request_id, std::string_view result,
                                            std::uint64_t now) {
    // A result that comes after the deadline finds the request already expired and marked as
    // failed, so it cannot turn into a success.
    expire(now);
    if (!epoch_matches(given_epoch)) {
        return;
    }
    if (!pending_navigation || pending_navigation->request_id != request_id) {
        return;
    }
    // Moved out before the reset, because the target is still needed for the dismissal below.
    PendingNavigation request = std::move(*pending_navigation);
    pending_navigation.reset();
    if (result == "opened" || result == "roomFallback") {
        if (request.dismiss_on_open && request.target) {
            dismiss_target(*request.target);
        }
    } else {
        navigation_failed = true;
    }
    ++revision;
}

// Compares by sequence, not by position: with 5, 7 and 9 queued and 5 pinned, only 7 loses its
// body. It only takes bodies away, so a message pinned later does not regain one here.
void OverlayModel::apply_older_body_rule(QueuedRoom& room) const {
    const std::uint64_t greatest = greatest_sequence(room);
    for (Message& message : room.messages) {
        if (message.body && message.sequence != greatest &&
            !(pinned && message_matches(message, *pinned))) {
            message.body.reset();
        }
    }
}

void OverlayModel::remove_all_bodies() {
    for (QueuedRoom& room : room_queue) {
        for (Message& message : room.messages) {
            message.body.reset();
        }
    }
}

} // namespace merrowtalk::mox
