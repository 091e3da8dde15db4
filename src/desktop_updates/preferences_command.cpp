#include "desktop_updates/preferences_command.hpp"

#include "desktop_updates/error_codes.hpp"
#include "support/clock.hpp"

#include <cstdint>

namespace merrowtalk::updates {
namespace {

constexpr std::uint64_t first_check_delay = 30;
constexpr std::uint64_t deferral_length = 86400;

} // namespace

Result<DesktopUpdateSnapshot>
desktop_update_set_preferences(bool auto_check, std::optional<std::string> defer_version,
                               const std::shared_ptr<DesktopUpdateService>& service) {
    const std::uint64_t now = service->now_seconds();
    const std::uint64_t until = saturating_add(now, deferral_length);
    // The bits of an unsigned time are handed over unchanged, as everywhere in the service.
    const auto until_text = support::format_rfc3339(static_cast<std::int64_t>(until));

    DesktopUpdateSnapshot copy = service->with_state([&](ServiceState& state) {
        state.auto_check = auto_check;
        state.snapshot.auto_check = auto_check;
        // Switching off keeps the schedule: the automatic check skips its turns while off.
        if (auto_check && !state.next_automatic_check_at) {
            state.next_automatic_check_at = saturating_add(now, first_check_delay);
        }
        // Only the version on offer can be put off; anything else leaves the deferral alone.
        if (defer_version && state.snapshot.candidate_version == defer_version) {
            state.deferred = DeferredVersion{*defer_version, until};
            state.snapshot.deferred_version = std::move(defer_version);
            state.snapshot.deferred_until = until_text;
        }
        state.snapshot.revision = saturating_increment(state.snapshot.revision);
        return state.snapshot;
    });
    emit_snapshot(*service, copy);

    if (!persist_disk_state(*service)) {
        return make_error(codes::settings_unavailable);
    }
    return update_snapshot(*service);
}

} // namespace merrowtalk::updates
