/*
 * Turns the page's JSON guard into an InstallGuard, and an InstallTicket into JSON.
 * decode_install_guard_arg accepts an object or an array, and both forms go through
 * read_status_into and read_codes_into, so a value is judged alike in either. The first fault ends
 * the reading and its text becomes the error, so the order of the checks decides which message the
 * caller gets.
 */
#include "desktop_updates/install_guard.hpp"

#include "support/json_reader.hpp"

#include <array>
#include <fmt/format.h>

namespace merrowtalk::updates {

using nlohmann::json;

namespace {

// Indexed by the value of InstallGuardStatus in both directions, so the order must match the enum:
// "blocked" is found at index 1 and becomes InstallGuardStatus::blocked.
constexpr std::array<std::string_view, 3> status_names{"ready", "blocked", "unknown"};
constexpr std::string_view guard_kind = "struct InstallGuard";
constexpr std::string_view guard_with_length = "struct InstallGuard with 2 elements";

using support::invalid_length;
using support::invalid_type;

Result<InstallGuardStatus> status_from_name(std::string_view name) {
    for (std::size_t i = 0; i < status_names.size(); ++i) {
        if (status_names[i] == name) {
            return static_cast<InstallGuardStatus>(i);
        }
    }
    // The names are spelled out here again, so a change to status_names has to be made in this
    // text as well.
    return make_error(
        fmt::format("unknown variant `{}`, expected one of `ready`, `blocked`, `unknown`", name));
}

Result<InstallGuardStatus> read_status(const json& value) {
    if (value.is_string()) {
        return status_from_name(value.get_ref<const std::string&>());
    }
    if (value.is_object()) {
        // Checked before begin() is used, so an empty object ends here and is never dereferenced.
        if (value.size() != 1) {
            return make_error("invalid value: map, expected map with a single key");
        }
        auto only = value.begin();
        // The key is judged before its value: {"later": 1} fails for the unknown name, {"ready":
        // 1} for the value that is not null.
        auto status = status_from_name(only.key());
        if (!status) {
            return status;
        }
        if (!only.value().is_null()) {
            return invalid_type(only.value(), "unit variant");
        }
        return status;
    }
    return invalid_type(value, "enum InstallGuardStatus");
}

// One element that is not a string rejects the whole list; an empty array is accepted and gives no
// codes.
Result<std::vector<std::string>> read_codes(const json& value) {
    if (!value.is_array()) {
        return invalid_type(value, "a sequence");
    }
    std::vector<std::string> codes;
    codes.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_string()) {
            return invalid_type(element, "a string");
        }
        codes.push_back(element.get<std::string>());
    }
    return codes;
}

// The guard is written only after the value was read in full, so a failure leaves its status
// unchanged.
Status read_status_into(const json& value, InstallGuard& guard) {
    auto status = read_status(value);
    if (!status) {
        return make_error(status.error());
    }
    guard.status = *status;
    return {};
}

Status read_codes_into(const json& value, InstallGuard& guard) {
    auto codes = read_codes(value);
    if (!codes) {
        return make_error(codes.error());
    }
    guard.codes = std::move(codes).value();
    return {};
}

} // namespace

// The index is not checked, so `status` must be one of the three enumerators.
std::string_view install_guard_status_name(InstallGuardStatus status) {
    return status_names[static_cast<std::size_t>(status)];
}

Result<InstallGuard> decode_install_guard_arg(const json& value) {
    InstallGuard guard;
    if (value.is_object()) {
        // Keys come in byte order, so "codes" is weighed before "status".
        bool has_status = false;
        for (const auto& [key, member] : value.items()) {
            if (key == "codes") {
                if (Status read = read_codes_into(member, guard); !read) {
                    return make_error(read.error());
                }
            } else if (key == "status") {
                if (Status read = read_status_into(member, guard); !read) {
                    return make_error(read.error());
                }
                has_status = true;
            }
        }
        // Asked after the loop, so a bad "codes" is reported ahead of a missing status: {"codes":
        // 1} fails for the type of its codes.
        if (!has_status) {
            return make_error("missing field `status`");
        }
        return guard;
    }
    if (value.is_array()) {
        if (value.empty()) {
            return invalid_length(0, guard_with_length);
        }
        if (Status read = read_status_into(value[0], guard); !read) {
            return make_error(read.error());
        }
        // With the status alone, the codes stay the empty list that the guard began with.
        if (value.size() >= 2) {
            if (Status read = read_codes_into(value[1], guard); !read) {
                return make_error(read.error());
            }
        }
        // The length comes last: ["ready", [], 1] fails for its length of 3, but ["later", [], 1]
        // already failed for its status.
        if (value.size() > 2) {
            return invalid_length(value.size(), "fewer elements in array");
        }
        return guard;
    }
    return invalid_type(value, guard_kind);
}

// An ordered_json keeps the order of insertion, where a plain json would sort the keys, so these
// assignments fix the order of the output.
nlohmann::ordered_json to_json(const InstallTicket& ticket) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["ticketId"] = ticket.ticket_id;
    out["candidateVersion"] = ticket.candidate_version;
    out["expiresAt"] = ticket.expires_at;
    return out;
}

} // namespace merrowtalk::updates
