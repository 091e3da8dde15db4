#include "desktop_updates/install_command.hpp"

#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/trusted_installer_url.hpp"

namespace merrowtalk::updates {
namespace {

void put_back(DesktopUpdateService& service, DownloadedUpdate downloaded) {
    service.with_downloaded(
        [&](std::optional<DownloadedUpdate>& slot) { slot = std::move(downloaded); });
}

} // namespace

Status desktop_update_install(std::string_view ticket_id,
                              const std::shared_ptr<DesktopUpdateService>& service) {
    // The ticket is spent whatever follows.
    auto ticket = service->with_state(
        [](ServiceState& state) { return std::exchange(state.pending_ticket, std::nullopt); });
    if (!ticket || ticket->ticket_id != ticket_id || service->now_millis() > ticket->expires_at) {
        return make_error(codes::ticket_expired);
    }

    auto downloaded = service->with_downloaded(
        [](std::optional<DownloadedUpdate>& slot) { return std::exchange(slot, std::nullopt); });
    if (!downloaded) {
        return make_error(codes::candidate_unavailable);
    }
    if (downloaded->candidate_id != ticket->candidate_id) {
        put_back(*service, std::move(*downloaded));
        return make_error(codes::candidate_expired);
    }

    service->with_state([&](ServiceState& state) {
        state.expected_install_version = downloaded->version;
        state.snapshot.state = UpdatePhase::installing;
        state.snapshot.error_code.reset();
        state.snapshot.revision = saturating_increment(state.snapshot.revision);
    });
    if (!persist_disk_state(*service)) {
        put_back(*service, std::move(*downloaded));
        emit_update_state(*service, set_install_settings_unavailable());
        return make_error(codes::settings_unavailable);
    }
    emit_update_snapshot(*service);

    plugins::updater::InstallOptions options;
    options.folder = service->state_path().parent_path();
    options.file_name = installer_file_name(downloaded->version);
    options.end_process = service->options().end_process;
    if (!plugins::updater::install_update(downloaded->update, downloaded->bytes, options)) {
        put_back(*service, std::move(*downloaded));
        emit_update_state(*service, set_install_failed());
        (void)persist_disk_state(*service);
        return make_error(codes::install_failed);
    }
    // Only a stand-in for the end of the process comes back here.
    return {};
}

} // namespace merrowtalk::updates
