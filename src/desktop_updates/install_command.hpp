#pragma once

#include "desktop_updates/update_service.hpp"
#include "support/result.hpp"

#include <memory>
#include <string_view>

namespace merrowtalk::updates {

// The page's "desktop_update_install", once the dispatcher has let the window through: spends the
// pending ticket, records the version about to be installed, tells the page, then writes and
// starts the downloaded installer (after the before-exit hook) and ends the process. So it
// answers only when it cannot install: "ticketExpired", "candidateUnavailable",
// "candidateExpired", "settingsUnavailable" or "installFailed", each leaving the download in its
// slot for another ticket. Runs on the main thread.
[[nodiscard]] Status desktop_update_install(std::string_view ticket_id,
                                            const std::shared_ptr<DesktopUpdateService>& service);

} // namespace merrowtalk::updates
