/*
 * Decides which commands a page may call and which scope values come with the call. The authority
 * is built from the manifests, grants and scopes of the program, with each grant's scope checked
 * against the scope table. A check runs in two steps: resolve_grants filters the grants of a
 * command by origin and window label, and scope_for then merges the scopes of the grants it
 * admitted. An empty grant list without an error is a valid answer, so callers have to test the
 * result and not the list's size.
 */
#include "context/access_authority.hpp"

#include "context/access_manifests.hpp"
#include "context/access_tables.hpp"

#include <algorithm>
#include <utility>

namespace merrowtalk::context {

namespace {

// Keys without this prefix count as the program's own commands, the ones the own_permissions_
// switch concerns.
constexpr std::string_view kPluginPrefix = "plugin:";

// The local asset server's origin is remote by its URL, yet its pages are the shell's own: it
// meets local grants as well as the remote grants whose pattern matches it.
bool context_matches(const GrantContext& context, const Origin& origin) {
    if (context.is_local()) {
        return origin.is_local() || origin.asset_server;
    }
    // A remote grant needs an origin with a URL to compare; an origin that has none meets no
    // remote grant.
    return !origin.is_local() && origin.url && context.remote->matches(*origin.url);
}

// An empty pattern list matches nothing, so a grant with neither window nor webview patterns
// admits no call.
bool any_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const GlobPattern& pattern) { return pattern.matches(label); });
}

} // namespace

AccessAuthority::AccessAuthority(ManifestMap manifests, GrantMap grants, GrantMap denied_grants,
                                 CommandScopeMap command_scopes, GlobalScopeMap global_scopes,
                                 bool own_permissions)
    : manifests_(std::move(manifests)), grants_(std::move(grants)),
      denied_grants_(std::move(denied_grants)), command_scopes_(std::move(command_scopes)),
      global_scopes_(std::move(global_scopes)), own_permissions_(own_permissions) {}

// Denials come before grants, so a matching denial wins even when a grant would admit the call,
// and it also applies to kChannelFetchCommand.
Result<std::vector<const CommandGrant*>>
AccessAuthority::resolve_grants(std::string_view key, std::string_view window,
                                std::string_view webview, const Origin& origin) const {
    const auto refuse = [&] {
        return make_error("Command " + std::string(key) + " not allowed by ACL");
    };
    std::vector<const CommandGrant*> admitted;
    // Own commands go unchecked only for local pages of a program without own permissions.
    if (!key.starts_with(kPluginPrefix) && !own_permissions_ && origin.is_local()) {
        return admitted;
    }
    if (const auto denied = denied_grants_.find(key); denied != denied_grants_.end()) {
        // Denied grants are compared by origin alone; their window and webview patterns play no
        // part.
        const bool hit = std::any_of(
            denied->second.begin(), denied->second.end(),
            [&](const CommandGrant& grant) { return context_matches(grant.context, origin); });
        if (hit) {
            return refuse();
        }
    }
    if (const auto found = grants_.find(key); found != grants_.end()) {
        for (const CommandGrant& grant : found->second) {
            // The origin must match, but a match of either label is enough: a grant that lists
            // only windows covers the webviews inside them.
            if (context_matches(grant.context, origin) &&
                (any_matches(grant.webviews, webview) || any_matches(grant.windows, window))) {
                admitted.push_back(&grant);
            }
        }
    }
    if (admitted.empty() && key != kChannelFetchCommand) {
        return refuse();
    }
    return admitted;
}

// Null pointers and grants without a scope add nothing, so an empty list gives an empty scope. For
// grants with scope ids 7, 7, none and 3, the values of scope 7 are appended once, followed by
// those of scope 3.
CommandScope AccessAuthority::scope_for(std::span<const CommandGrant* const> grants) const {
    CommandScope scope;
    std::vector<std::uint64_t> seen;
    for (const CommandGrant* grant : grants) {
        if (grant == nullptr || !grant->scope_id) {
            continue;
        }
        const std::uint64_t id = *grant->scope_id;
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) {
            continue;
        }
        seen.push_back(id);
        const auto found = command_scopes_.find(id);
        // Authorities from build_access_authority have no such gaps, as their ids are checked
        // there; one made directly through the constructor may.
        if (found == command_scopes_.end()) {
            continue;
        }
        scope.allow.insert(scope.allow.end(), found->second.allow.begin(),
                           found->second.allow.end());
        scope.deny.insert(scope.deny.end(), found->second.deny.begin(), found->second.deny.end());
    }
    return scope;
}

// The manifest and the grants are made from the same command list, so an own command added there
// reaches both.
Result<AccessAuthority> build_access_authority(const AppConfig& config, OwnCommands own) {
    ManifestMap manifests;
    manifests.emplace(std::string(kAppManifestKey), build_app_manifest(own));
    add_group_manifests(manifests);

    auto grants = build_command_grants(own);
    if (!grants) {
        return make_error(grants.error());
    }
    auto scopes = build_command_scopes(config.update_host);
    if (!scopes) {
        return make_error(scopes.error());
    }
    // Catches a mismatch between the grant and scope tables at start-up, where scope_for would
    // otherwise skip the unknown id without a word.
    for (const auto& [key, list] : *grants) {
        for (const CommandGrant& grant : list) {
            if (grant.scope_id && !scopes->contains(*grant.scope_id)) {
                return make_error("grant of " + key + " names the unknown scope " +
                                  std::to_string(*grant.scope_id));
            }
        }
    }
    // The denied grants and global scopes are empty for this program. The final true switches own
    // permissions on, so own commands need a grant even from local pages.
    return AccessAuthority(std::move(manifests), std::move(*grants), GrantMap{}, std::move(*scopes),
                           GlobalScopeMap{}, true);
}

} // namespace merrowtalk::context
