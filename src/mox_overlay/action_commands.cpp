/*
 * Entry points that hand mascot actions to handle_action. mox_action passes on the epoch it was
 * given, so an outdated page is turned away there; the other two read the current epoch first and
 * act for the live session.
 */
#include "mox_overlay/action_commands.hpp"

#include "mox_overlay/action_handling.hpp"
#include "mox_overlay/engine.hpp"
#include "shell/app.hpp"

#include <array>
#include <string>
#include <utility>

namespace merrowtalk::mox {
namespace {

// The lock lasts only for this statement. It must be free again before handle_action, which takes
// the same non-recursive mutex.
std::string session_epoch(const shell::AppHandle& app) {
    return engine_of(app)->lock()->model.epoch;
}

} // namespace

Status mox_action(const shell::Window&, const shell::AppHandle& app, std::string_view epoch,
                  Action action) {
    return handle_action(app, epoch, std::move(action));
}

Status mox_reset_position(const shell::Window&, const shell::AppHandle& app) {
    const std::string epoch = session_epoch(app);
    return handle_action(app, epoch, Action::without_target(ActionKind::reset));
}

Status run_named_action(const shell::AppHandle& app, std::string_view name) {
    const std::string epoch = session_epoch(app);
    // None of these kinds carries a target, so the name alone makes a complete Action.
    static constexpr std::array<std::pair<std::string_view, ActionKind>, 5> named{{
        {"show", ActionKind::show},
        {"hide", ActionKind::hide},
        {"pause", ActionKind::pause},
        {"resume", ActionKind::resume},
        {"reset", ActionKind::reset},
    }};
    for (const auto& [known, kind] : named) {
        if (name == known) {
            return handle_action(app, epoch, Action::without_target(kind));
        }
    }
    return make_error("unknown action");
}

} // namespace merrowtalk::mox
