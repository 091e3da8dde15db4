#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::updates {

enum class UpdatePhase : std::uint8_t {
    disabled = 0,
    idle = 1,
    checking = 2,
    up_to_date = 3,
    available = 4,
    downloading = 5,
    ready = 6,
    installing = 7,
    error = 8,
};

// The name the page knows: "disabled", "idle", "checking", "upToDate", …
std::string_view phase_name(UpdatePhase phase);

// What the page sees of the update service.
struct DesktopUpdateSnapshot {
    std::uint64_t revision = 0;
    std::string current_version;
    std::string channel;
    UpdatePhase state = UpdatePhase::idle;
    std::optional<std::string> candidate_id;
    std::optional<std::string> candidate_version;
    std::optional<std::string> notes;
    std::uint64_t received_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> last_successful_check_at;
    bool auto_check = true;
    std::optional<std::string> deferred_version;
    std::optional<std::string> deferred_until;
    std::optional<std::string> install_outcome;
    std::optional<std::string> error_code;

    bool operator==(const DesktopUpdateSnapshot&) const = default;
};

// All fifteen keys in their fixed order; absent values as null.
nlohmann::ordered_json to_json(const DesktopUpdateSnapshot& snapshot);

// The compact JSON text of the event payload and the commands' answers.
std::string snapshot_json_text(const DesktopUpdateSnapshot& snapshot);

} // namespace merrowtalk::updates
