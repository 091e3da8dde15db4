#pragma once

#include "desktop_updates/update_service.hpp"
#include "desktop_updates/update_snapshot.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace merrowtalk::updates {

// One check of the channel's manifest, shared by the page's command (manual) and the automatic
// check. Blocks its worker while the update host answers. Answers the snapshot or an error code.
[[nodiscard]] Result<DesktopUpdateSnapshot>
run_update_check(const std::shared_ptr<DesktopUpdateService>& service, bool manual);

// Records a check that ended as `phase` (upToDate or available) at `now` and saves the settings.
[[nodiscard]] Result<DesktopUpdateSnapshot>
record_check_success(DesktopUpdateService& service, std::uint64_t now, UpdatePhase phase);

// The page's "desktop_update_check". Runs on a worker.
[[nodiscard]] Result<DesktopUpdateSnapshot>
desktop_update_check(const std::shared_ptr<DesktopUpdateService>& service);

// True for notes with at least one character that is not Unicode white space.
bool has_visible_text(std::string_view utf8);

} // namespace merrowtalk::updates
