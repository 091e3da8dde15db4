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

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::app {

// The bodies the dispatcher hands decoded arguments to, one per command, in the argument order of
// the command table. A body runs only once the table's window rule admitted the caller. The
// program's are `program_bodies()`; tests put recorders in their place.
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

    std::function<UpdateAnswer(const Service&)> desktop_update_snapshot;
    std::function<UpdateAnswer(const Service&)> desktop_update_check;
    std::function<UpdateAnswer(Text candidate_id, const Service&)> desktop_update_download;
    std::function<UpdateAnswer(bool auto_check, std::optional<std::string> defer_version,
                               const Service&)>
        desktop_update_set_preferences;
    std::function<Result<updates::InstallTicket>(Text candidate_id, updates::InstallGuard,
                                                 const Service&)>
        desktop_update_prepare_install;
    std::function<Status(Text ticket_id, const Service&)> desktop_update_install;
};

// The program's bodies. Those not built yet answer "<command> is not available yet".
const CommandBodies& program_bodies();

} // namespace merrowtalk::app
