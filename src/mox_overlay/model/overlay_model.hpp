#pragma once

#include "mox_overlay/model/message_key.hpp"
#include "mox_overlay/model/room_queue.hpp"
#include "mox_overlay/records.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::mox {

inline constexpr std::size_t max_rooms = 100;
inline constexpr std::size_t max_messages = 4096;
inline constexpr std::size_t max_seen_keys = 4096;
inline constexpr std::uint64_t navigation_timeout_ms = 5000;

// The navigation request that waits for the chat page's answer.
struct PendingNavigation {
    std::string epoch;
    std::string request_id;
    std::optional<Target> target;
    std::uint64_t expires_at = 0;
    bool dismiss_on_open = false;
};

// What begin_navigation hands back to the action that asked for it.
struct NavigationRecord {
    std::string epoch;
    std::string request_id;
    std::optional<Target> target;
};

// The overlay's state of record, held inside the Engine and touched only under its mutex. The
// operations work on memory alone: the caller passes the time, emits, and requests the sync.
struct OverlayModel {
    std::string epoch; // empty: no session
    std::uint64_t revision = 0;
    std::uint64_t reset_sequence = 0;
    Preferences preferences;
    bool main_hidden_to_tray = false;
    std::optional<std::uint64_t> paused_until;
    std::string availability = "ready";
    bool suppressed = false;
    bool test_notification = false;
    bool overflowed = false;
    bool navigation_failed = false;
    double walk_left = 0.0;
    double walk_right = 0.0;
    bool layout_left = false;
    bool layout_top = false;
    RoomQueue room_queue;
    std::optional<Target> pinned;
    std::optional<PendingNavigation> pending_navigation;
    SeenKeys seen_keys;
    std::deque<MessageKey> seen_order;
    bool hidden_by_user = false;
    bool shown_by_user = false;

    // Not empty and equal byte for byte to the session epoch.
    [[nodiscard]] bool epoch_matches(std::string_view given) const;

    // Ends a pause that is due and times out a navigation past its deadline.
    bool expire(std::uint64_t now);
    void reset_session(std::string new_epoch);
    void set_paused(std::optional<std::uint64_t> until, std::uint64_t now);
    void set_suppressed(bool value);
    void restore_overlay();

    // Replaces the first retained message with the same key; never adds one. Answers whether the
    // stored message changed. The caller raises the revision.
    bool upsert_message(Message message);
    // The same for a batch, in order, without a scan of the queue per message.
    bool upsert_messages(std::vector<Message> messages);
    // Removes every message equal to the target. The caller raises the revision.
    bool remove_target(const Target& target);
    // The same as removing each target in turn, in one pass over the queue.
    bool remove_targets(std::span<const Target> targets);

    [[nodiscard]] bool contains_target(const Target& target) const;
    [[nodiscard]] std::size_t retained_count() const;
    [[nodiscard]] const Message* oldest_message() const;

    void set_pinned(std::optional<Target> target);
    void dismiss_target(const Target& target);
    [[nodiscard]] Result<NavigationRecord> begin_navigation(std::string request_id,
                                                            std::optional<Target> target,
                                                            bool dismiss_on_open,
                                                            std::uint64_t now);
    void record_navigation_result(std::string_view given_epoch, std::string_view request_id,
                                  std::string_view result, std::uint64_t now);

    // Only the newest messages of the room (greatest sequence) and the pinned one keep a body.
    void apply_older_body_rule(QueuedRoom& room) const;
    void remove_all_bodies();

private:
    template <class Matches>
    bool remove_messages_if(Matches matches);
    void after_removal();
};

// The model as create_engine builds it: no session, availability "ready", everything empty.
[[nodiscard]] OverlayModel new_overlay_model();

} // namespace merrowtalk::mox
