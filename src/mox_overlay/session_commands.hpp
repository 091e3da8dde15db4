#pragma once

#include "mox_overlay/records.hpp"
#include "mox_overlay/snapshot.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::shell {
class AppHandle;
class Window;
} // namespace merrowtalk::shell

// The chat page's session commands. Each checks the calling window first; a stale or empty epoch
// is no error: the call answers success and changes nothing.
namespace merrowtalk::mox {

// Starts a new session (replacing any) and answers its epoch, a random version 4 UUID.
[[nodiscard]] Result<std::string> mox_begin_session(const shell::Window& window,
                                                    const shell::AppHandle& app);

[[nodiscard]] Status mox_clear_session(const shell::Window& window, const shell::AppHandle& app,
                                       std::string_view epoch);

[[nodiscard]] Result<OverlaySnapshot> mox_snapshot(const shell::Window& window,
                                                   const shell::AppHandle& app);

// `until` in ms since 1970: a future time pauses, none or a past time resumes.
[[nodiscard]] Status mox_pause(const shell::Window& window, const shell::AppHandle& app,
                               std::string_view epoch, std::optional<std::uint64_t> until);

// The empty epoch is accepted while no session exists; nothing is stored then.
[[nodiscard]] Status mox_sync_preferences(const shell::Window& window, const shell::AppHandle& app,
                                          std::string_view epoch, Preferences preferences);

// "announcements unavailable" while announce is off, suppressed or a pause is stored.
[[nodiscard]] Status mox_test_notification(const shell::Window& window,
                                           const shell::AppHandle& app);

[[nodiscard]] Status mox_navigation_result(const shell::Window& window, const shell::AppHandle& app,
                                           std::string_view epoch, std::string_view request_id,
                                           std::string_view result);

} // namespace merrowtalk::mox
