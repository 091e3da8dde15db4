/*
 * Answers the page with a locked copy of the snapshot, and starts no check.
 */
#include "desktop_updates/snapshot_command.hpp"

#include "desktop_updates/error_codes.hpp"

namespace merrowtalk::updates {

Result<DesktopUpdateSnapshot>
desktop_update_snapshot(const std::shared_ptr<DesktopUpdateService>& service) {
    return update_snapshot(*service);
}

} // namespace merrowtalk::updates
