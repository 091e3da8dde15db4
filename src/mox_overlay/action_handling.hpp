#pragma once

#include "mox_overlay/action.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <string_view>

namespace merrowtalk::shell {
class AppHandle;
}

namespace merrowtalk::mox {

// How long the mascot's own pause lasts.
inline constexpr std::uint64_t action_pause_ms = 1'800'000;

inline constexpr std::string_view hide_event = "mox://hide";
inline constexpr std::string_view pause_event = "mox://pause";
inline constexpr std::string_view show_event = "mox://show";
inline constexpr std::string_view navigate_event = "mox://navigate";
inline constexpr std::string_view reset_event = "mox://reset";

// Carries out one user action on the mascot for the session `epoch` ("stale session" for any
// other, with nothing changed): changes the model, tells the chat page what to do through the
// five action events (to "main" only), brings the main or the overlay window into place and
// requests a sync. Main thread, with the Engine unlocked.
[[nodiscard]] Status handle_action(const shell::AppHandle& app, std::string_view epoch,
                                   Action action);

} // namespace merrowtalk::mox
