/*
 * Gives the update commands one shared set of failure strings, used both as returned errors and as
 * the error code in the snapshot.
 */
#pragma once

namespace merrowtalk::updates::codes {

// The update service's answers and snapshot error codes, as the page knows them.
inline constexpr const char* main_window_only = "mainWindowOnly";
// The download command answers this when it cannot take the busy claim, before it reads or changes
// anything.
inline constexpr const char* operation_busy = "operationBusy";
inline constexpr const char* settings_unavailable = "settingsUnavailable";
inline constexpr const char* updater_unavailable = "updaterUnavailable";
inline constexpr const char* check_failed = "checkFailed";
inline constexpr const char* invalid_manifest = "invalidManifest";
inline constexpr const char* install_not_confirmed = "installNotConfirmed";
inline constexpr const char* download_failed = "downloadFailed";
inline constexpr const char* verification_failed = "verificationFailed";
inline constexpr const char* install_failed = "installFailed";
// For an empty slot, whereas candidateExpired means that the slot or the snapshot holds another
// candidate than the one asked for.
inline constexpr const char* candidate_unavailable = "candidateUnavailable";
inline constexpr const char* candidate_expired = "candidateExpired";
inline constexpr const char* ticket_expired = "ticketExpired";
inline constexpr const char* install_blocked = "installBlocked";
inline constexpr const char* install_state_unknown = "installStateUnknown";
inline constexpr const char* install_guard_invalid = "installGuardInvalid";

} // namespace merrowtalk::updates::codes
