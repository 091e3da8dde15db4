/*
 * Brings the update service to life at program start from the settings that the last run stored.
 * create_update_service prepares the folder, clears leftovers, loads the file, and passes the
 * result through initial_state, which uses confirm_install to judge whether the last install took
 * effect. The order matters: the state is written back before the service is registered and the
 * automatic check starts, so a folder that cannot be written stops the set-up with nothing
 * running.
 */
#include "desktop_updates/create_update_service.hpp"

#include "context/app_context.hpp"
#include "desktop_updates/auto_check.hpp"
#include "desktop_updates/error_codes.hpp"
#include "plugins/updater/install.hpp"
#include "support/atomic_file.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"
#include "support/semver.hpp"
#include "support/stored_file.hpp"

#include <memory>
#include <system_error>
#include <vector>

namespace merrowtalk::updates {
namespace {

using plugins::updater::installer_folder_prefix;

constexpr const char* state_file_name = "desktop-update-state.json";
// The file holds a few hundred bytes; anything this large is not ours.
constexpr std::size_t max_state_file_bytes = 1024 * 1024;

// Each install leaves its installer in a private folder beside the settings, where the installer
// ran from; once the program starts again they are of no use.
void remove_old_installers(const std::filesystem::path& folder) {
    std::error_code ec;
    // Collected first and deleted afterwards, because it is unspecified whether a directory
    // iterator notices changes made while it runs.
    std::vector<std::filesystem::path> old;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        // A separate error code, so an entry whose type cannot be read is skipped without ending
        // the scan.
        std::error_code kind;
        // is_directory follows symbolic links, so links are excluded explicitly and a link with
        // the right prefix stays.
        if (it->path().filename().string().starts_with(installer_folder_prefix) &&
            it->is_directory(kind) && !it->is_symlink(kind)) {
            old.push_back(it->path());
        }
    }
    // A failed removal is ignored; the folder is found again at the next start.
    for (const auto& path : old) {
        std::filesystem::remove_all(path, ec);
    }
}

std::optional<std::string> rfc3339_of(const std::optional<std::uint64_t>& seconds) {
    if (!seconds) {
        return std::nullopt;
    }
    return support::format_rfc3339(static_cast<std::int64_t>(*seconds));
}

} // namespace

// For example, "1.4.0" gives stable, while "1.4.0-beta.1" and "dev" give preview.
std::string choose_channel(std::string_view running_version) {
    auto version = support::SemVer::parse(running_version);
    return version && version->pre_release.empty() ? "stable" : "preview";
}

InstallConfirmation confirm_install(std::string_view running_version,
                                    const std::optional<std::string>& expected_install_version) {
    // No install was pending, so the defaults apply: idle, with neither outcome nor error.
    if (!expected_install_version) {
        return {};
    }
    auto running = support::SemVer::parse(running_version);
    auto expected = support::SemVer::parse(*expected_install_version);
    // A version above the expected one also confirms. If 1.3.0 was expected, running 1.3.0 or
    // 1.4.0 is confirmed and 1.2.9 is not. A text that does not parse on either side counts as
    // unconfirmed.
    if (running && expected && support::compare_precedence(*running, *expected) >= 0) {
        return {UpdatePhase::idle, "confirmed", std::nullopt};
    }
    return {UpdatePhase::error, "unconfirmed", codes::install_not_confirmed};
}

// Times are kept twice: as seconds in the state, for comparing, and as RFC 3339 text in the
// snapshot. The expected install version is only used up here for the confirmation and is not
// copied into the state.
ServiceState initial_state(const DiskState& loaded, std::string_view running_version) {
    ServiceState state;
    state.auto_check = loaded.auto_check;
    state.deferred = loaded.deferred;
    state.last_successful_check_at = loaded.last_successful_check_at;
    state.next_automatic_check_at = loaded.next_automatic_check_at;

    auto confirmation = confirm_install(running_version, loaded.expected_install_version);
    auto& s = state.snapshot;
    s.current_version = std::string(running_version);
    s.channel = choose_channel(running_version);
    s.state = confirmation.phase;
    s.last_successful_check_at = rfc3339_of(loaded.last_successful_check_at);
    s.auto_check = loaded.auto_check;
    if (loaded.deferred) {
        s.deferred_version = loaded.deferred->version;
        s.deferred_until = rfc3339_of(loaded.deferred->until);
    }
    s.install_outcome = confirmation.install_outcome;
    s.error_code = confirmation.error_code;
    return state;
}

Result<std::shared_ptr<DesktopUpdateService>>
create_update_service(const shell::AppHandle& app, std::shared_ptr<std::atomic<bool>> quitting,
                      UpdateServiceOptions options) {
    const std::string& running_version = app.context().config.version;

    auto folder = app.app_data_dir();
    if (!folder) {
        return make_error(codes::settings_unavailable);
    }
    std::error_code ec;
    std::filesystem::create_directories(*folder, ec);
    // Checked as well as the error code, so that what stands at this path is known to be a folder
    // before files are put in it.
    if (ec || !std::filesystem::is_directory(*folder, ec)) {
        return make_error(codes::settings_unavailable);
    }
    auto state_path = *folder / state_file_name;
    remove_old_installers(*folder);

    support::remove_stale_temporaries(state_path);
    // A damaged file is moved aside and the defaults replace it; an unreadable one is left as it
    // is, and this run goes on with the defaults without writing over it.
    DiskState loaded =
        support::load_stored_file(state_path, max_state_file_bytes, support::LogTopic::updates,
                                  "the update settings", &parse_disk_state)
            .value_or(DiskState{});

    auto service = std::make_shared<DesktopUpdateService>(app, state_path, std::move(quitting),
                                                          initial_state(loaded, running_version),
                                                          std::move(options));
    // The order of the two tests matters: when the unreadable file is to be kept,
    // persist_disk_state is not called at all. Otherwise a failed write ends the set-up.
    if (!support::keeps_unreadable(state_path) && !persist_disk_state(*service)) {
        return make_error(codes::settings_unavailable);
    }
    (void)app.manage(service);
    // Last, since the loop works on the finished service. It holds the service weakly, so the
    // caller and the application remain its owners.
    run_auto_check_loop(service);
    return service;
}

} // namespace merrowtalk::updates
