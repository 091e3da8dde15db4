#pragma once

#include "desktop_updates/update_service.hpp"
#include "support/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace merrowtalk::updates {

// The page's "desktop_update_set_preferences": sets the automatic
// check, defers `defer_version` for a day when it is the offered candidate, emits the snapshot
// and writes the settings file. The new values stay in memory and are emitted even when the
// write fails ("settingsUnavailable").
[[nodiscard]] Result<DesktopUpdateSnapshot>
desktop_update_set_preferences(bool auto_check, std::optional<std::string> defer_version,
                               const std::shared_ptr<DesktopUpdateService>& service);

} // namespace merrowtalk::updates
