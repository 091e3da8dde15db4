#pragma once

#include "context/access_records.hpp"
#include "context/own_commands.hpp"
#include "support/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// The compact tables write their lists as words separated by spaces.
[[nodiscard]] std::vector<std::string_view> table_words(std::string_view text);

// A command name as permission identifiers spell it: every "_" becomes "-".
[[nodiscard]] std::string kebab_case(std::string_view command);

// The program's own manifest: "allow-" and "deny-" for each of `own`, and the four permissions
// that group them by their caller, each listing its commands in the order of `own`.
[[nodiscard]] PermissionManifest build_app_manifest(OwnCommands own);

// The grant lists of `own` and of every command key of the built-in groups and plug-ins, each
// pattern compiled on its own. Fails on a key listed twice.
[[nodiscard]] Result<GrantMap> build_command_grants(OwnCommands own);

// Scopes 1 to 10 reach the update host in both of its forms; scope 11 any plain web address.
[[nodiscard]] Result<CommandScopeMap> build_command_scopes(std::string_view update_host);

} // namespace merrowtalk::context
