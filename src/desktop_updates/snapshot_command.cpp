#include "desktop_updates/snapshot_command.hpp"

#include "desktop_updates/error_codes.hpp"

namespace merrowtalk::updates {

Result<DesktopUpdateSnapshot>
desktop_update_snapshot(std::string_view window_label,
                        const std::shared_ptr<DesktopUpdateService>& service) {
    if (window_label != "main") {
        return make_error(codes::main_window_only);
    }
    return update_snapshot(*service);
}

} // namespace merrowtalk::updates
