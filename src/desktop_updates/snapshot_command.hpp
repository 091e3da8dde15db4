#pragma once

#include "desktop_updates/update_service.hpp"
#include "support/result.hpp"

#include <memory>
#include <string_view>

namespace merrowtalk::updates {

// The page's "desktop_update_snapshot": the current snapshot, for the window "main" only.
[[nodiscard]] Result<DesktopUpdateSnapshot>
desktop_update_snapshot(std::string_view window_label,
                        const std::shared_ptr<DesktopUpdateService>& service);

} // namespace merrowtalk::updates
