#pragma once

#include "app/arguments.hpp"
#include "context/own_commands.hpp"
#include "desktop_updates/download_command.hpp"
#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/install_command.hpp"
#include "desktop_updates/preferences_command.hpp"
#include "desktop_updates/prepare_install_command.hpp"
#include "desktop_updates/snapshot_command.hpp"
#include "desktop_updates/update_check.hpp"
#include "mox_overlay/action_commands.hpp"
#include "mox_overlay/hit_regions.hpp"
#include "mox_overlay/labels.hpp"
#include "mox_overlay/message_commands.hpp"
#include "mox_overlay/session_commands.hpp"
#include "mox_overlay/status_commands.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <utility>

// The program's own commands, one row each: the name the page calls, the windows that may call
// it, where its body runs, the program's body, and its arguments in order. The dispatcher does the
// same for every row: decode the arguments, check the calling window, run the body, answer. The
// bodies' types and the access tables' own commands follow from the rows, so a new command is a
// row and its body.
namespace merrowtalk::app {

// Which windows may call a command, what every other window is told, and the permission that
// grants it in the access tables.
struct Callers {
    bool main = false;
    bool overlay = false;
    std::string_view refusal;
    context::OwnGroup grants = context::OwnGroup::mox_main;

    constexpr bool admit(std::string_view label) const {
        return (main && label == mox::main_window_label) ||
               (overlay && label == mox::overlay_window_label);
    }
};

namespace callers {
inline constexpr std::string_view overlay_refusal = "window is not authorized";
inline constexpr Callers chat{
    .main = true, .refusal = overlay_refusal, .grants = context::OwnGroup::mox_main};
inline constexpr Callers mascot{
    .overlay = true, .refusal = overlay_refusal, .grants = context::OwnGroup::mox_overlay_control};
inline constexpr Callers both{.main = true,
                              .overlay = true,
                              .refusal = overlay_refusal,
                              .grants = context::OwnGroup::mox_presentation};
inline constexpr Callers update_chat{.main = true,
                                     .refusal = ::merrowtalk::updates::codes::main_window_only,
                                     .grants = context::OwnGroup::desktop_updates};
} // namespace callers

// The long update commands run on the worker pool; everything else on the main thread.
enum class Runs : std::uint8_t { main_thread, worker };

// Arguments that come from the call rather than its JSON payload.
namespace arg {
struct WindowArg {};
struct AppArg {};
struct ServiceArg {};
inline constexpr WindowArg window{};
inline constexpr AppArg app{};
// The update service in the application's state.
inline constexpr ServiceArg service{};
} // namespace arg

// `Body` is the function type of the command's body; `body` the program's.
template <class Body, class... Args>
struct Row {
    std::string_view name;
    Callers callers;
    Runs runs;
    Body* body;
    std::tuple<Args...> args;
};

template <class Body, class... Args>
constexpr Row<Body, Args...> row(std::string_view name, Callers callers, Runs runs, Body* body,
                                 Args... args) {
    return {name, callers, runs, body, std::tuple<Args...>(args...)};
}

namespace detail {
using namespace param;
using arg::app;
using arg::service;
using arg::window;
constexpr Runs main_thread = Runs::main_thread;
constexpr Runs worker = Runs::worker;

inline constexpr auto command_table = std::tuple{
    // Within each grouping of callers the rows keep the order in which the access tables list
    // that grouping's commands.
    row("mox_begin_session", callers::chat, main_thread, &mox::mox_begin_session, window, app),
    row("mox_sync_preferences", callers::chat, main_thread, &mox::mox_sync_preferences, window, app,
        text("epoch"), preferences("preferences")),
    row("mox_publish_message", callers::chat, main_thread, &mox::mox_publish_message, window, app,
        text("epoch"), message("message")),
    row("mox_reconcile", callers::chat, main_thread, &mox::mox_reconcile, window, app,
        text("epoch"), target_list("removeTargets"), message_list("updates")),
    row("mox_pause", callers::chat, main_thread, &mox::mox_pause, window, app, text("epoch"),
        optional_u64("until")),
    row("mox_clear_session", callers::chat, main_thread, &mox::mox_clear_session, window, app,
        text("epoch")),
    row("mox_reset_position", callers::chat, main_thread, &mox::mox_reset_position, window, app),
    row("mox_test_notification", callers::chat, main_thread, &mox::mox_test_notification, window,
        app),
    row("mox_retry_overlay", callers::chat, main_thread, &mox::mox_retry_overlay, window, app),
    row("mox_navigation_result", callers::chat, main_thread, &mox::mox_navigation_result, window,
        app, text("epoch"), text("requestId"), text("result")),
    row("mox_overlay_ready", callers::mascot, main_thread, &mox::mox_overlay_ready, window, app,
        text("epoch"), u64("revision")),
    row("mox_hit_regions", callers::mascot, main_thread, &mox::mox_hit_regions, window, app,
        text("epoch"), region_list("regions"), optional_f64("walkOffset")),
    row("mox_start_drag", callers::mascot, main_thread, &mox::mox_start_drag, window, app,
        text("epoch")),
    row("mox_finish_drag", callers::mascot, main_thread, &mox::mox_finish_drag, window, app,
        text("epoch")),
    row("mox_overlay_error", callers::mascot, main_thread, &mox::mox_overlay_error, window, app),
    row("mox_snapshot", callers::both, main_thread, &mox::mox_snapshot, window, app),
    row("mox_action", callers::both, main_thread, &mox::mox_action, window, app, text("epoch"),
        action("action")),
    row("desktop_update_snapshot", callers::update_chat, main_thread,
        &updates::desktop_update_snapshot, service),
    row("desktop_update_check", callers::update_chat, worker, &updates::desktop_update_check,
        service),
    row("desktop_update_download", callers::update_chat, worker, &updates::desktop_update_download,
        text("candidateId"), service),
    row("desktop_update_set_preferences", callers::update_chat, main_thread,
        &updates::desktop_update_set_preferences, boolean("autoCheck"),
        optional_text("deferVersion"), service),
    row("desktop_update_prepare_install", callers::update_chat, main_thread,
        &updates::desktop_update_prepare_install, text("candidateId"), install_guard("guard"),
        service),
    row("desktop_update_install", callers::update_chat, main_thread,
        &updates::desktop_update_install, text("ticketId"), service),
};
} // namespace detail

using detail::command_table;

inline constexpr std::size_t command_count = std::tuple_size_v<decltype(command_table)>;

// The rows' names in table order. Names are matched byte for byte.
inline constexpr std::array<std::string_view, command_count> command_names =
    []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, command_count>{std::get<I>(command_table).name...};
}
(std::make_index_sequence<command_count>{});

// The rows as the access tables grant them, handed down when the context is built.
inline constexpr std::array<context::OwnCommand, command_count> own_commands =
    []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<context::OwnCommand, command_count>{context::OwnCommand{
        std::get<I>(command_table).name, std::get<I>(command_table).callers.grants}...};
}
(std::make_index_sequence<command_count>{});

} // namespace merrowtalk::app
