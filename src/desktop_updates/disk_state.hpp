#pragma once

#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::updates {

// A candidate version the user put off, until a Unix time in seconds.
struct DeferredVersion {
    std::string version;
    std::uint64_t until = 0;

    bool operator==(const DeferredVersion&) const = default;
};

// The content of "desktop-update-state.json".
struct DiskState {
    bool auto_check = true;
    std::optional<DeferredVersion> deferred;
    std::optional<std::uint64_t> last_successful_check_at;
    std::optional<std::uint64_t> next_automatic_check_at;
    std::optional<std::string> expected_install_version;

    bool operator==(const DiskState&) const = default;
};

// Reads the file's bytes: an object with the five members in any order ("autoCheck" required,
// others skipped), or an array of the five values in order. Anything else is an error.
[[nodiscard]] Result<DiskState> parse_disk_state(std::string_view bytes);

// The file's text: two-space indentation, all five members in order, no final line break.
[[nodiscard]] Result<std::string> disk_state_text(const DiskState& state);

} // namespace merrowtalk::updates
