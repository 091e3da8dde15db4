#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace merrowtalk::context {

// The caller groupings of the program's own commands: each is a permission of "__app-acl__" and
// resolves to one grant list.
enum class OwnGroup : std::uint8_t {
    desktop_updates,
    mox_main,
    mox_overlay_control,
    mox_presentation
};

// One of the program's own commands as the access tables need it. The application's command
// table hands the list down, so a command is named in one place.
struct OwnCommand {
    std::string_view name;
    OwnGroup group;
};

using OwnCommands = std::span<const OwnCommand>;

} // namespace merrowtalk::context
