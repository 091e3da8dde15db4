#pragma once

#include "desktop_updates/install_guard.hpp"
#include "desktop_updates/update_service.hpp"
#include "desktop_updates/update_snapshot.hpp"
#include "mox_overlay/action.hpp"
#include "mox_overlay/records.hpp"
#include "mox_overlay/region.hpp"
#include "mox_overlay/snapshot.hpp"
#include "shell/app.hpp"
#include "support/result.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::app {

// The program's own commands. Names are matched byte for byte.
inline constexpr std::array<std::string_view, 23> command_names{
    "mox_begin_session",
    "mox_clear_session",
    "mox_snapshot",
    "mox_sync_preferences",
    "mox_publish_message",
    "mox_reconcile",
    "mox_action",
    "mox_navigation_result",
    "mox_pause",
    "mox_hit_regions",
    "mox_overlay_ready",
    "mox_overlay_error",
    "mox_retry_overlay",
    "mox_start_drag",
    "mox_finish_drag",
    "mox_reset_position",
    "mox_test_notification",
    "desktop_update_snapshot",
    "desktop_update_check",
    "desktop_update_download",
    "desktop_update_set_preferences",
    "desktop_update_prepare_install",
    "desktop_update_install",
};

// The bodies the dispatcher hands decoded arguments to, one per command, each given the calling
// window first. The program's are `program_bodies()`; tests put recorders in their place.
struct CommandBodies {
    using Window = shell::Window;
    using App = shell::AppHandle;
    using Text = std::string_view;
    using Service = std::shared_ptr<updates::DesktopUpdateService>;
    using UpdateAnswer = Result<updates::DesktopUpdateSnapshot>;

    std::function<Result<std::string>(const Window&, const App&)> mox_begin_session;
    std::function<Status(const Window&, const App&, Text epoch)> mox_clear_session;
    std::function<Result<mox::OverlaySnapshot>(const Window&, const App&)> mox_snapshot;
    std::function<Status(const Window&, const App&, Text epoch, mox::Preferences)>
        mox_sync_preferences;
    std::function<Status(const Window&, const App&, Text epoch, mox::Message)> mox_publish_message;
    std::function<Status(const Window&, const App&, Text epoch, std::vector<mox::Target> remove,
                         std::vector<mox::Message> updates)>
        mox_reconcile;
    std::function<Status(const Window&, const App&, Text epoch, mox::Action)> mox_action;
    std::function<Status(const Window&, const App&, Text epoch, Text request_id, Text result)>
        mox_navigation_result;
    std::function<Status(const Window&, const App&, Text epoch, std::optional<std::uint64_t> until)>
        mox_pause;
    std::function<Status(const Window&, const App&, Text epoch, std::vector<mox::Region>,
                         std::optional<double> walk_offset)>
        mox_hit_regions;
    std::function<Status(const Window&, const App&, Text epoch, std::uint64_t revision)>
        mox_overlay_ready;
    std::function<Status(const Window&, const App&)> mox_overlay_error;
    std::function<Status(const Window&, const App&)> mox_retry_overlay;
    std::function<Status(const Window&, const App&, Text epoch)> mox_start_drag;
    std::function<Status(const Window&, const App&, Text epoch)> mox_finish_drag;
    std::function<Status(const Window&, const App&)> mox_reset_position;
    std::function<Status(const Window&, const App&)> mox_test_notification;

    // The update bodies read only the window's label.
    std::function<UpdateAnswer(Text window_label, const Service&)> desktop_update_snapshot;
    std::function<UpdateAnswer(Text window_label, const Service&)> desktop_update_check;
    std::function<UpdateAnswer(Text window_label, Text candidate_id, const Service&)>
        desktop_update_download;
    std::function<UpdateAnswer(Text window_label, bool auto_check,
                               std::optional<std::string> defer_version, const Service&)>
        desktop_update_set_preferences;
    std::function<Result<updates::InstallTicket>(Text window_label, Text candidate_id,
                                                 updates::InstallGuard, const Service&)>
        desktop_update_prepare_install;
    std::function<Status(Text window_label, Text ticket_id, const Service&)> desktop_update_install;
};

// The program's bodies. Those not built yet answer "<command> is not available yet" once their
// arguments decoded (the update ones after their "mainWindowOnly" test).
const CommandBodies& program_bodies();

// Hands an own command to its body. Answers false, leaving `invoke` untouched, when the name is
// none of the 23. A handled call is answered exactly once: at once, or for desktop_update_check
// and desktop_update_download from a task on the application's worker pool. Called on the main
// thread.
bool dispatch_command(const shell::AppHandle& app, shell::Invoke& invoke,
                      const CommandBodies& bodies = program_bodies());

// The shell's handler for own commands; rejects a name it does not know.
void invoke_handler(const shell::AppHandle& app, shell::Invoke invoke);

// The same with other bodies (tests, benchmarks).
shell::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandBodies> bodies);

} // namespace merrowtalk::app
