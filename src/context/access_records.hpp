#pragma once

#include "context/patterns.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace merrowtalk::context {

// A scope value: JSON whose objects keep their keys in byte order. Here always {"url": ...} or
// {"path": ...}.
using ScopeValue = nlohmann::json;

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
    std::optional<std::vector<ScopeValue>> scope_allow;
    std::optional<std::vector<ScopeValue>> scope_deny;
    std::optional<std::vector<std::string>> platforms;
};

struct PermissionSetEntry {
    std::string identifier;
    // Identifiers of the same manifest, or "<manifest key>:<identifier>" of another one.
    std::vector<std::string> members;
};

struct PermissionManifest {
    std::optional<PermissionSetEntry> default_permission;
    std::map<std::string, PermissionEntry, std::less<>> permissions;
    std::map<std::string, PermissionSetEntry, std::less<>> permission_sets;
    std::optional<nlohmann::json> global_scope_schema;
};

// Where a call may come from: the shell's own pages, or remote pages whose URL matches.
struct GrantContext {
    std::optional<UrlPattern> remote;

    bool is_local() const { return !remote.has_value(); }
};

struct CommandGrant {
    GrantContext context;
    std::vector<GlobPattern> windows;
    std::vector<GlobPattern> webviews;
    std::optional<std::uint64_t> scope_id;
};

struct CommandScope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

using ManifestMap = std::map<std::string, PermissionManifest, std::less<>>;
using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;
using CommandScopeMap = std::map<std::uint64_t, CommandScope>;
using GlobalScopeMap = std::map<std::string, CommandScope, std::less<>>;

} // namespace merrowtalk::context
