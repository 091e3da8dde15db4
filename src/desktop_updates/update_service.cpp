/*
 * Holds the operations on the shared update state. A StateChange built here is only a description;
 * emit_update_state applies it under the state lock, raises the revision and emits a copy after
 * the lock is released. None of this reaches the disk until persist_disk_state is called, so a
 * caller that changes a persisted value has to save it separately.
 */
#include "desktop_updates/update_service.hpp"

#include "context/window_labels.hpp"
#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/settings_file.hpp"
#include "support/clock.hpp"

namespace merrowtalk::updates {

// The application handle is downgraded to a weak one, because a strong one would keep alive the
// application that owns this service.
DesktopUpdateService::DesktopUpdateService(const shell::AppHandle& app,
                                           std::filesystem::path state_path,
                                           std::shared_ptr<std::atomic<bool>> quitting,
                                           ServiceState initial, UpdateServiceOptions options)
    : app_(app.downgrade()), state_path_(std::move(state_path)), quitting_(std::move(quitting)),
      options_(std::move(options)), state_(std::move(initial)) {}

std::uint64_t DesktopUpdateService::now_seconds() const {
    return options_.clock ? options_.clock() : support::unix_seconds();
}

std::uint64_t DesktopUpdateService::now_millis() const {
    return options_.millis_clock ? options_.millis_clock() : support::now_millis();
}

// The exchange succeeds only if the flag was false, so of several threads trying at once exactly
// one gets the claim and the others get nullopt without waiting.
std::optional<BusyClaim> BusyClaim::take(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) {
        return std::nullopt;
    }
    // The claim is moved into the optional, which nulls the temporary's pointer; otherwise the
    // temporary's destructor would release the flag straight away.
    return BusyClaim(flag);
}

// A moved-from claim holds null and must not clear a flag that its successor still owns.
BusyClaim::~BusyClaim() {
    if (flag_ != nullptr) {
        flag_->store(false);
    }
}

// Adds one chunk to the count, so 1000 received and a chunk of 500 give 1500. The total is
// replaced each time, and nullopt makes it unknown again.
StateChange add_download_progress(std::uint64_t chunk_length, std::optional<std::uint64_t> total) {
    return [=](ServiceState& state) {
        state.snapshot.received_bytes = saturating_add(state.snapshot.received_bytes, chunk_length);
        state.snapshot.total_bytes = total;
    };
}

StateChange set_updater_unavailable() {
    return [](ServiceState& state) {
        state.snapshot.state = UpdatePhase::error;
        state.snapshot.error_code = codes::updater_unavailable;
    };
}

StateChange set_invalid_manifest() {
    return [](ServiceState& state) {
        state.snapshot.state = UpdatePhase::error;
        state.snapshot.error_code = codes::invalid_manifest;
    };
}

// The deferral is held twice, in the state for the check's decisions and in the snapshot for the
// page, and both must go together.
StateChange clear_deferral() {
    return [](ServiceState& state) {
        state.deferred.reset();
        state.snapshot.deferred_version.reset();
        state.snapshot.deferred_until.reset();
    };
}

// The texts are captured by value because the change may run after the arguments are gone. Running
// it copies them, so it can be applied more than once.
StateChange set_available(std::string candidate_id, std::string version,
                          std::optional<std::string> notes) {
    return [candidate_id = std::move(candidate_id), version = std::move(version),
            notes = std::move(notes)](ServiceState& state) {
        state.snapshot.state = UpdatePhase::available;
        state.snapshot.candidate_id = candidate_id;
        state.snapshot.candidate_version = version;
        state.snapshot.notes = notes;
        state.snapshot.error_code.reset();
    };
}

// Clears only what the page sees of the candidate; the candidate slot has its own lock and is
// emptied by the caller.
StateChange set_up_to_date() {
    return [](ServiceState& state) {
        state.snapshot.state = UpdatePhase::up_to_date;
        state.snapshot.candidate_id.reset();
        state.snapshot.candidate_version.reset();
        state.snapshot.notes.reset();
        state.snapshot.error_code.reset();
    };
}

// A failure also waits a full day: with now at 1000 the next automatic check is due at 87400. The
// last successful check time is left as it was.
StateChange set_check_failed(std::uint64_t now) {
    return [now](ServiceState& state) {
        state.next_automatic_check_at = saturating_add(now, 86400);
        state.snapshot.state = UpdatePhase::error;
        state.snapshot.error_code = codes::check_failed;
    };
}

// The counters restart at zero because add_download_progress only ever adds to them.
StateChange set_downloading() {
    return [](ServiceState& state) {
        state.snapshot.state = UpdatePhase::downloading;
        state.snapshot.received_bytes = 0;
        state.snapshot.total_bytes.reset();
        state.snapshot.error_code.reset();
    };
}

// The candidate id stays as it is, since the download belongs to the same candidate.
StateChange set_ready(std::string version) {
    return [version = std::move(version)](ServiceState& state) {
        state.snapshot.state = UpdatePhase::ready;
        state.snapshot.candidate_version = version;
        state.snapshot.error_code.reset();
    };
}

StateChange set_error(std::string code) {
    return [code = std::move(code)](ServiceState& state) {
        state.snapshot.state = UpdatePhase::error;
        state.snapshot.error_code = code;
    };
}

// The phase goes back to ready rather than error, so the page still sees a finished download and
// new checks stay blocked. The expected version is dropped because no install is under way.
StateChange set_install_settings_unavailable() {
    return [](ServiceState& state) {
        state.expected_install_version.reset();
        state.snapshot.state = UpdatePhase::ready;
        state.snapshot.error_code = codes::settings_unavailable;
    };
}

StateChange set_install_failed() {
    return [](ServiceState& state) {
        state.expected_install_version.reset();
        state.snapshot.state = UpdatePhase::ready;
        state.snapshot.error_code = codes::install_failed;
    };
}

// The change, the raised revision and the copy share one lock, so each emitted copy matches its
// revision. Emits happen outside it, so two threads may deliver theirs in either order; the higher
// revision is the newer.
void emit_update_state(DesktopUpdateService& service, const StateChange& change) {
    DesktopUpdateSnapshot copy = service.with_state([&](ServiceState& state) {
        change(state);
        state.snapshot.revision = saturating_increment(state.snapshot.revision);
        return state.snapshot;
    });
    emit_snapshot(service, copy);
}

DesktopUpdateSnapshot update_snapshot(DesktopUpdateService& service) {
    return service.with_state([](ServiceState& state) { return state.snapshot; });
}

void emit_snapshot(const DesktopUpdateService& service, const DesktopUpdateSnapshot& snapshot) {
    try {
        // With the application gone there is no window to tell, and the emit is skipped.
        if (auto app = service.app()) {
            (void)app->emit_to_json(context::main_window_label, "desktop-update-state",
                                    snapshot_json_text(snapshot));
        }
    } catch (...) {
        // The change stays made; the next one emits again.
    }
}

void emit_update_snapshot(DesktopUpdateService& service) {
    emit_snapshot(service, update_snapshot(service));
}

// The pending ticket, the phase and the download progress are not copied, so they do not outlive
// the process.
DiskState disk_state_of(const ServiceState& state) {
    DiskState disk;
    disk.auto_check = state.auto_check;
    disk.deferred = state.deferred;
    disk.last_successful_check_at = state.last_successful_check_at;
    disk.next_automatic_check_at = state.next_automatic_check_at;
    disk.expected_install_version = state.expected_install_version;
    return disk;
}

Status persist_disk_state(DesktopUpdateService& service) {
    // Taking the copy inside the write order means the file always ends with the newest values.
    std::lock_guard order(service.persist_mutex());
    // The state lock is held only for the copy, so a slow disk delays other writers but not
    // readers of the state.
    DiskState disk = service.with_state([](ServiceState& state) { return disk_state_of(state); });
    auto text = disk_state_text(disk);
    if (!text) {
        return make_error(codes::settings_unavailable);
    }
    if (!write_settings_file(service.state_path(), *text)) {
        return make_error(codes::settings_unavailable);
    }
    return {};
}

} // namespace merrowtalk::updates
