#pragma once

#include "mox_overlay/model/overlay_model.hpp"
#include "mox_overlay/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::mox {

// The overlay state as both pages see it ("mox://state", the answer of mox_snapshot). Owns its
// copies, so it can be written after the Engine is unlocked.
struct OverlaySnapshot {
    std::string epoch;
    std::uint64_t revision = 0;
    std::uint64_t reset_sequence = 0;
    Preferences preferences;
    bool main_hidden_to_tray = false;
    bool desktop_active = false;
    std::optional<Message> message;
    std::uint64_t pending_rooms = 0;
    std::uint64_t current_room_messages = 0;
    std::optional<std::uint64_t> paused_until;
    std::string availability;
    bool suppressed = false;
    bool test_notification = false;
    bool overflowed = false;
    bool navigation_failed = false;
    std::vector<Target> targets;
    double walk_left = 0.0;
    double walk_right = 0.0;
    bool layout_left = false;
    bool layout_top = false;

    bool operator==(const OverlaySnapshot&) const = default;
};

// Derives the snapshot at `now` (ms since 1970) without changing the model: a pause whose end
// has come counts as over although the model keeps it until expire runs.
[[nodiscard]] OverlaySnapshot build_snapshot(const OverlayModel& model, std::uint64_t now);

// Appends the snapshot as one compact JSON object, members in the pages' order.
void write_snapshot(const OverlaySnapshot& snapshot, std::string& out);
[[nodiscard]] std::string snapshot_json(const OverlaySnapshot& snapshot);

} // namespace merrowtalk::mox
