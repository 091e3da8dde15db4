// Prints the compiled-in access authority as one JSON object, every map in the authority's own
// order, so that its data can be read and compared as a whole.
#include "app/command_table.hpp"
#include "context/access_authority.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
using namespace merrowtalk::context;

// Starts from an explicit array so that no items print as [] and not as null.
Json string_list(const std::vector<std::string>& items) {
    Json out = Json::array();
    for (const std::string& item : items) {
        out.push_back(item);
    }
    return out;
}

Json value_list(const std::vector<ScopeValue>& values) {
    Json out = Json::array();
    for (const ScopeValue& value : values) {
        out.push_back(Json(value));
    }
    return out;
}

// Absent values print as an empty list, like a scope without them.
Json value_list(const std::optional<std::vector<ScopeValue>>& values) {
    return values ? value_list(*values) : Json::array();
}

// An ordered JSON object keeps its members in the order they are inserted, so the order of the
// statements here is the order of the output.
Json manifest_json(const PermissionManifest& manifest) {
    Json out = Json::object();
    // Null means that the manifest has no default permission; an empty list means that it has one
    // without members.
    out["default"] = manifest.default_permission ? string_list(manifest.default_permission->members)
                                                 : Json(nullptr);
    Json permissions = Json::object();
    for (const auto& [identifier, entry] : manifest.permissions) {
        // The braces become an object because each element is a pair whose first part is a string.
        // The scope's inner braces work the same way and give an object with its own allow and
        // deny lists.
        permissions[identifier] = {
            {"allow", string_list(entry.commands_allowed)},
            {"deny", string_list(entry.commands_denied)},
            {"scope",
             {{"allow", value_list(entry.scope_allow)}, {"deny", value_list(entry.scope_deny)}}}};
    }
    out["permissions"] = std::move(permissions);
    Json sets = Json::object();
    for (const auto& [identifier, set] : manifest.permission_sets) {
        sets[identifier] = string_list(set.members);
    }
    out["sets"] = std::move(sets);
    return out;
}

// Patterns are printed as their source text, in the order in which the grant holds them.
Json grant_json(const CommandGrant& grant) {
    Json windows = Json::array();
    for (const GlobPattern& pattern : grant.windows) {
        windows.push_back(pattern.source());
    }
    Json webviews = Json::array();
    for (const GlobPattern& pattern : grant.webviews) {
        webviews.push_back(pattern.source());
    }
    Json out = Json::object();
    out["context"] = grant.context.is_local() ? "local" : "remote";
    // The remote part is read only when the context is not local. Both branches are wrapped in
    // Json so that the conditional has one type.
    out["url"] = grant.context.is_local() ? Json(nullptr) : Json(grant.context.remote->source());
    out["windows"] = std::move(windows);
    out["webviews"] = std::move(webviews);
    // Null when the grant has no scope id, which keeps the member present in each grant.
    out["scope"] = grant.scope_id ? Json(*grant.scope_id) : Json(nullptr);
    return out;
}

Json authority_json(const AccessAuthority& authority) {
    Json manifests = Json::object();
    for (const auto& [key, manifest] : authority.manifests()) {
        manifests[key] = manifest_json(manifest);
    }
    Json grants = Json::object();
    // A key can carry several grants, so its value is an array even for one grant, and their order
    // is kept.
    for (const auto& [key, list] : authority.grants()) {
        Json items = Json::array();
        for (const CommandGrant& grant : list) {
            items.push_back(grant_json(grant));
        }
        grants[key] = std::move(items);
    }
    // JSON keys are texts; the ids keep the authority's numeric order.
    Json scopes = Json::object();
    for (const auto& [id, scope] : authority.command_scopes()) {
        scopes[std::to_string(id)] = {{"allow", value_list(scope.allow)},
                                      {"deny", value_list(scope.deny)}};
    }
    // The three sections are built first and moved in here, which fixes their order in the output.
    Json out = Json::object();
    out["manifests"] = std::move(manifests);
    out["grants"] = std::move(grants);
    out["scopes"] = std::move(scopes);
    return out;
}

} // namespace

int main() {
    try {
        // The table of own commands goes in with the configuration. Failure comes back as a value,
        // and nothing has been printed to the standard output by then.
        auto authority = build_access_authority(build_app_config(), merrowtalk::app::own_commands);
        if (!authority) {
            std::cerr << "merrowtalk_access_dump: " << authority.error() << '\n';
            return 1;
        }
        // The whole text is made before any of it is written, so an exception from building or
        // dumping it, such as one for invalid UTF-8, leaves the standard output empty. The 2 is
        // the indent.
        std::cout << authority_json(*authority).dump(2) << '\n';
        // A full disk or similar error may show only when the buffer is written out. Without the
        // flush before the check, the program could return 0 after losing output.
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "merrowtalk_access_dump: cannot write the output\n";
            return 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "merrowtalk_access_dump: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
