/*
 * Checks the access-control data built from the app configuration against hand-kept expectations:
 * totals per manifest, naming rules, scope values, member references, map order and grants. The
 * tests read one shared authority, which is built on first use and not changed afterwards, so they
 * can run in any order. Commands are not listed in a manifest as such; the helpers derive them
 * from its "deny-" entries, and the other checks build on that derived set. Where the build
 * supplies the path of a dump program, a last test runs it and compares its JSON with the same
 * authority held in memory.
 */
#include "app/command_table.hpp"
#include "context/access_authority.hpp"
#include "context/access_tables.hpp"
#include "support/strict_json.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <sys/wait.h>
#include <utility>
#include <vector>

namespace merrowtalk::context {
namespace {

// The function-local static builds the authority once, on the first call, and later calls return
// the same object. A failed build leaves nothing to return a reference to, so the error is
// reported through gtest and the whole test program is then aborted, not just the current test.
const AccessAuthority& authority() {
    static const AccessAuthority built = [] {
        auto result = build_access_authority(build_app_config(), app::own_commands);
        if (!result) {
            ADD_FAILURE() << result.error();
            std::abort();
        }
        return std::move(result).value();
    }();
    return built;
}

// The commands that have the rule's "deny-" entry, which denies the command alone.
std::set<std::string> rule_commands(const PermissionManifest& manifest) {
    // For "write_file" the entry must be called "deny-write-file", deny exactly that one command
    // and allow nothing. Composites that deny several commands fail the size test, and an entry
    // such as "deny-ask" that denies a command of another name fails the identifier test, so
    // neither adds a command.
    std::set<std::string> commands;
    for (const auto& [identifier, entry] : manifest.permissions) {
        if (entry.commands_allowed.empty() && entry.commands_denied.size() == 1 &&
            identifier == "deny-" + kebab_case(entry.commands_denied.front())) {
            commands.insert(entry.commands_denied.front());
        }
    }
    return commands;
}

// Counts single scope values, allowed and denied together, not the entries that carry them. A
// missing list and an empty list both add 0.
std::size_t scope_value_count(const PermissionManifest& manifest) {
    std::size_t count = 0;
    for (const auto& [identifier, entry] : manifest.permissions) {
        count += entry.scope_allow ? entry.scope_allow->size() : 0;
        count += entry.scope_deny ? entry.scope_deny->size() : 0;
    }
    return count;
}

// One expected row per manifest, compared by position with the authority's map. A new plugin needs
// its row at the place where its key sorts, or the key comparison fails from there on.
struct ManifestTotals {
    std::string key;
    std::size_t commands;
    std::size_t permissions;
    std::size_t sets;
    // An empty optional means that the manifest has no default permission at all; 0 means that it
    // has one without members. "__app-acl__" is the first case, "clipboard-manager" the second.
    std::optional<std::size_t> default_members;
    std::size_t scope_values;
};

// In the order the authority holds them.
const ManifestTotals kTotals[] = {
    {"__app-acl__", 23, 50, 0, std::nullopt, 0},
    {"clipboard-manager", 6, 12, 0, 0, 0},
    {"core", 0, 0, 0, 9, 0},
    {"core:app", 16, 32, 0, 8, 0},
    {"core:event", 4, 8, 0, 4, 0},
    {"core:image", 5, 10, 0, 5, 0},
    {"core:menu", 22, 44, 0, 22, 0},
    {"core:path", 8, 16, 0, 8, 0},
    {"core:resources", 1, 2, 0, 1, 0},
    {"core:tray", 12, 24, 0, 12, 0},
    {"core:webview", 18, 36, 0, 4, 0},
    {"core:window", 79, 158, 0, 28, 0},
    {"dialog", 3, 10, 0, 3, 0},
    {"fs", 27, 140, 151, 3, 145},
    {"global-shortcut", 5, 10, 0, 0, 0},
    {"http", 5, 10, 0, 5, 0},
    {"notification", 16, 32, 0, 16, 0},
    {"opener", 3, 7, 0, 3, 4},
    {"os", 8, 16, 0, 7, 0},
    {"process", 2, 4, 0, 2, 0},
    {"shell", 5, 10, 0, 1, 0},
    {"updater", 4, 8, 0, 4, 0},
    {"window-state", 3, 6, 0, 3, 0},
};

TEST(AccessManifests, TotalsOfEachManifest) {
    const ManifestMap& manifests = authority().manifests();
    // Equal sizes must be established first, because the loop below advances the map iterator once
    // per expected row without testing for the end.
    ASSERT_EQ(manifests.size(), std::size(kTotals));
    auto it = manifests.begin();
    for (const ManifestTotals& expected : kTotals) {
        const auto& [key, manifest] = *it++;
        // A shifted key would make the remaining comparisons of this row and the later ones
        // meaningless, so the test stops here instead of reporting them all.
        ASSERT_EQ(key, expected.key);
        EXPECT_EQ(rule_commands(manifest).size(), expected.commands) << key;
        EXPECT_EQ(manifest.permissions.size(), expected.permissions) << key;
        EXPECT_EQ(manifest.permission_sets.size(), expected.sets) << key;
        EXPECT_EQ(scope_value_count(manifest), expected.scope_values) << key;
        EXPECT_FALSE(manifest.global_scope_schema.has_value()) << key;
        // Fatal, because the block below dereferences the expected count whenever the manifest has
        // a default permission; it may do so only if both sides agree that there is one.
        ASSERT_EQ(manifest.default_permission.has_value(), expected.default_members.has_value())
            << key;
        if (manifest.default_permission) {
            EXPECT_EQ(manifest.default_permission->identifier, "default") << key;
            EXPECT_EQ(manifest.default_permission->members.size(), *expected.default_members)
                << key;
        }
    }
}

TEST(AccessManifests, TotalsOverTheGroups) {
    // Sums over groups of manifests, as a cross-check on the rows above. Each manifest counts in
    // `all` and in at most one of the other two tallies; "fs", "dialog", "clipboard-manager",
    // "core:window" and "__app-acl__" count in `all` alone.
    struct Tally {
        std::size_t commands = 0, permissions = 0, defaults = 0;
    } core, other_plugins, all;
    std::size_t sets = 0;
    const std::set<std::string> other = {"global-shortcut", "http",    "notification",
                                         "opener",          "os",      "process",
                                         "shell",           "updater", "window-state"};
    for (const auto& [key, manifest] : authority().manifests()) {
        const std::size_t defaults =
            manifest.default_permission ? manifest.default_permission->members.size() : 0;
        std::vector<Tally*> tallies = {&all};
        // The prefix also matches the bare "core" manifest, which has no commands but adds its 9
        // default members to the core sum.
        if (key.starts_with("core") && key != "core:window") {
            tallies.push_back(&core);
        } else if (other.contains(key)) {
            tallies.push_back(&other_plugins);
        }
        for (Tally* tally : tallies) {
            tally->commands += rule_commands(manifest).size();
            tally->permissions += manifest.permissions.size();
            tally->defaults += defaults;
        }
        sets += manifest.permission_sets.size();
    }
    // These follow from the table: the core commands are 16 + 4 + 5 + 22 + 8 + 1 + 12 + 18 = 86,
    // and with one allow and one deny entry for each command that makes 172 permissions. A changed
    // row there therefore needs its group sum changed here too.
    EXPECT_EQ(core.commands, 86u);
    EXPECT_EQ(core.permissions, 172u);
    EXPECT_EQ(core.defaults, 73u);
    EXPECT_EQ(other_plugins.commands, 51u);
    EXPECT_EQ(other_plugins.permissions, 103u);
    EXPECT_EQ(other_plugins.defaults, 41u);
    EXPECT_EQ(all.permissions, 645u);
    EXPECT_EQ(sets, 151u);
}

// Entries that depart from the allow-/deny- rule, by manifest. The file-system scope permissions
// ("scope-" + a directory group) are a class of their own, checked apart.
const std::map<std::string, std::set<std::string>> kNamedExceptions = {
    {"__app-acl__", {"desktop-updates", "mox-main", "mox-overlay-control", "mox-presentation"}},
    {"dialog", {"allow-ask", "allow-confirm", "deny-ask", "deny-confirm"}},
    {"fs",
     {"allow-read-text-file-lines", "allow-write-file", "create-app-specific-dirs",
      "deny-webview-data-linux", "deny-webview-data-windows", "read-all",
      "read-app-specific-dirs-recursive", "read-dirs", "read-files", "read-meta", "scope",
      "write-all", "write-files"}},
    {"opener", {"allow-default-urls"}},
};

// Such an entry only names places and grants or denies no command itself. The bare "scope" entry
// lacks the dash, so it is not matched here and has to stand among the named exceptions.
bool is_fs_scope_permission(const std::string& key, const PermissionEntry& entry) {
    return key == "fs" && entry.identifier.starts_with("scope-") && entry.scope_allow &&
           !entry.scope_allow->empty() && entry.commands_allowed.empty() &&
           entry.commands_denied.empty();
}

// Sorts each permission into one of three classes: named exception, file-system scope, or an entry
// that the rule produces from a command. The first pass goes from commands to entries and proves
// that each denied command also has its allow entry; the second goes from entries back to commands
// and finds what the rule does not explain.
TEST(AccessManifests, EntriesFollowTheRuleExceptTheNamedOnes) {
    std::size_t fs_scopes = 0;
    std::set<std::pair<std::string, std::string>> exceptions_seen;
    // Command lists that name something other than a command of their manifest.
    std::set<std::vector<std::string>> foreign_names;
    for (const auto& [key, manifest] : authority().manifests()) {
        const std::set<std::string> commands = rule_commands(manifest);
        const auto named = kNamedExceptions.find(key);
        const auto is_named = [&](const std::string& identifier) {
            return named != kNamedExceptions.end() && named->second.contains(identifier);
        };
        std::set<std::string> rule_identifiers;
        for (const std::string& command : commands) {
            const std::string allow = "allow-" + kebab_case(command);
            // Both names go in even when the allow entry is a named exception. "allow-write-file"
            // is therefore a rule identifier and an exception at once; the exception only lifts
            // the check that it allows nothing but its own command.
            rule_identifiers.insert(allow);
            rule_identifiers.insert("deny-" + kebab_case(command));
            const auto found = manifest.permissions.find(allow);
            ASSERT_NE(found, manifest.permissions.end()) << key << " " << allow;
            if (!is_named(allow)) {
                EXPECT_EQ(found->second.commands_allowed, std::vector<std::string>{command})
                    << key << " " << allow;
                EXPECT_TRUE(found->second.commands_denied.empty()) << key << " " << allow;
            }
        }
        for (const auto& [identifier, entry] : manifest.permissions) {
            EXPECT_EQ(identifier, entry.identifier);
            EXPECT_FALSE(entry.platforms.has_value()) << key << " " << identifier;
            EXPECT_FALSE(entry.scope_deny.has_value()) << key << " " << identifier;
            // An entry may allow commands or deny commands, but not do both; one with neither,
            // such as a scope, passes.
            EXPECT_TRUE(entry.commands_allowed.empty() || entry.commands_denied.empty())
                << key << " " << identifier;
            // The named exceptions are tested first, so an entry that also fits a later class is
            // still recorded as seen. Without that the comparison of the seen and the listed
            // exceptions would fail.
            if (is_named(identifier)) {
                exceptions_seen.emplace(key, identifier);
            } else if (is_fs_scope_permission(key, entry)) {
                ++fs_scopes;
                // Scope entries hold no commands, and the check on `scope_allow` below accepts
                // only "allow-default-urls", so they must leave the loop here.
                continue;
            } else {
                EXPECT_TRUE(rule_identifiers.contains(identifier))
                    << key << " " << identifier << " departs from the rule unnamed";
            }
            if (entry.scope_allow) {
                EXPECT_EQ(identifier, "allow-default-urls") << key;
                EXPECT_TRUE(entry.commands_allowed.empty()) << key << " " << identifier;
            }
            for (const auto* list : {&entry.commands_allowed, &entry.commands_denied}) {
                for (const std::string& name : *list) {
                    // `commands` holds only names with a "deny-" entry of their own, so a name
                    // missing there is either misspelt or not a command. It is recorded with its
                    // manifest and entry, and judged after the loops.
                    if (!commands.contains(name)) {
                        foreign_names.insert({key, identifier, name});
                    }
                }
            }
        }
    }
    std::set<std::pair<std::string, std::string>> named;
    for (const auto& [key, identifiers] : kNamedExceptions) {
        for (const std::string& identifier : identifiers) {
            named.emplace(key, identifier);
        }
    }
    // Comparing whole sets works both ways: an exception listed above that no longer exists in the
    // manifests fails here, just as a missing one would.
    EXPECT_EQ(exceptions_seen, named);
    // This fits the 140 permissions of "fs": 27 commands give 54 rule entries, to which come 75
    // scopes and 13 named exceptions, less the 2 exceptions that are rule entries already.
    EXPECT_EQ(fs_scopes, 75u);
    // Two file-system composites end with a scope permission's name where a command belongs; both
    // name permissions of their manifest, and no other list names anything but a command.
    const std::set<std::vector<std::string>> expected_foreign = {
        {"fs", "create-app-specific-dirs", "scope-app-index"},
        {"fs", "read-app-specific-dirs-recursive", "scope-app-recursive"}};
    EXPECT_EQ(foreign_names, expected_foreign);
    for (const auto& foreign : foreign_names) {
        // Element 0 is the manifest key and element 2 the name found in the command list; the
        // second must be a permission of the first.
        EXPECT_TRUE(authority().manifests().at(foreign[0]).permissions.contains(foreign[2]));
    }
}

TEST(AccessManifests, ScopeValuesAreSinglePathsOrUrls) {
    for (const auto& [key, manifest] : authority().manifests()) {
        for (const auto& [identifier, entry] : manifest.permissions) {
            if (!entry.scope_allow) {
                continue;
            }
            // "fs" scopes hold paths and the scopes of other manifests hold URLs. Each value is an
            // object with that single string member, and the assertions go from the outside in so
            // that a wrong shape stops the test before a member is read.
            const std::string name = key == "fs" ? "path" : "url";
            for (const ScopeValue& value : *entry.scope_allow) {
                ASSERT_TRUE(value.is_object()) << key << " " << identifier;
                ASSERT_EQ(value.size(), 1u) << key << " " << identifier;
                ASSERT_TRUE(value.contains(name)) << key << " " << identifier;
                ASSERT_TRUE(value.at(name).is_string()) << key << " " << identifier;
                if (name != "path") {
                    continue;
                }
                // A base-directory variable, alone or followed by "/*" or "/**".
                const std::string text = value.at(name).get<std::string>();
                const std::size_t end = text.find('/');
                const std::string variable = text.substr(0, end);
                EXPECT_TRUE(end == std::string::npos || text.substr(end) == "/*" ||
                            text.substr(end) == "/**")
                    << text;
                // A "$" and at least one letter are required. The assertion also guards the two
                // lines after it, since `front()` and `begin() + 1` need a string that is not
                // empty.
                ASSERT_GE(variable.size(), 2u) << text;
                EXPECT_EQ(variable.front(), '$') << text;
                EXPECT_TRUE(std::all_of(variable.begin() + 1, variable.end(), [](char c) {
                    return c >= 'A' && c <= 'Z';
                })) << text;
            }
        }
    }
}

// A member resolved: the entry or set it names, or the default permission of another manifest.
struct Resolved {
    // Exactly one of the two pointers is set in a result of `resolve_member`. They own nothing and
    // rely on the authority keeping its manifests for the whole run.
    const PermissionEntry* entry = nullptr;
    const PermissionSetEntry* set = nullptr;
};

// Looks up a member as seen from manifest `key`. A plain name is sought in that manifest, a
// qualified one in the manifest it names. The default permission is tried first, then the single
// permissions, then the sets; an unknown manifest or name gives nullopt.
std::optional<Resolved> resolve_member(const std::string& key, const std::string& member) {
    const ManifestMap& manifests = authority().manifests();
    std::string manifest_key = key;
    std::string identifier = member;
    // The split is at the last colon because manifest keys contain colons themselves:
    // "core:path:default" becomes manifest "core:path" and identifier "default". Splitting at the
    // first would look for a manifest called "core".
    if (const std::size_t colon = member.rfind(':'); colon != std::string::npos) {
        manifest_key = member.substr(0, colon);
        identifier = member.substr(colon + 1);
    }
    const auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) {
        return std::nullopt;
    }
    const PermissionManifest& found = manifest->second;
    if (identifier == "default" && found.default_permission) {
        return Resolved{nullptr, &*found.default_permission};
    }
    if (const auto entry = found.permissions.find(identifier); entry != found.permissions.end()) {
        return Resolved{&entry->second, nullptr};
    }
    if (const auto set = found.permission_sets.find(identifier);
        set != found.permission_sets.end()) {
        return Resolved{nullptr, &set->second};
    }
    return std::nullopt;
}

TEST(AccessManifests, EveryMemberResolves) {
    for (const auto& [key, manifest] : authority().manifests()) {
        if (manifest.default_permission) {
            for (const std::string& member : manifest.default_permission->members) {
                const auto resolved = resolve_member(key, member);
                ASSERT_TRUE(resolved) << key << " default member " << member;
                // Only members that resolve to a single entry are checked for denials. A member
                // that is a set passes, which "deny-default" in the defaults of "fs" depends on.
                if (resolved->entry) {
                    EXPECT_TRUE(resolved->entry->commands_denied.empty())
                        << key << " default member " << member << " denies";
                }
            }
        }
        for (const auto& [identifier, set] : manifest.permission_sets) {
            EXPECT_EQ(identifier, set.identifier);
            // `resolve_member` answers "default" with the manifest's default permission before it
            // looks at the sets, so a set of that name would be hidden behind it.
            EXPECT_NE(identifier, "default") << key;
            for (const std::string& member : set.members) {
                const auto resolved = resolve_member(key, member);
                ASSERT_TRUE(resolved) << key << " set " << identifier << " member " << member;
                // Sets name permissions of their own manifest only.
                EXPECT_NE(resolved->entry, nullptr) << key << " " << identifier << " " << member;
                EXPECT_EQ(member.find(':'), std::string::npos) << key << " " << identifier;
            }
            // A directory set pairs a composite that names commands with a scope that names paths.
            if (identifier.starts_with("allow-")) {
                // Order matters as well as number: the composite comes first and the scope second,
                // as in "allow-exe-meta" with "read-meta" and "scope-exe-index". The lookups below
                // index both members, hence the fatal check.
                ASSERT_EQ(set.members.size(), 2u) << identifier;
                const PermissionEntry& composite = manifest.permissions.at(set.members[0]);
                const PermissionEntry& scope = manifest.permissions.at(set.members[1]);
                EXPECT_FALSE(composite.commands_allowed.empty()) << identifier;
                EXPECT_FALSE(composite.scope_allow.has_value()) << identifier;
                EXPECT_TRUE(scope.commands_allowed.empty()) << identifier;
                EXPECT_TRUE(scope.scope_allow.has_value()) << identifier;
            }
        }
    }
}

// Compares the common length as unsigned bytes, and if that part is equal puts the shorter string
// first, so "core" comes before "core:app". This is spelled out here so that the check does not
// lean on the comparison the maps themselves use.
bool byte_less(const std::string& a, const std::string& b) {
    const int order = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return order < 0 || (order == 0 && a.size() < b.size());
}

// Each key must be strictly less than the next, so two equal keys fail as well as two in the wrong
// order. Empty maps and maps of one element pass.
template <class Map>
void expect_byte_order(const Map& map, const std::string& what) {
    const std::string* previous = nullptr;
    for (const auto& item : map) {
        if (previous != nullptr) {
            EXPECT_TRUE(byte_less(*previous, item.first)) << what << ": " << item.first;
        }
        previous = &item.first;
    }
}

TEST(AccessManifests, MapsAreInByteOrder) {
    const AccessAuthority& acl = authority();
    expect_byte_order(acl.manifests(), "manifests");
    expect_byte_order(acl.grants(), "grants");
    for (const auto& [key, manifest] : acl.manifests()) {
        expect_byte_order(manifest.permissions, key);
        expect_byte_order(manifest.permission_sets, key);
        for (const auto& [identifier, entry] : manifest.permissions) {
            // An entry without a scope yields an empty list here, so the loop body is skipped. The
            // temporary vector lives until the loop ends.
            for (const ScopeValue& value : entry.scope_allow.value_or(std::vector<ScopeValue>{})) {
                std::vector<std::string> keys;
                for (const auto& item : value.items()) {
                    keys.push_back(item.key());
                }
                EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), byte_less)) << identifier;
            }
        }
    }
    // Names that sort differently by bytes than by words: "-" comes before every letter.
    const auto& fs_sets = acl.manifests().at("fs").permission_sets;
    // "allow-app-write-recursive" is followed by "allow-appcache-meta" because the two first
    // differ where one has "-" and the other "c". An order that ignored the dash would mix the two
    // families.
    EXPECT_EQ(fs_sets.begin()->first, "allow-app-meta");
    EXPECT_EQ(fs_sets.rbegin()->first, "deny-default");
    EXPECT_EQ(std::next(fs_sets.find("allow-app-write-recursive"))->first, "allow-appcache-meta");
    EXPECT_EQ(std::next(fs_sets.find("allow-temp-write-recursive"))->first, "allow-template-meta");
}

// The manifest whose entries concern the command key "plugin:<group>|<command>".
const PermissionManifest* manifest_of_group(const std::string& group) {
    // A group may exist as "core:<group>" or as a plain plugin, but not as both, since the command
    // key could not tell them apart; a clash is reported and the core manifest is used. The result
    // is null when neither exists, so callers must check it.
    const ManifestMap& manifests = authority().manifests();
    const auto core = manifests.find("core:" + group);
    const auto plugin = manifests.find(group);
    EXPECT_FALSE(core != manifests.end() && plugin != manifests.end()) << group;
    if (core != manifests.end()) {
        return &core->second;
    }
    return plugin != manifests.end() ? &plugin->second : nullptr;
}

TEST(AccessManifests, EveryGrantedKeyNamesAnAllowedCommand) {
    for (const auto& [key, grants] : authority().grants()) {
        std::string command = key;
        // A key without the "plugin:" prefix is one of the app's own commands, and the whole key
        // is then the command name.
        const PermissionManifest* manifest = &authority().manifests().at("__app-acl__");
        if (key.starts_with("plugin:")) {
            const std::size_t bar = key.find('|');
            ASSERT_NE(bar, std::string::npos) << key;
            // The prefix is 7 characters long. In "plugin:http|fetch" the bar is at 11, so the
            // group is the 4 characters "http" and the command is "fetch".
            const std::string group = key.substr(7, bar - 7);
            EXPECT_NE(group, "updater") << key;
            EXPECT_NE(group, "window-state") << key;
            manifest = manifest_of_group(group);
            ASSERT_NE(manifest, nullptr) << key;
            command = key.substr(bar + 1);
        }
        const auto allow = manifest->permissions.find("allow-" + kebab_case(command));
        ASSERT_NE(allow, manifest->permissions.end()) << key;
        const auto& allowed = allow->second.commands_allowed;
        // Membership is enough here, as an allow entry may list more than its own command:
        // "allow-write-file" also allows "open" and "write".
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), command), allowed.end()) << key;
    }
}

// How the own commands were granted: each grouping gives the commands of its permissions of
// "__app-acl__" to one window from local origins, and from the asset server's origin when
// `remote`. A command's local grants come first, in the order of the groupings, then its remote
// ones.
struct Grouping {
    std::string window;
    bool remote;
    std::vector<std::string> permissions;
};

// Replays the groupings into an expected list for each command and compares it with the stored
// grants. Order and repeats count: a command listed once in "desktop-updates" gets a local grant
// for "main" from each of the first two groupings, and then one remote grant from the first.
TEST(AccessManifests, OwnGroupingsResolveToTheOwnGrants) {
    const Grouping groupings[] = {
        {"main", true, {"desktop-updates"}},
        {"main", false, {"desktop-updates", "mox-main", "mox-presentation"}},
        {"mox-overlay", false, {"mox-overlay-control", "mox-presentation"}},
    };
    const PermissionManifest& own = authority().manifests().at("__app-acl__");
    // Per command: (local, window) in grant order.
    std::map<std::string, std::vector<std::pair<bool, std::string>>> resolved;
    // The origin has to be the outer loop. With the groupings outside, the remote grant of the
    // first grouping would come before the local grant of the second, and the lists would differ
    // from the stored ones.
    for (const bool local : {true, false}) {
        for (const Grouping& grouping : groupings) {
            if (!local && !grouping.remote) {
                continue;
            }
            for (const std::string& permission : grouping.permissions) {
                for (const std::string& command : own.permissions.at(permission).commands_allowed) {
                    resolved[command].emplace_back(local, grouping.window);
                }
            }
        }
    }
    std::map<std::string, std::vector<std::pair<bool, std::string>>> stored;
    for (const auto& [key, grants] : authority().grants()) {
        if (key.starts_with("plugin:")) {
            continue;
        }
        for (const CommandGrant& grant : grants) {
            ASSERT_EQ(grant.windows.size(), 1u) << key;
            EXPECT_TRUE(grant.webviews.empty()) << key;
            EXPECT_FALSE(grant.scope_id.has_value()) << key;
            if (!grant.context.is_local()) {
                // Only local or remote goes into the compared pairs, so the origin itself has to
                // be checked separately.
                EXPECT_EQ(grant.context.remote->source(), "http://localhost:44548") << key;
            }
            stored[key].emplace_back(grant.context.is_local(), grant.windows.front().source());
        }
    }
    // This is the number of commands of "__app-acl__" in the totals table, so the groupings leave
    // none of the app's own commands without a grant.
    EXPECT_EQ(resolved.size(), 23u);
    EXPECT_EQ(resolved, stored);
}

// Member, command and scope lists keep the order in which they were given, unlike the maps. These
// samples are lists that sorting would change, or positions within them, so a build step that
// sorted them would fail here.
TEST(AccessManifests, StoredOrdersThatDifferFromByteOrder) {
    const ManifestMap& manifests = authority().manifests();
    const auto members = [&](const std::string& key) {
        // Works only for a manifest with a default permission, which "__app-acl__" does not have.
        // The list is returned as a copy.
        return manifests.at(key).default_permission->members;
    };
    using Names = std::vector<std::string>;
    EXPECT_EQ(members("dialog"), (Names{"allow-message", "allow-save", "allow-open"}));
    EXPECT_EQ(members("opener"),
              (Names{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    EXPECT_EQ(members("fs"), (Names{"create-app-specific-dirs", "read-app-specific-dirs-recursive",
                                    "deny-default"}));
    EXPECT_EQ(members("core:app")[2], "allow-velmo-version");
    EXPECT_EQ(members("core:window")[17], "allow-title");
    EXPECT_EQ(members("core").front(), "core:path:default");
    EXPECT_EQ(members("updater"), (Names{"allow-check", "allow-download", "allow-install",
                                         "allow-download-and-install"}));

    const auto& fs = manifests.at("fs").permissions;
    EXPECT_EQ(fs.at("allow-write-file").commands_allowed, (Names{"write_file", "open", "write"}));
    // The deny entry names one command although its allow counterpart names three, which is why
    // `rule_commands` still counts "write_file".
    EXPECT_EQ(fs.at("deny-write-file").commands_denied, (Names{"write_file"}));
    // The write composite for files is the one for everything without mkdir.
    Names write_all = fs.at("write-all").commands_allowed;
    // The erase below removes whatever comes first, so it must be certain that this is "mkdir".
    ASSERT_EQ(write_all.front(), "mkdir");
    write_all.erase(write_all.begin());
    EXPECT_EQ(fs.at("write-files").commands_allowed, write_all);
    const auto paths = [&](const std::string& identifier) {
        Names out;
        for (const ScopeValue& value : fs.at(identifier).scope_allow.value()) {
            out.push_back(value.at("path").get<std::string>());
        }
        return out;
    };
    EXPECT_EQ(paths("scope-app-index"),
              (Names{"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}));
    EXPECT_EQ(paths("scope-app").size(), 10u);
    EXPECT_EQ(paths("scope-app")[1], "$APPCONFIG/*");
    EXPECT_EQ(paths("scope-data-recursive"), (Names{"$DATA", "$DATA/**"}));
    EXPECT_EQ(manifests.at("fs").permission_sets.at("allow-exe-meta").members,
              (Names{"read-meta", "scope-exe-index"}));

    Names urls;
    for (const ScopeValue& value :
         manifests.at("opener").permissions.at("allow-default-urls").scope_allow.value()) {
        urls.push_back(value.at("url").get<std::string>());
    }
    // These four URLs are the 4 scope values that the totals table gives for "opener".
    EXPECT_EQ(urls, (Names{"mailto:*", "tel:*", "http://*", "https://*"}));
}

#ifdef MERROWTALK_ACCESS_DUMP

struct DumpRun {
    // Stays -1 when the program could not be started or did not exit normally, so only a true exit
    // with 0 passes the test.
    int exit_code = -1;
    std::string output;
};

DumpRun run_dump() {
    DumpRun run;
    // The command goes through the shell, and the quotes keep a path with spaces in one piece.
    // Only standard output is read; a missing program still gives an open pipe, and shows up later
    // as the shell's exit code.
    FILE* pipe = ::popen((std::string("'") + MERROWTALK_ACCESS_DUMP + "'").c_str(), "r");
    if (pipe == nullptr) {
        return run;
    }
    char buffer[4096];
    std::size_t read = 0;
    while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, read);
    }
    // `pclose` waits for the program and yields a wait status, not an exit code. A program ended
    // by a signal has no exit code and is reported as -1.
    const int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

template <class Map>
std::vector<std::string> map_keys(const Map& map) {
    std::vector<std::string> keys;
    for (const auto& item : map) {
        keys.push_back(item.first);
    }
    return keys;
}

// Takes an `ordered_json` because that keeps the keys in the order of the text. A plain `json`
// object would sort them, and the order comparisons of the dump would prove nothing.
std::vector<std::string> json_keys(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Walks the authority and looks up each item in the dump. The key lists are compared first, so
// extra, missing or reordered keys are found too, and the fatal ones keep the lookups by key from
// throwing.
TEST(AccessDump, ParsesAndHoldsTheSameData) {
    const DumpRun run = run_dump();
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(support::parse_strict_json(run.output).ok());
    const auto dump = nlohmann::ordered_json::parse(run.output);
    EXPECT_EQ(json_keys(dump), (std::vector<std::string>{"manifests", "grants", "scopes"}));
    const AccessAuthority& acl = authority();

    ASSERT_EQ(json_keys(dump.at("manifests")), map_keys(acl.manifests()));
    std::size_t permissions = 0, sets = 0, scope_values = 0;
    for (const auto& [key, manifest] : acl.manifests()) {
        const auto& dumped = dump.at("manifests").at(key);
        EXPECT_EQ(json_keys(dumped), (std::vector<std::string>{"default", "permissions", "sets"}));
        if (manifest.default_permission) {
            EXPECT_EQ(dumped.at("default").get<std::vector<std::string>>(),
                      manifest.default_permission->members)
                << key;
        } else {
            EXPECT_TRUE(dumped.at("default").is_null()) << key;
        }
        EXPECT_EQ(json_keys(dumped.at("permissions")), map_keys(manifest.permissions)) << key;
        EXPECT_EQ(json_keys(dumped.at("sets")), map_keys(manifest.permission_sets)) << key;
        for (const auto& [identifier, entry] : dumped.at("permissions").items()) {
            const PermissionEntry& held = manifest.permissions.at(identifier);
            EXPECT_EQ(entry.at("allow").get<std::vector<std::string>>(), held.commands_allowed);
            EXPECT_EQ(entry.at("deny").get<std::vector<std::string>>(), held.commands_denied);
            // Both lists must be present in the dump even when the entry has no scope; `at` throws
            // if one is missing.
            scope_values += entry.at("scope").at("allow").size();
            scope_values += entry.at("scope").at("deny").size();
        }
        permissions += dumped.at("permissions").size();
        sets += dumped.at("sets").size();
    }
    EXPECT_EQ(permissions, 645u);
    EXPECT_EQ(sets, 151u);
    // The sum of the scope values in the totals table: 145 for "fs" and 4 for "opener".
    EXPECT_EQ(scope_values, 149u);
    // `ordered_json` compares objects member by member in sequence, so this literal fixes the
    // order of the keys within an entry as well as their values.
    EXPECT_EQ(dump.at("manifests").at("fs").at("permissions").at("scope-exe"),
              nlohmann::ordered_json::parse(
                  R"({"allow": [], "deny": [], "scope": {"allow": [{"path": "$EXE"},
                      {"path": "$EXE/*"}], "deny": []}})"));

    ASSERT_EQ(json_keys(dump.at("grants")), map_keys(acl.grants()));
    std::size_t grants = 0;
    for (const auto& [key, list] : acl.grants()) {
        const auto& dumped = dump.at("grants").at(key);
        ASSERT_EQ(dumped.size(), list.size()) << key;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const CommandGrant& grant = list[i];
            const auto& item = dumped.at(i);
            EXPECT_EQ(item.at("context"), grant.context.is_local() ? "local" : "remote") << key;
            EXPECT_EQ(item.at("url").is_null(), grant.context.is_local()) << key;
            EXPECT_EQ(item.at("windows").size(), grant.windows.size()) << key;
            EXPECT_EQ(item.at("windows").at(0), grant.windows.front().source()) << key;
            EXPECT_TRUE(item.at("webviews").empty()) << key;
            EXPECT_EQ(item.at("scope").is_null(), !grant.scope_id.has_value()) << key;
        }
        grants += list.size();
    }
    EXPECT_EQ(grants, 37u + 258u + 119u);
    // A command can have several grants from the same context for the same window that differ only
    // in scope, and one scope can serve several grants: 6 appears here both locally and remotely.
    EXPECT_EQ(dump.at("grants").at("plugin:http|fetch"), nlohmann::ordered_json::parse(R"([
                  {"context": "local", "url": null, "windows": ["main"], "webviews": [], "scope": 1},
                  {"context": "local", "url": null, "windows": ["main"], "webviews": [], "scope": 6},
                  {"context": "remote", "url": "http://localhost:44548", "windows": ["main"],
                   "webviews": [], "scope": 6}])"));

    // The keys are strings in JSON but follow the numeric order of the ids. Sorted as text, "10"
    // and "11" would come straight after "1".
    const std::vector<std::string> ids = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
    ASSERT_EQ(json_keys(dump.at("scopes")), ids);
    for (const auto& [id, scope] : acl.command_scopes()) {
        const auto& dumped = dump.at("scopes").at(std::to_string(id));
        ASSERT_EQ(dumped.at("allow").size(), scope.allow.size());
        for (std::size_t i = 0; i < scope.allow.size(); ++i) {
            // The scopes of commands hold URLs only, so each allowed value must have a "url"
            // string; `at` throws for another shape and the test fails.
            EXPECT_EQ(dumped.at("allow").at(i).at("url").get<std::string>(),
                      scope.allow[i].at("url").get<std::string>());
        }
        EXPECT_TRUE(dumped.at("deny").empty());
    }
}

#endif

} // namespace
} // namespace merrowtalk::context
