/*
 * Runs one update check from the busy claim to the final snapshot. run_update_check opens the
 * check under the state lock, saves the settings, asks the channel's updater and then sorts the
 * outcome into failed, up to date, refused or available. An offered record must get through
 * passes_acceptance before it becomes the candidate. Both good endings finish in
 * record_check_success, which stamps the times and saves again. Locks are held only for short
 * state changes, not while the host answers.
 */
#include "desktop_updates/update_check.hpp"

#include "context/app_context.hpp"
#include "desktop_updates/channel_updater.hpp"
#include "desktop_updates/error_codes.hpp"
#include "desktop_updates/trusted_installer_url.hpp"
#include "support/clock.hpp"
#include "support/semver.hpp"
#include "support/uuid.hpp"

namespace merrowtalk::updates {
namespace {

constexpr std::uint64_t one_day = 86400;
constexpr std::chrono::seconds download_timeout{300};

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// In these phases a download is running or its result is in use, and a check would overwrite the
// phase and zero the byte counters.
bool phase_blocks_check(UpdatePhase phase) {
    return phase == UpdatePhase::downloading || phase == UpdatePhase::ready ||
           phase == UpdatePhase::installing;
}

// The record must pass each test in turn: its URL has to match its own version and the configured
// host, then the channel rule, then it must be newer than the running version. When the
// application is already gone there is no configured host to compare with, so the record is
// refused.
bool passes_acceptance(DesktopUpdateService& service, const plugins::updater::UpdateRecord& record,
                       std::string_view channel) {
    const auto app = service.app();
    if (!app || !is_trusted_installer_url(record.download_url, record.version,
                                          app->context().config.update_host)) {
        return false;
    }
    // Stable takes no pre-release, so 1.3.0-beta.1 is refused here, as is a version that does not
    // parse. Other channels skip this test.
    if (channel == "stable") {
        auto version = support::SemVer::parse(record.version);
        if (!version || !version->pre_release.empty()) {
            return false;
        }
    }
    return is_newer_version(update_snapshot(service).current_version, record.version);
}

} // namespace

// Decodes UTF-8 one character at a time and stops at the first that is not white space. Empty text
// answers false; malformed bytes count as visible, so odd notes are kept rather than dropped.
bool has_visible_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length of the sequence; a stray continuation byte
        // such as 0x80 gives 0.
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        if (length == 0 || i + length > text.size()) {
            return true; // not UTF-8: not white space either
        }
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for lengths 2, 3
        // and 4. For E3 80 80 the lead gives 3, and two shifts by six make 0x3000, which is white
        // space.
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return true;
            }
            c = (c << 6) | (next & 0x3F);
        }
        if (!is_white_space(c)) {
            return true;
        }
        i += length;
    }
    return false;
}

// The new state is emitted before the file is written, so when saving fails the page has already
// seen the result and memory keeps it, though the caller gets an error.
Result<DesktopUpdateSnapshot> record_check_success(DesktopUpdateService& service, std::uint64_t now,
                                                   UpdatePhase phase) {
    auto text = support::format_rfc3339(static_cast<std::int64_t>(now));
    // The numeric time and its text form change under one lock, so no reader sees them disagree.
    // The copy lets the emit happen after the lock is released.
    DesktopUpdateSnapshot copy = service.with_state([&](ServiceState& state) {
        state.last_successful_check_at = now;
        state.next_automatic_check_at = saturating_add(now, one_day);
        state.snapshot.last_successful_check_at = text;
        state.snapshot.state = phase;
        state.snapshot.revision = saturating_increment(state.snapshot.revision);
        return state.snapshot;
    });
    emit_snapshot(service, copy);
    if (!persist_disk_state(service)) {
        return make_error(codes::settings_unavailable);
    }
    return update_snapshot(service);
}

Result<DesktopUpdateSnapshot> run_update_check(const std::shared_ptr<DesktopUpdateService>& service,
                                               bool manual) {
    // Held until this function returns, so a second check or a download cannot start in between.
    auto claim = BusyClaim::take(service->busy());
    if (!claim) {
        return make_error(codes::operation_busy);
    }

    // Carries the decision out of the state lock: either the snapshot to answer unchanged, or the
    // channel to check.
    struct Opening {
        std::optional<DesktopUpdateSnapshot> unchanged;
        std::string channel;
    };
    // The phase test and the move to checking share one lock, so no other state change can slip in
    // between them.
    Opening opening = service->with_state([&](ServiceState& state) {
        if (phase_blocks_check(state.snapshot.state)) {
            return Opening{state.snapshot, {}};
        }
        // Opening a check withdraws any issued install ticket; a check turned away by its phase
        // leaves the ticket alone.
        state.pending_ticket.reset();
        if (state.deferred) {
            // A manual check lifts the deferral at once, an automatic one only when its time has
            // come. With until at 1000, an automatic check at 999 keeps it and one at 1000 lifts
            // it.
            if (manual || state.deferred->until <= service->now_seconds()) {
                state.deferred.reset();
                state.snapshot.deferred_version.reset();
                state.snapshot.deferred_until.reset();
            }
        } else if (manual) {
            state.snapshot.deferred_version.reset();
            state.snapshot.deferred_until.reset();
        }
        // Set before the network is touched and saved below, so a check that breaks off midway
        // still pushes the next automatic one a day ahead.
        state.next_automatic_check_at = saturating_add(service->now_seconds(), one_day);
        // Opening a check leaves the revision as it is.
        state.snapshot.state = UpdatePhase::checking;
        state.snapshot.error_code.reset();
        state.snapshot.received_bytes = 0;
        state.snapshot.total_bytes.reset();
        return Opening{std::nullopt, state.snapshot.channel};
    });
    if (opening.unchanged) {
        return std::move(*opening.unchanged);
    }

    emit_update_snapshot(*service);
    if (!persist_disk_state(*service)) {
        return make_error(codes::settings_unavailable);
    }

    auto stop = service->stop_token();
    // Only a starting value, replaced by the answer of check; the block below ends the updater's
    // life before the outcome is handled.
    Result<std::optional<plugins::updater::UpdateRecord>> outcome = make_error("not checked");
    {
        auto updater = build_channel_updater(*service, opening.channel);
        if (!updater) {
            emit_update_state(*service, set_updater_unavailable());
            return make_error(codes::updater_unavailable);
        }
        outcome = updater->check(stop);
    }
    // Tested before the outcome, so a check cut short by shutdown is not recorded as a failed one.
    if (stop.stop_requested()) {
        // Shutting down: the check is abandoned as it stands.
        return make_error(codes::check_failed);
    }
    std::uint64_t now = service->now_seconds();

    if (!outcome) {
        emit_update_state(*service, set_check_failed(now));
        (void)persist_disk_state(*service);
        return make_error(codes::check_failed);
    }

    if (!outcome->has_value()) {
        // No update is on offer, so the candidate of an earlier check must go along with the ids
        // that set_up_to_date clears from the snapshot.
        service->with_candidate(
            [](std::optional<UpdateCandidate>& candidate) { candidate.reset(); });
        emit_update_state(*service, set_up_to_date());
        return record_check_success(*service, now, UpdatePhase::up_to_date);
    }

    plugins::updater::UpdateRecord record = std::move(**outcome);
    if (!passes_acceptance(*service, record, opening.channel)) {
        emit_update_state(*service, set_invalid_manifest());
        return make_error(codes::invalid_manifest);
    }

    auto deferred_version = service->with_state([](ServiceState& state) {
        return state.deferred ? std::optional<std::string>(state.deferred->version) : std::nullopt;
    });
    // A deferral holds for one version only. If 1.3.0 was deferred and 1.4.0 is offered, it is
    // lifted; if 1.3.0 comes again, it stays.
    if (deferred_version && *deferred_version != record.version) {
        emit_update_state(*service, clear_deferral());
    }
    record.timeout = download_timeout;
    std::string candidate_id = support::uuid_v4();
    std::optional<std::string> notes;
    if (record.notes && has_visible_text(*record.notes)) {
        notes = record.notes;
    }
    // Copied now because the record is moved into the candidate below.
    std::string version = record.version;
    // Stored before the snapshot announces its id, so a page that acts on the event finds the
    // candidate in place.
    service->with_candidate([&](std::optional<UpdateCandidate>& candidate) {
        candidate = UpdateCandidate{candidate_id, std::move(record)};
    });
    emit_update_state(*service, set_available(candidate_id, version, notes));
    return record_check_success(*service, now, UpdatePhase::available);
}

Result<DesktopUpdateSnapshot>
desktop_update_check(const std::shared_ptr<DesktopUpdateService>& service) {
    return run_update_check(service, true);
}

} // namespace merrowtalk::updates
