#pragma once

#include "desktop_updates/disk_state.hpp"
#include "desktop_updates/update_snapshot.hpp"
#include "plugins/updater/install.hpp"
#include "plugins/updater/installer_bytes.hpp"
#include "plugins/updater/updater.hpp"
#include "shell/app.hpp"
#include "support/log.hpp"
#include "support/result.hpp"
#include "support/saturating.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace merrowtalk::updates {

// The install ticket the service last issued and that is not yet spent.
struct PendingTicket {
    std::string ticket_id;
    std::string candidate_id;
    std::uint64_t expires_at = 0; // milliseconds since 1970
};

// The candidate the last check accepted.
struct UpdateCandidate {
    std::string candidate_id;
    plugins::updater::UpdateRecord update;
};

// A candidate whose installer arrived whole and verified.
struct DownloadedUpdate {
    plugins::updater::UpdateRecord update;
    std::string candidate_id;
    std::string version;
    plugins::updater::InstallerBytes bytes;
};

// Everything under the state lock.
struct ServiceState {
    DesktopUpdateSnapshot snapshot;
    std::optional<std::uint64_t> last_successful_check_at; // Unix seconds
    std::optional<std::uint64_t> next_automatic_check_at;  // Unix seconds
    std::optional<DeferredVersion> deferred;
    std::optional<std::string> expected_install_version;
    bool auto_check = true;
    std::optional<PendingTicket> pending_ticket;
};

// How the service reaches the network and tells time. The program leaves all of it at the
// defaults; tests point the transport at a local host and drive the clock.
struct UpdateServiceOptions {
    net::TransportSettings transport;
    std::chrono::seconds manifest_timeout{20};
    // Unix seconds; the wall clock when unset.
    std::function<std::uint64_t()> clock;
    // Milliseconds since 1970 for install tickets; the wall clock when unset.
    std::function<std::uint64_t()> millis_clock;
    // The automatic check's pause between two looks at the state.
    std::chrono::milliseconds auto_check_poll{1000};
    // Shuts the mascot overlay down; run by the updater's before-exit hook after `quitting` is set.
    std::function<void(const shell::AppHandle&)> shutdown_overlay;
    // The longest installer the download takes; the whole of it is held in memory.
    std::uint64_t max_installer_bytes = 512ULL * 1024 * 1024;
    // Ends the process once the installer runs; unset, it ends at once with code 0.
    plugins::updater::ProcessEnd end_process;
    // The program's own file, which says where it is installed; the running one when empty.
    std::filesystem::path executable;
};

// The update service's shared record. Locks: `state`, `candidate`, `downloaded`, each taken alone;
// only preparing an install takes the state lock inside the downloaded lock. A holder that fails
// while it holds a lock ends the process.
class DesktopUpdateService {
public:
    DesktopUpdateService(const shell::AppHandle& app, std::filesystem::path state_path,
                         std::shared_ptr<std::atomic<bool>> quitting, ServiceState initial,
                         UpdateServiceOptions options);
    DesktopUpdateService(const DesktopUpdateService&) = delete;
    DesktopUpdateService& operator=(const DesktopUpdateService&) = delete;

    // The application, while it exists: the service lives in its state, so it holds it weakly.
    std::optional<shell::AppHandle> app() const { return app_.lock(); }
    const std::filesystem::path& state_path() const { return state_path_; }
    const std::shared_ptr<std::atomic<bool>>& quitting() const { return quitting_; }
    const UpdateServiceOptions& options() const { return options_; }

    // Unix seconds from the service's clock; 0 before 1970.
    std::uint64_t now_seconds() const;
    // Milliseconds since 1970 from the service's clock; 0 before 1970.
    std::uint64_t now_millis() const;

    // Runs `f` on the state under the state lock and answers its result.
    template <class F>
    auto with_state(F&& f) {
        return locked(state_mutex_, "state", [&] { return f(state_); });
    }
    template <class F>
    auto with_candidate(F&& f) {
        return locked(candidate_mutex_, "candidate", [&] { return f(candidate_); });
    }
    template <class F>
    auto with_downloaded(F&& f) {
        return locked(downloaded_mutex_, "downloaded", [&] { return f(downloaded_); });
    }

    // Taken by a check or a download with one compare-exchange; see BusyClaim.
    std::atomic<bool>& busy() { return busy_; }

    // Ends any check in flight and the automatic check; for shutting down.
    void close() { stop_.request_stop(); }
    std::stop_token stop_token() const { return stop_.get_token(); }

    // Orders settings writes so the newest copy is always the one renamed last.
    std::mutex& persist_mutex() { return persist_mutex_; }

private:
    template <class F>
    static auto locked(std::mutex& mutex, const char* name, F&& f) {
        std::lock_guard lock(mutex);
        try {
            return f();
        } catch (...) {
            // The guarded data may be half changed; nothing may take this lock again.
            support::log_line(support::LogTopic::updates, "a holder of the {} lock failed", name);
            std::abort();
        }
    }

    shell::WeakAppHandle app_;
    std::filesystem::path state_path_;
    std::shared_ptr<std::atomic<bool>> quitting_;
    UpdateServiceOptions options_;

    std::mutex state_mutex_;
    ServiceState state_;
    std::mutex candidate_mutex_;
    std::optional<UpdateCandidate> candidate_;
    std::mutex downloaded_mutex_;
    std::optional<DownloadedUpdate> downloaded_;
    std::atomic<bool> busy_{false};
    std::mutex persist_mutex_;
    std::stop_source stop_;
};

// The claim of a check or a download on `busy`; released on every way out.
class BusyClaim {
public:
    [[nodiscard]] static std::optional<BusyClaim> take(std::atomic<bool>& flag);
    BusyClaim(BusyClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    BusyClaim& operator=(BusyClaim&&) = delete;
    BusyClaim(const BusyClaim&) = delete;
    BusyClaim& operator=(const BusyClaim&) = delete;
    ~BusyClaim();

private:
    explicit BusyClaim(std::atomic<bool>& flag) : flag_(&flag) {}
    std::atomic<bool>* flag_;
};

// One change of the service state, applied under the state lock.
using StateChange = std::function<void(ServiceState&)>;

StateChange add_download_progress(std::uint64_t chunk_length, std::optional<std::uint64_t> total);
StateChange set_updater_unavailable();
StateChange set_invalid_manifest();
StateChange clear_deferral();
StateChange set_available(std::string candidate_id, std::string version,
                          std::optional<std::string> notes);
StateChange set_up_to_date();
StateChange set_check_failed(std::uint64_t now);
StateChange set_downloading();
StateChange set_ready(std::string version);
StateChange set_error(std::string code);
StateChange set_install_settings_unavailable();
StateChange set_install_failed();

using support::saturating_add;
using support::saturating_increment;

// Applies `change` and raises the revision under the state lock, then emits the snapshot.
void emit_update_state(DesktopUpdateService& service, const StateChange& change);

// A copy of the snapshot, taken under the state lock.
[[nodiscard]] DesktopUpdateSnapshot update_snapshot(DesktopUpdateService& service);

// Emits `snapshot` to "main" as "desktop-update-state"; a failure is dropped.
void emit_snapshot(const DesktopUpdateService& service, const DesktopUpdateSnapshot& snapshot);

// Emits the current snapshot.
void emit_update_snapshot(DesktopUpdateService& service);

// Writes the five persisted values to the settings file; "settingsUnavailable" on failure. Must
// be called without the state lock.
[[nodiscard]] Status persist_disk_state(DesktopUpdateService& service);

// The persisted part of the state.
DiskState disk_state_of(const ServiceState& state);

} // namespace merrowtalk::updates
