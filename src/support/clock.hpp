#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace merrowtalk::support {

// Wall-clock milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
std::uint64_t now_millis();

// Wall-clock whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
std::uint64_t unix_seconds();

// "YYYY-MM-DDTHH:MM:SSZ" for a count of seconds since 1970 (negative: before 1970); nothing
// outside the years 0000 to 9999. An unsigned count is handed over with the same bits.
std::optional<std::string> format_rfc3339(std::int64_t seconds);

} // namespace merrowtalk::support
