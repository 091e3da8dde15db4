/*
 * Decides which commands the main and the overlay window may call, by exact match against one
 * fixed list for each. A call passes only if the label is known and that window's own list holds
 * the command; an unknown label gets the same error as an unlisted command.
 */
#include "mox_overlay/command_frame.hpp"

#include "mox_overlay/labels.hpp"

#include <algorithm>
#include <array>

namespace merrowtalk::mox {

namespace {

// A new command is refused until it is listed here or below. mox_action and mox_snapshot stand in
// both lists, as both windows call them.
constexpr std::array<std::string_view, 12> main_commands{
    "mox_action",        "mox_begin_session",   "mox_clear_session",    "mox_navigation_result",
    "mox_pause",         "mox_publish_message", "mox_reconcile",        "mox_reset_position",
    "mox_retry_overlay", "mox_snapshot",        "mox_sync_preferences", "mox_test_notification",
};

constexpr std::array<std::string_view, 7> overlay_commands{
    "mox_action",        "mox_finish_drag", "mox_hit_regions", "mox_overlay_error",
    "mox_overlay_ready", "mox_snapshot",    "mox_start_drag",
};

// A template because the two lists differ in length.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& commands, std::string_view command) {
    return std::find(commands.begin(), commands.end(), command) != commands.end();
}

} // namespace

Status authorize_command(std::string_view window_label, std::string_view command) {
    if (window_label == main_window_label && listed(main_commands, command)) {
        return {};
    }
    if (window_label == overlay_window_label && listed(overlay_commands, command)) {
        return {};
    }
    return make_error("window is not authorized");
}

} // namespace merrowtalk::mox
