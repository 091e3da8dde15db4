#pragma once

#include "mox_overlay/action.hpp"
#include "support/result.hpp"

#include <string_view>

namespace merrowtalk::shell {
class AppHandle;
class Window;
} // namespace merrowtalk::shell

namespace merrowtalk::mox {

// An action a page took on the mascot, for the epoch of the snapshot the page shows.
[[nodiscard]] Status mox_action(const shell::Window& window, const shell::AppHandle& app,
                                std::string_view epoch, Action action);

// The chat settings' reset of the mascot's place, for the current session.
[[nodiscard]] Status mox_reset_position(const shell::Window& window, const shell::AppHandle& app);

// The tray's mascot actions by name, for the current session: "show", "hide", "pause", "resume"
// and "reset"; any other name is an "unknown action".
[[nodiscard]] Status run_named_action(const shell::AppHandle& app, std::string_view name);

} // namespace merrowtalk::mox
