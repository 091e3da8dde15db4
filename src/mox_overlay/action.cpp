/*
 * Turns the JSON argument of a mascot action into an Action and maps kinds to and from their JSON
 * names. read_action takes the object or array form apart, has read_tag resolve the name, and sets
 * the rest aside by pointer; read_payload then builds the Action from the kind and what is left.
 * The first failure ends the read, and its error is handed up as it came.
 */
#include "mox_overlay/action.hpp"

#include "support/json_reader.hpp"

#include <array>
#include <vector>

namespace merrowtalk::mox {

using nlohmann::json;

namespace {

// Indexed by the numeric value of ActionKind in both directions, so the order must match the enum:
// pin is 2 and action_names[2] is "pin".
constexpr std::array<std::string_view, 12> action_names{
    "open", "dismiss", "pin",   "unpin",  "character", "hide",
    "show", "next",    "pause", "resume", "inbox",     "reset",
};

// Asked only for kinds that carry a target, so the default branch stands for pin.
std::string_view payload_length_name(ActionKind kind) {
    switch (kind) {
    case ActionKind::open:
        return "struct variant Action::Open with 1 element";
    case ActionKind::dismiss:
        return "struct variant Action::Dismiss with 1 element";
    default:
        return "struct variant Action::Pin with 1 element";
    }
}

// A tag that is not a string fails by its type; a string outside the table fails with the list of
// known names.
Result<ActionKind> read_tag(const json& value) {
    if (!value.is_string()) {
        return support::invalid_type(value, "variant identifier");
    }
    const auto& name = value.get_ref<const std::string&>();
    if (auto kind = action_kind_from_name(name)) {
        return *kind;
    }
    return support::unknown_variant(name, action_names);
}

// What the tag left for the payload: the other members of the object form, or the elements after
// the name in the array form. Borrowed from the argument, which outlives the read.
struct SetAside {
    bool from_object = false;
    const json* target_member = nullptr;
    std::vector<const json*> elements;
};

Result<Action> read_payload(ActionKind kind, const SetAside& rest) {
    if (!carries_target(kind)) {
        // Leftovers count only in the array form: ["hide", 1] fails with length 1, while an
        // object's "target" beside "hide" is ignored unread.
        if (!rest.from_object && !rest.elements.empty()) {
            return support::invalid_length(rest.elements.size(), "fewer elements in array");
        }
        return Action::without_target(kind);
    }
    if (rest.from_object) {
        if (rest.target_member == nullptr) {
            return support::missing_field("target");
        }
        Result<Target> target = read_target(*rest.target_member);
        if (!target) {
            return make_error(target.error());
        }
        return Action::with_target(kind, std::move(target).value());
    }
    if (rest.elements.empty()) {
        return support::invalid_length(0, payload_length_name(kind));
    }
    Result<Target> target = read_target(*rest.elements.front());
    if (!target) {
        return make_error(target.error());
    }
    // Checked after the target is read, so in an array that is too long a bad target is reported
    // before the length.
    if (rest.elements.size() > 1) {
        return support::invalid_length(rest.elements.size(), "fewer elements in array");
    }
    return Action::with_target(kind, std::move(target).value());
}

} // namespace

bool carries_target(ActionKind kind) {
    return kind == ActionKind::open || kind == ActionKind::dismiss || kind == ActionKind::pin;
}

std::string_view action_name(ActionKind kind) {
    return action_names[static_cast<std::size_t>(kind)];
}

std::optional<ActionKind> action_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < action_names.size(); ++i) {
        if (action_names[i] == name) {
            return static_cast<ActionKind>(i);
        }
    }
    return std::nullopt;
}

Result<Action> read_action(const json& value) {
    SetAside rest;
    std::optional<ActionKind> kind;
    if (value.is_object()) {
        rest.from_object = true;
        // The keys come sorted, so "target" is met before "type", when the kind is not known yet.
        // It is therefore only remembered here and read later. Other keys are ignored.
        for (const auto& [key, member] : value.items()) {
            if (key == "type") {
                Result<ActionKind> tag = read_tag(member);
                if (!tag) {
                    return make_error(tag.error());
                }
                kind = *tag;
            } else if (key == "target") {
                rest.target_member = &member;
            }
        }
        if (!kind) {
            return support::missing_field("type");
        }
    } else if (value.is_array()) {
        if (value.empty()) {
            return support::missing_field("type");
        }
        Result<ActionKind> tag = read_tag(value.front());
        if (!tag) {
            return make_error(tag.error());
        }
        kind = *tag;
        // Element 0 was the name; the payload starts at 1.
        for (std::size_t i = 1; i < value.size(); ++i) {
            rest.elements.push_back(&value[i]);
        }
    } else {
        return support::invalid_type(value, "internally tagged enum Action");
    }
    // Both forms return early without a tag, so the kind is set here.
    return read_payload(*kind, rest);
}

} // namespace merrowtalk::mox
