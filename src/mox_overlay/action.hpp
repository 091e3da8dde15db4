#pragma once

#include "mox_overlay/records.hpp"
#include "support/result.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace merrowtalk::mox {

// The user's actions on the mascot, in the order of their JSON names.
enum class ActionKind : std::uint8_t {
    open,
    dismiss,
    pin,
    unpin,
    character,
    hide,
    show,
    next,
    pause,
    resume,
    inbox,
    reset,
};

// One user action. `target` is present exactly for open, dismiss and pin.
struct Action {
    ActionKind kind = ActionKind::unpin;
    std::optional<Target> target;

    static Action with_target(ActionKind kind, Target target) { return {kind, std::move(target)}; }
    static Action without_target(ActionKind kind) { return {kind, std::nullopt}; }

    bool operator==(const Action&) const = default;
};

[[nodiscard]] bool carries_target(ActionKind kind);
// "open", "dismiss", … as the pages spell them.
[[nodiscard]] std::string_view action_name(ActionKind kind);
[[nodiscard]] std::optional<ActionKind> action_kind_from_name(std::string_view name);

// Reads the `action` argument of mox_action: an object tagged by its "type" member, or an array
// whose first element is the name. The failure text is the one the dispatcher wraps.
[[nodiscard]] Result<Action> read_action(const nlohmann::json& value);

} // namespace merrowtalk::mox
