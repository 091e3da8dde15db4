/*
 * Turns a snapshot into JSON in two ways, as a json object through to_json and as finished text
 * through snapshot_json_text. Both give the same keys in the same order, and an unset optional
 * becomes null instead of being left out. A field added to one has to be added to the other.
 */
#include "desktop_updates/update_snapshot.hpp"

#include "support/json_writer.hpp"

namespace merrowtalk::updates {
namespace {

// Keeps the key present with null, so a reader can tell an unset value from an empty string.
nlohmann::ordered_json optional_value(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

// These names are what the page receives, so changing one changes the page's contract.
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
    // Reached only by a value outside the enumeration, which is reported as an error.
    return "error";
}

// The ordered json type keeps keys in the order they are assigned here; the plain one would sort
// them.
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

std::string snapshot_json_text(const DesktopUpdateSnapshot& s) {
    // Written by hand: a download sends one snapshot per chunk received. Texts that are not UTF-8
    // (release notes come from outside) get U+FFFD, so the text always parses.
    using support::append_json_string;
    using support::append_json_u64;
    std::string out;
    // Notes are the part that can grow long, so their size is added up front to spare most
    // regrowth. It is only a hint: escapes may still make the text longer.
    out.reserve(512 + (s.notes ? s.notes->size() : 0));
    // The first key finds the text empty and opens the object; later ones put a comma first.
    // Revision 7 followed by the version thus starts {"revision":7,"currentVersion": and so on.
    // Nothing may be appended before the first key.
    auto key = [&](const char* name) {
        out.push_back(out.empty() ? '{' : ',');
        append_json_string(out, name);
        out.push_back(':');
    };
    // Plain strings, such as the phase name, convert to a filled optional, so one helper serves
    // both required and optional texts.
    auto text = [&](const char* name, const std::optional<std::string>& value) {
        key(name);
        if (value) {
            append_json_string(out, *value);
        } else {
            out.append("null");
        }
    };
    key("revision");
    append_json_u64(out, s.revision);
    text("currentVersion", s.current_version);
    text("channel", s.channel);
    text("state", std::string(phase_name(s.state)));
    text("candidateId", s.candidate_id);
    text("candidateVersion", s.candidate_version);
    text("notes", s.notes);
    key("receivedBytes");
    append_json_u64(out, s.received_bytes);
    key("totalBytes");
    // A known total of 0 is written as 0; only an unknown one becomes null.
    if (s.total_bytes) {
        append_json_u64(out, *s.total_bytes);
    } else {
        out.append("null");
    }
    text("lastSuccessfulCheckAt", s.last_successful_check_at);
    key("autoCheck");
    support::append_json_bool(out, s.auto_check);
    text("deferredVersion", s.deferred_version);
    text("deferredUntil", s.deferred_until);
    text("installOutcome", s.install_outcome);
    text("errorCode", s.error_code);
    // Closes the brace that the first key opened.
    out.push_back('}');
    return out;
}

} // namespace merrowtalk::updates
