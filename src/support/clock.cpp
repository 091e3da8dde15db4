/*
 * Reads the system clock as unsigned counts since 1970 and formats such counts as UTC text, with
 * no shared state.
 */
#include "support/clock.hpp"

#include <chrono>
#include <fmt/format.h>

namespace merrowtalk::support {

std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A negative count would turn into a huge number when cast to unsigned.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::optional<std::string> format_rfc3339(std::int64_t seconds) {
    using namespace std::chrono;
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
    constexpr std::int64_t first = -62167219200;
    constexpr std::int64_t last = 253402300799;
    // The limits keep the year at four digits without a sign, so the text has a fixed width.
    if (seconds < first || seconds > last) {
        return std::nullopt;
    }
    sys_seconds tp{std::chrono::seconds{seconds}};
    // Rounds down, not toward zero: -1 falls on 1969-12-31 and leaves a time of day of 23:59:59.
    auto day = floor<days>(tp);
    year_month_day ymd{day};
    hh_mm_ss hms{tp - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

} // namespace merrowtalk::support
