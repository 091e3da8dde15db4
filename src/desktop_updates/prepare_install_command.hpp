#pragma once

#include "desktop_updates/install_guard.hpp"
#include "desktop_updates/update_service.hpp"
#include "support/result.hpp"

#include <memory>
#include <string_view>

namespace merrowtalk::updates {

// How long an install ticket stays good, in milliseconds.
inline constexpr std::uint64_t install_ticket_lifetime_ms = 5000;

// The page's "desktop_update_prepare_install": when the page's guard
// says the moment is safe and `candidate_id` is still the downloaded and offered update, replaces
// the pending ticket with a new five-second one and answers it. A refusal changes nothing, so an
// earlier ticket stays good.
[[nodiscard]] Result<InstallTicket>
desktop_update_prepare_install(std::string_view candidate_id, const InstallGuard& guard,
                               const std::shared_ptr<DesktopUpdateService>& service);

} // namespace merrowtalk::updates
