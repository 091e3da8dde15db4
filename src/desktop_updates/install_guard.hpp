#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::updates {

enum class InstallGuardStatus : std::uint8_t { ready, blocked, unknown };

// "ready", "blocked", "unknown".
std::string_view install_guard_status_name(InstallGuardStatus status);

// The chat page's word on whether an install may interrupt it now. Only ever read.
struct InstallGuard {
    InstallGuardStatus status = InstallGuardStatus::ready;
    std::vector<std::string> codes; // the page's reasons; never interpreted here

    bool operator==(const InstallGuard&) const = default;
};

// Reads the value of the "guard" argument of desktop_update_prepare_install: an object {"status",
// "codes"?} (other keys skipped) or an array [status, codes?]. The status is a name or an object
// whose one key is a name and whose value is null. The failure text is the one the dispatcher wraps
// into its argument error.
[[nodiscard]] Result<InstallGuard> decode_install_guard_arg(const nlohmann::json& value);

// The one-time permission to install the downloaded update.
struct InstallTicket {
    std::string ticket_id;
    std::string candidate_version;
    std::uint64_t expires_at = 0; // milliseconds since 1970

    bool operator==(const InstallTicket&) const = default;
};

// {"ticketId", "candidateVersion", "expiresAt"} in that order.
nlohmann::ordered_json to_json(const InstallTicket& ticket);

} // namespace merrowtalk::updates
