#include "desktop_updates/install_command.hpp"

#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/install_location.hpp"
#include "desktop_updates/installer_log.hpp"
#include "desktop_updates/trusted_installer_url.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

#include <fmt/format.h>

namespace merrowtalk::updates {
namespace {

void put_back(DesktopUpdateService& service, DownloadedUpdate downloaded) {
    service.with_downloaded(
        [&](std::optional<DownloadedUpdate>& slot) { slot = std::move(downloaded); });
}

std::string log_heading(const DesktopUpdateService& service, std::string_view running,
                        std::string_view version,
                        const std::optional<std::filesystem::path>& prefix) {
    const auto now = support::format_rfc3339(static_cast<std::int64_t>(service.now_seconds()));
    return fmt::format("--- {}: installing {} over {} into {}", now.value_or("?"), version, running,
                       prefix ? prefix->string() : "the installer's default folder (~/.local)");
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

    const auto failed = [&] {
        put_back(*service, std::move(*downloaded));
        emit_update_state(*service, set_install_failed());
        (void)persist_disk_state(*service);
        return make_error(codes::install_failed);
    };

    // The update replaces the copy that runs, in its own prefix; a program that does not run
    // from an installed layout installs for the user, where the installer puts it by default.
    const std::filesystem::path data_folder = service->state_path().parent_path();
    const std::filesystem::path executable = service->options().executable.empty()
                                                 ? running_executable()
                                                 : service->options().executable;
    const auto prefix = installed_prefix(executable);
    const std::string running = update_snapshot(*service).current_version;
    InstallerLog log(data_folder, log_heading(*service, running, downloaded->version, prefix));

    plugins::updater::InstallOptions options;
    options.arguments = {"--update"};
    if (prefix) {
        // Someone else's copy, one installed for all users say, is updated by whoever installed
        // it: found out here, the program runs on instead of ending for an installer that fails.
        if (Status writable = check_prefix_writable(*prefix); !writable) {
            const std::string why = fmt::format(
                "cannot update the copy in {}: this user cannot write to {} ({}); "
                "whoever installed it updates it",
                prefix->string(), (*prefix / "lib/merrowtalk").string(), writable.error());
            support::log_line(support::LogTopic::updates, why);
            log.add_line(why);
            return failed();
        }
        options.arguments.insert(options.arguments.end(), {"--prefix", prefix->string()});
    }
    options.folder = data_folder;
    options.file_name = installer_file_name(downloaded->version);
    options.output = log.fd();
    options.end_process = service->options().end_process;
    if (!plugins::updater::install_update(downloaded->update, downloaded->bytes, options)) {
        log.add_line("the installer could not be written or started");
        return failed();
    }
    // Only a stand-in for the end of the process comes back here.
    return {};
}

} // namespace merrowtalk::updates
