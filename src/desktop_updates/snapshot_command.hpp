#pragma once

#include "desktop_updates/update_service.hpp"
#include "support/result.hpp"

#include <memory>
#include <string_view>

namespace merrowtalk::updates {

// The page's "desktop_update_snapshot": the current snapshot.
[[nodiscard]] Result<DesktopUpdateSnapshot>
desktop_update_snapshot(const std::shared_ptr<DesktopUpdateService>& service);

} // namespace merrowtalk::updates
