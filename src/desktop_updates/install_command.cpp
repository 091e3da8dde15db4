#include "desktop_updates/install_command.hpp"

#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/install_location.hpp"
#include "desktop_updates/installer_log.hpp"
#include "desktop_updates/trusted_installer_url.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace merrowtalk::updates {
namespace {

constexpr std::string_view default_folder = "the installer's default folder (~/.local)";

void put_back(DesktopUpdateService& service, DownloadedUpdate downloaded) {
    service.with_downloaded(
        [&](std::optional<DownloadedUpdate>& slot) { slot = std::move(downloaded); });
}

std::string log_heading(const DesktopUpdateService& service, std::string_view running,
                        std::string_view version,
                        const std::optional<std::filesystem::path>& prefix) {
    const auto now = support::format_rfc3339(static_cast<std::int64_t>(service.now_seconds()));
    return fmt::format("--- {}: installing {} over {} into {}", now.value_or("?"), version, running,
                       prefix ? printable_path(*prefix) : std::string(default_folder));
}

// The installer's line without the name that it begins with ("<product> installer: "), and
// with nothing in it that would begin another line.
std::string installer_reason(std::string_view line) {
    constexpr std::string_view named = " installer: ";
    if (const auto at = line.find(named);
        at != std::string_view::npos && line.find(':') == at + named.find(':')) {
        line.remove_prefix(at + named.size());
    }
    std::string reason(line);
    std::replace_if(
        reason.begin(), reason.end(),
        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }, '?');
    return reason;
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

    const auto refuse = [&](const std::string& why) {
        support::log_line(support::LogTopic::updates, why);
        log.add_line(why);
        return failed();
    };
    plugins::updater::InstallOptions options;
    options.arguments = {"--update"};
    if (prefix) {
        // Someone else's copy, one installed for all users say, is updated by whoever installed
        // it: found out here, the program runs on instead of ending for an installer that fails.
        if (Status writable = check_prefix_writable(*prefix); !writable) {
            return refuse(fmt::format("cannot update the copy in {}: this user cannot write to {} "
                                      "({}); whoever installed it updates it",
                                      printable_path(*prefix),
                                      printable_path(*prefix / "lib/merrowtalk"),
                                      writable.error()));
        }
        options.arguments.insert(options.arguments.end(), {"--prefix", prefix->string()});
    }
    // The installer's own rules, a folder that its menu entry cannot name among them, are asked
    // before anything ends.
    options.check_arguments = options.arguments;
    options.check_arguments.insert(options.check_arguments.begin(), "--check");
    options.folder = data_folder;
    options.file_name = installer_file_name(downloaded->version);
    options.output = log.fd();
    options.end_process = service->options().end_process;
    auto installed =
        plugins::updater::install_update(downloaded->update, downloaded->bytes, options);
    if (!installed) {
        if (installed.error().kind == plugins::updater::InstallFailure::Kind::refused) {
            const std::string reason = installer_reason(installed.error().reason);
            return refuse(prefix ? fmt::format("cannot update the copy in {}: {}",
                                               printable_path(*prefix), reason)
                                 : fmt::format("cannot install the update into {}: {}",
                                               default_folder, reason));
        }
        log.add_line("the installer could not be written or started");
        return failed();
    }
    // Only a stand-in for the end of the process comes back here.
    return {};
}

} // namespace merrowtalk::updates
