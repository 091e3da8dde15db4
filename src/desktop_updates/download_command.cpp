/*
 * Takes the current candidate through download and verification, then moves it from the candidate
 * slot to the downloaded slot. The command works on its own copy of the candidate, so a failed
 * download leaves the service's slot as it was. Progress and outcome are announced through
 * emit_update_state: downloading first, then a change per chunk, then ready or an error code.
 */
#include "desktop_updates/download_command.hpp"

#include "desktop_updates/error_codes.hpp"

namespace merrowtalk::updates {

// A cause of another type leaves `verify` null, and a VerifyFailure that is_verification_failure
// turns down counts as a failed download too.
const char* download_error_code(const plugins::updater::DownloadError& error) {
    const auto* verify = std::get_if<plugins::updater::VerifyFailure>(&error.cause);
    return verify && plugins::updater::is_verification_failure(*verify) ? codes::verification_failed
                                                                        : codes::download_failed;
}

Result<DesktopUpdateSnapshot>
desktop_update_download(std::string_view candidate_id,
                        const std::shared_ptr<DesktopUpdateService>& service) {
    // Released on every way out, after the last change was emitted.
    auto claim = BusyClaim::take(service->busy());
    if (!claim) {
        return make_error(codes::operation_busy);
    }
    auto candidate =
        service->with_candidate([](std::optional<UpdateCandidate>& slot) { return slot; });
    if (!candidate) {
        return make_error(codes::candidate_unavailable);
    }
    // Slot and snapshot are read in separate steps, so each has to name the requested candidate.
    if (candidate->candidate_id != candidate_id ||
        update_snapshot(*service).candidate_id != candidate_id) {
        return make_error(codes::candidate_expired);
    }

    emit_update_state(*service, set_downloading());

    plugins::updater::DownloadCallbacks callbacks;
    callbacks.on_chunk = [service](std::uint64_t length, std::optional<std::uint64_t> total) {
        emit_update_state(*service, add_download_progress(length, total));
    };
    auto stop = service->stop_token();
    auto bytes = plugins::updater::download_and_verify(
        candidate->update, callbacks, {service->options().max_installer_bytes, stop});
    // Lets go of the service pointer that the chunk callback captured.
    callbacks = {};

    if (!bytes) {
        // Asked before the error is mapped, so a stop leaves the snapshot without an error state.
        if (stop.stop_requested()) {
            // Shutting down: the download is abandoned as it stands.
            return make_error(codes::download_failed);
        }
        const char* code = download_error_code(bytes.error());
        emit_update_state(*service, set_error(code));
        return make_error(code);
    }

    // Copied first, because the update is moved away below while set_ready still needs its
    // version.
    std::string version = candidate->update.version;
    DownloadedUpdate downloaded{std::move(candidate->update), std::move(candidate->candidate_id),
                                version, std::move(*bytes)};
    service->with_downloaded(
        [&](std::optional<DownloadedUpdate>& slot) { slot = std::move(downloaded); });
    // Cleared after the download is stored, so between the two steps the update sits in both slots
    // rather than in neither.
    service->with_candidate([](std::optional<UpdateCandidate>& slot) { slot.reset(); });
    emit_update_state(*service, set_ready(version));
    return update_snapshot(*service);
}

} // namespace merrowtalk::updates
