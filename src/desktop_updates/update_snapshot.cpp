#include "desktop_updates/update_snapshot.hpp"

namespace merrowtalk::updates {
namespace {

nlohmann::ordered_json optional_value(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

std::string_view phase_name(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::disabled:
        return "disabled";
    case UpdatePhase::idle:
        return "idle";
    case UpdatePhase::checking:
        return "checking";
    case UpdatePhase::up_to_date:
        return "upToDate";
    case UpdatePhase::available:
        return "available";
    case UpdatePhase::downloading:
        return "downloading";
    case UpdatePhase::ready:
        return "ready";
    case UpdatePhase::installing:
        return "installing";
    case UpdatePhase::error:
        return "error";
    }
    return "error";
}

nlohmann::ordered_json to_json(const DesktopUpdateSnapshot& s) {
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["revision"] = s.revision;
    json["currentVersion"] = s.current_version;
    json["channel"] = s.channel;
    json["state"] = std::string(phase_name(s.state));
    json["candidateId"] = optional_value(s.candidate_id);
    json["candidateVersion"] = optional_value(s.candidate_version);
    json["notes"] = optional_value(s.notes);
    json["receivedBytes"] = s.received_bytes;
    json["totalBytes"] =
        s.total_bytes ? nlohmann::ordered_json(*s.total_bytes) : nlohmann::ordered_json(nullptr);
    json["lastSuccessfulCheckAt"] = optional_value(s.last_successful_check_at);
    json["autoCheck"] = s.auto_check;
    json["deferredVersion"] = optional_value(s.deferred_version);
    json["deferredUntil"] = optional_value(s.deferred_until);
    json["installOutcome"] = optional_value(s.install_outcome);
    json["errorCode"] = optional_value(s.error_code);
    return json;
}

std::string snapshot_json_text(const DesktopUpdateSnapshot& snapshot) {
    // Texts from outside (release notes) were read as UTF-8 already; replacing keeps the writer
    // from failing on anything that slipped through.
    return to_json(snapshot).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace merrowtalk::updates
