#pragma once

#include "context/access_origin.hpp"
#include "context/access_records.hpp"
#include "context/app_config.hpp"
#include "context/own_commands.hpp"
#include "support/result.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace merrowtalk::context {

// The shell's own command that reads channel data. It passes the grant check even without a
// grant; the shell has no channels and answers it as unsupported.
inline constexpr std::string_view kChannelFetchCommand = "plugin:__channel__|fetch";

// Which page may call which command. Built once with the context and only read afterwards, so
// concurrent checks need no lock.
class AccessAuthority {
public:
    AccessAuthority(ManifestMap manifests, GrantMap grants, GrantMap denied_grants,
                    CommandScopeMap command_scopes, GlobalScopeMap global_scopes,
                    bool own_permissions);

    // The grants of `key` that admit a call from `window`/`webview` at `origin`, or the refusal
    // "Command <key> not allowed by ACL". The pointers live as long as the authority.
    [[nodiscard]] Result<std::vector<const CommandGrant*>>
    resolve_grants(std::string_view key, std::string_view window, std::string_view webview,
                   const Origin& origin) const;

    // The allow and deny values of the scopes that the admitted grants carry, each scope once,
    // in grant order.
    [[nodiscard]] CommandScope scope_for(std::span<const CommandGrant* const> grants) const;

    const ManifestMap& manifests() const { return manifests_; }
    const GrantMap& grants() const { return grants_; }
    const GrantMap& denied_grants() const { return denied_grants_; }
    const CommandScopeMap& command_scopes() const { return command_scopes_; }
    const GlobalScopeMap& global_scopes() const { return global_scopes_; }
    bool own_permissions() const { return own_permissions_; }

private:
    ManifestMap manifests_;
    GrantMap grants_;
    GrantMap denied_grants_;
    CommandScopeMap command_scopes_;
    GlobalScopeMap global_scopes_;
    bool own_permissions_;
};

// The program's access tables: the "__app-acl__" manifest of the commands `own` and the manifests
// of the built-in groups and plug-ins, the grants of the 204 command keys and the command scopes
// built from the update host. Fails when a pattern does not compile, a key is listed twice or the
// update host is not a plain host name.
[[nodiscard]] Result<AccessAuthority> build_access_authority(const AppConfig& config,
                                                             OwnCommands own);

} // namespace merrowtalk::context
