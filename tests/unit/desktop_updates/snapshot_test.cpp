/*
 * Fixes the JSON text of a snapshot, the names and numbers of the phases, and the date format used
 * for the snapshot's times. Whole strings are compared, so a key that is added, renamed or moved
 * fails here. The text from snapshot_json_text is also held against what the JSON library makes of
 * to_json, which keeps the two ways of writing a snapshot in step.
 */
#include "desktop_updates/update_snapshot.hpp"
#include "support/clock.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::updates {
namespace {

// Empty optional fields are written as null and not left out, so the text has the same keys
// whatever the state.
TEST(UpdateSnapshot, WritesAllFifteenKeysInOrderWithNulls) {
    DesktopUpdateSnapshot snapshot;
    snapshot.current_version = "1.10.1-rc9.2";
    snapshot.channel = "preview";
    EXPECT_EQ(
        snapshot_json_text(snapshot),
        R"({"revision":0,"currentVersion":"1.10.1-rc9.2","channel":"preview","state":"idle",)"
        R"("candidateId":null,"candidateVersion":null,"notes":null,"receivedBytes":0,)"
        R"("totalBytes":null,"lastSuccessfulCheckAt":null,"autoCheck":true,)"
        R"("deferredVersion":null,"deferredUntil":null,"installOutcome":null,"errorCode":null})");
}

TEST(UpdateSnapshot, WritesFullValuesAndTheWholeUnsignedRange) {
    DesktopUpdateSnapshot snapshot;
    snapshot.revision = UINT64_MAX;
    snapshot.current_version = "1.0.0";
    snapshot.channel = "stable";
    snapshot.state = UpdatePhase::up_to_date;
    snapshot.candidate_id = "id";
    snapshot.candidate_version = "1.1.0";
    snapshot.notes = "Исправления \"важные\"\n";
    // The largest value, 18446744073709551615, must appear digit for digit. Passing through a
    // signed integer would turn it into -1, and a double would lose the last digits.
    snapshot.received_bytes = UINT64_MAX;
    snapshot.total_bytes = 18446744073709551615ULL;
    snapshot.last_successful_check_at = "2024-05-01T12:00:00Z";
    snapshot.auto_check = false;
    snapshot.deferred_version = "1.1.0";
    snapshot.deferred_until = "2024-05-02T12:00:00Z";
    snapshot.install_outcome = "confirmed";
    snapshot.error_code = "checkFailed";
    EXPECT_EQ(
        snapshot_json_text(snapshot),
        R"({"revision":18446744073709551615,"currentVersion":"1.0.0","channel":"stable","state":"upToDate",)"
        R"("candidateId":"id","candidateVersion":"1.1.0","notes":"Исправления \"важные\"\n",)"
        R"("receivedBytes":18446744073709551615,"totalBytes":18446744073709551615,)"
        R"("lastSuccessfulCheckAt":"2024-05-01T12:00:00Z","autoCheck":false,"deferredVersion":"1.1.0",)"
        R"("deferredUntil":"2024-05-02T12:00:00Z","installOutcome":"confirmed","errorCode":"checkFailed"})");
}

TEST(UpdateSnapshot, EscapesLikeTheJsonLibraryAndReplacesBrokenUtf8) {
    DesktopUpdateSnapshot snapshot;
    // The nul is appended as a character because a literal passed as a C string would end there.
    // The rest mixes control characters, a broken UTF-8 sequence and a sound four-byte one.
    snapshot.notes =
        std::string("tab\t nul") + '\0' + "\x01\x1f back\\slash /\x7f \xC3\x28 \xF0\x9F\x90\x9F";
    snapshot.error_code = "\xFF";
    // The arguments ask for compact output with non-ASCII text left as it is. The replace handler
    // puts U+FFFD in place of invalid bytes, where the library's default would throw.
    EXPECT_EQ(
        snapshot_json_text(snapshot),
        to_json(snapshot).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

TEST(UpdateSnapshot, NamesEveryPhase) {
    const std::pair<UpdatePhase, const char*> names[] = {
        {UpdatePhase::disabled, "disabled"},   {UpdatePhase::idle, "idle"},
        {UpdatePhase::checking, "checking"},   {UpdatePhase::up_to_date, "upToDate"},
        {UpdatePhase::available, "available"}, {UpdatePhase::downloading, "downloading"},
        {UpdatePhase::ready, "ready"},         {UpdatePhase::installing, "installing"},
        {UpdatePhase::error, "error"},
    };
    // The numbers must follow the table without gaps, from 0 for disabled to 8 for error.
    int value = 0;
    for (const auto& [phase, name] : names) {
        EXPECT_EQ(phase_name(phase), name);
        EXPECT_EQ(static_cast<int>(phase), value++) << name;
    }
}

TEST(Rfc3339, FormatsTheYearsZeroToNineThousandNineHundredNinetyNine) {
    // The rows sit on both sides of each limit: 253402300799 is the last second of the year 9999,
    // and one more gives no text. Times before 1970 need rounding down: -86401 is two days back
    // plus 86399 seconds, hence 23:59:59 on 30 December. UINT64_MAX cast to signed is -1 and
    // formats as such.
    const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-86400, "1969-12-31T00:00:00Z"},
        {-86401, "1969-12-30T23:59:59Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1714564800, "2024-05-01T12:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
        {253402300800, std::nullopt},
        {-62167219200, "0000-01-01T00:00:00Z"},
        {-62167219201, std::nullopt},
        {static_cast<std::int64_t>(UINT64_MAX), "1969-12-31T23:59:59Z"},
        {INT64_MIN, std::nullopt},
        {INT64_MAX, std::nullopt},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(support::format_rfc3339(seconds), text) << seconds;
    }
}

} // namespace
} // namespace merrowtalk::updates
