/*
 * Runs the state changes directly on a ServiceState, with no service, events or disk involved. A
 * function such as set_error makes no change itself but returns a callable, which the tests then
 * apply to a state; emit_update_state takes the same callables. Most tests start from one filled
 * state and check both what a change sets and what it has to leave alone.
 */
#include "desktop_updates/update_service.hpp"

#include <gtest/gtest.h>

namespace merrowtalk::updates {
namespace {

// Candidate, counters, times and deferral are all filled, so a change that clears one of them by
// mistake is noticed.
ServiceState offered_state() {
    ServiceState state;
    state.snapshot.current_version = "1.10.1-rc9.2";
    state.snapshot.channel = "preview";
    state.snapshot.state = UpdatePhase::available;
    state.snapshot.candidate_id = "c-1";
    state.snapshot.candidate_version = "1.11.0";
    state.snapshot.notes = "Notes";
    state.snapshot.received_bytes = 10;
    state.snapshot.total_bytes = 20;
    state.snapshot.last_successful_check_at = "2024-05-01T12:00:00Z";
    state.last_successful_check_at = 1714564800;
    // The end of the deferral is 99 seconds after the epoch, which is the 00:01:39 in the
    // snapshot's text below. Both forms are set by hand and must agree.
    state.deferred = DeferredVersion{"1.11.0", 99};
    state.snapshot.deferred_version = "1.11.0";
    state.snapshot.deferred_until = "1970-01-01T00:01:39Z";
    state.expected_install_version = "1.11.0";
    return state;
}

// One row of the error table: the change to apply and the phase and code it must leave. The name
// serves the failure messages.
struct ChangeCase {
    const char* name;
    StateChange change;
    UpdatePhase phase;
    std::optional<std::string> error_code;
};

TEST(StateChanges, ErrorsKeepTheCandidateAndTheCounters) {
    const ChangeCase cases[] = {
        {"set_updater_unavailable", set_updater_unavailable(), UpdatePhase::error,
         "updaterUnavailable"},
        {"set_invalid_manifest", set_invalid_manifest(), UpdatePhase::error, "invalidManifest"},
        {"set_check_failed", set_check_failed(1000), UpdatePhase::error, "checkFailed"},
        {"set_error", set_error("verificationFailed"), UpdatePhase::error, "verificationFailed"},
    };
    for (const auto& c : cases) {
        // Each row gets a fresh state, so an earlier change can neither hide nor cause what is
        // checked here.
        ServiceState state = offered_state();
        c.change(state);
        EXPECT_EQ(state.snapshot.state, c.phase) << c.name;
        EXPECT_EQ(state.snapshot.error_code, c.error_code) << c.name;
        EXPECT_EQ(state.snapshot.candidate_id, "c-1") << c.name;
        EXPECT_EQ(state.snapshot.candidate_version, "1.11.0") << c.name;
        EXPECT_EQ(state.snapshot.notes, "Notes") << c.name;
        EXPECT_EQ(state.snapshot.received_bytes, 10u) << c.name;
        EXPECT_EQ(state.snapshot.total_bytes, 20u) << c.name;
        EXPECT_EQ(state.snapshot.last_successful_check_at, "2024-05-01T12:00:00Z") << c.name;
        EXPECT_EQ(state.last_successful_check_at, 1714564800u) << c.name;
    }
}

TEST(StateChanges, CheckFailureSchedulesTheNextCheckADayLater) {
    ServiceState state = offered_state();
    set_check_failed(1000)(state);
    // 1000 plus the 86400 seconds of a day.
    EXPECT_EQ(state.next_automatic_check_at, 87400u);
    // A plain sum would wrap round to 86394, a time long past. The result stays at the maximum
    // instead.
    set_check_failed(UINT64_MAX - 5)(state);
    EXPECT_EQ(state.next_automatic_check_at, UINT64_MAX);
}

TEST(StateChanges, OutcomesOfACheck) {
    ServiceState state = offered_state();
    // The old error code is planted so that a successful outcome has something to clear; the same
    // is done before set_up_to_date.
    state.snapshot.error_code = "checkFailed";
    set_available("c-2", "1.12.0", std::nullopt)(state);
    EXPECT_EQ(state.snapshot.state, UpdatePhase::available);
    EXPECT_EQ(state.snapshot.candidate_id, "c-2");
    EXPECT_EQ(state.snapshot.candidate_version, "1.12.0");
    // No notes with the new candidate means none at all: the "Notes" of the earlier one must not
    // carry over.
    EXPECT_EQ(state.snapshot.notes, std::nullopt);
    EXPECT_EQ(state.snapshot.error_code, std::nullopt);

    state.snapshot.error_code = "checkFailed";
    set_up_to_date()(state);
    EXPECT_EQ(state.snapshot.state, UpdatePhase::up_to_date);
    EXPECT_FALSE(state.snapshot.candidate_id || state.snapshot.candidate_version ||
                 state.snapshot.notes || state.snapshot.error_code);

    // A deferral is held twice, in the service's own field and in two fields of the snapshot. All
    // three must go together.
    clear_deferral()(state);
    EXPECT_FALSE(state.deferred || state.snapshot.deferred_version ||
                 state.snapshot.deferred_until);
}

TEST(StateChanges, DownloadChangesKeepTheCandidate) {
    ServiceState state = offered_state();
    state.snapshot.error_code = "downloadFailed";
    // A new download starts counting afresh: the 10 of 20 bytes from the filled state become 0
    // with no known total.
    set_downloading()(state);
    EXPECT_EQ(state.snapshot.state, UpdatePhase::downloading);
    EXPECT_EQ(state.snapshot.received_bytes, 0u);
    EXPECT_EQ(state.snapshot.total_bytes, std::nullopt);
    EXPECT_EQ(state.snapshot.error_code, std::nullopt);
    EXPECT_EQ(state.snapshot.candidate_id, "c-1");
    EXPECT_EQ(state.snapshot.candidate_version, "1.11.0");

    // The first argument is added to the bytes received, while the second replaces the total, even
    // with nothing. So 100 stays 100 after adding 0, but the total of 500 is gone. The last step
    // saturates and accepts a total of 7, smaller than the count.
    add_download_progress(100, 500)(state);
    add_download_progress(0, std::nullopt)(state);
    EXPECT_EQ(state.snapshot.received_bytes, 100u);
    EXPECT_EQ(state.snapshot.total_bytes, std::nullopt);
    add_download_progress(UINT64_MAX, 7)(state);
    EXPECT_EQ(state.snapshot.received_bytes, UINT64_MAX);
    EXPECT_EQ(state.snapshot.total_bytes, 7u);

    // The version is replaced by the one passed in, while the candidate keeps its id.
    set_ready("1.11.0+b2")(state);
    EXPECT_EQ(state.snapshot.state, UpdatePhase::ready);
    EXPECT_EQ(state.snapshot.candidate_version, "1.11.0+b2");
    EXPECT_EQ(state.snapshot.candidate_id, "c-1");
}

TEST(StateChanges, FailedInstallsReturnToReady) {
    // The two literals differ in length, but std::pair deduces const char* for both, which gives
    // the list the single element type it needs.
    for (auto [change, code] :
         {std::pair{set_install_settings_unavailable(), "settingsUnavailable"},
          std::pair{set_install_failed(), "installFailed"}}) {
        ServiceState state = offered_state();
        state.snapshot.state = UpdatePhase::installing;
        change(state);
        EXPECT_EQ(state.snapshot.state, UpdatePhase::ready);
        EXPECT_EQ(state.snapshot.error_code, code);
        // The filled state expected 1.11.0. If that stayed and were saved, the next start would
        // take the failed install for one to confirm.
        EXPECT_EQ(state.expected_install_version, std::nullopt);
    }
}

TEST(StateChanges, SaturatingArithmetic) {
    EXPECT_EQ(saturating_increment(0), 1u);
    EXPECT_EQ(saturating_increment(UINT64_MAX), UINT64_MAX);
    // The plain sum would be exactly 2 to the power of 64 and wrap to 0.
    EXPECT_EQ(saturating_add(UINT64_MAX - 1, 2), UINT64_MAX);
    EXPECT_EQ(saturating_add(40, 2), 42u);
}

} // namespace
} // namespace merrowtalk::updates
