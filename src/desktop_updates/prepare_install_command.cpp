#include "desktop_updates/prepare_install_command.hpp"

#include "desktop_updates/error_codes.hpp"
#include "support/uuid.hpp"

#include <string>

namespace merrowtalk::updates {
namespace {

Status weigh_guard(const InstallGuard& guard) {
    switch (guard.status) {
    case InstallGuardStatus::blocked:
        return make_error(codes::install_blocked);
    case InstallGuardStatus::unknown:
        return make_error(codes::install_state_unknown);
    case InstallGuardStatus::ready:
        break;
    }
    // A page that calls itself ready while it still names reasons contradicts itself.
    if (!guard.codes.empty()) {
        return make_error(codes::install_guard_invalid);
    }
    return {};
}

} // namespace

Result<InstallTicket>
desktop_update_prepare_install(std::string_view candidate_id, const InstallGuard& guard,
                               const std::shared_ptr<DesktopUpdateService>& service) {
    if (Status safe = weigh_guard(guard); !safe) {
        return make_error(safe.error());
    }
    // The downloaded slot stays locked until the ticket is stored, so the ticket always names the
    // download it was issued for. The state lock is taken inside it, never the other way round.
    return service->with_downloaded(
        [&](std::optional<DownloadedUpdate>& downloaded) -> Result<InstallTicket> {
            if (!downloaded) {
                return make_error(codes::candidate_unavailable);
            }
            if (downloaded->candidate_id != candidate_id) {
                return make_error(codes::candidate_expired);
            }
            if (update_snapshot(*service).candidate_version != downloaded->version) {
                return make_error(codes::candidate_expired);
            }
            InstallTicket ticket{support::uuid_v4(), downloaded->version,
                                 saturating_add(service->now_millis(), install_ticket_lifetime_ms)};
            service->with_state([&](ServiceState& state) {
                state.pending_ticket =
                    PendingTicket{ticket.ticket_id, std::string(candidate_id), ticket.expires_at};
            });
            return ticket;
        });
}

} // namespace merrowtalk::updates
