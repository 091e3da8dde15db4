/*
 * Checks which commands a window may call from which origin, using the grant table built from the
 * application's own commands and an update host. An origin text goes through classify_origin,
 * resolve_grants matches it with the command key and the labels, and scope_for gathers the scopes
 * of the grants that admitted the call. Other tests read the table and the manifests directly and
 * pin their exact sizes, so a changed permission shows up here as a changed number. The table is
 * built once and shared read-only; the host name tests build their own.
 */
#include "app/command_table.hpp"
#include "context/access_authority.hpp"
#include "context/access_tables.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace merrowtalk::context {
namespace {

constexpr const char* kUpdateHost = "updates.example.org";

// Built at the first call and then shared by the tests, which get only a const reference.
const AccessAuthority& authority() {
    static const AccessAuthority built = [] {
        AppConfig config;
        config.update_host = kUpdateHost;
        auto result = build_access_authority(config, app::own_commands);
        if (!result) {
            // ADD_FAILURE records the error but does not leave the function. There is no authority
            // to return at this point, so the process is stopped.
            ADD_FAILURE() << result.error();
            std::abort();
        }
        return std::move(result).value();
    }();
    return built;
}

// The message repeats the key exactly as it was asked for, wrong case and spaces included. For the
// empty key two spaces stand between "Command" and "not".
std::string refusal(const std::string& key) {
    return "Command " + key + " not allowed by ACL";
}

constexpr const char* kAsset = "http://localhost:44548";
constexpr const char* kLocal = "merrowtalk://localhost";

// One call and its expected outcome. The window's name serves as the web view's label as well.
struct CallCase {
    std::string key;
    std::string window;
    std::string origin;
    // How many grants admit the call; absent when it is refused.
    std::optional<std::size_t> admitted;
};

TEST(AccessAuthority, DecidesCalls) {
    // An empty optional stands for a refusal. It is not the same as 0, which means that the call
    // is admitted without any grant, as for the channel command.
    const std::optional<std::size_t> refused;
    // The asset server's origin is served by the local grants as well as by the remote ones that
    // name it, while the local origin gets the local grants alone. That is why
    // "plugin:event|listen" from main counts 3 at the asset server, two local and one remote, and
    // 2 at the local origin. A command with a single local grant, such as mox_begin_session,
    // counts 1. Scheme and host are compared without regard to case; window labels and command
    // keys are not.
    const CallCase cases[] = {
        // Own commands by window.
        {"mox_begin_session", "main", kAsset, 1},
        {"mox_begin_session", "mox-overlay", kAsset, refused},
        {"mox_start_drag", "main", kAsset, refused},
        {"mox_start_drag", "mox-overlay", kAsset, 1},
        {"mox_overlay_ready", "mox-overlay", kLocal, 1},
        {"desktop_update_check", "mox-overlay", kAsset, refused},
        {"desktop_update_check", "main", kAsset, 3},
        {"desktop_update_check", "main", kLocal, 2},
        {"mox_snapshot", "main", kAsset, 1},
        {"mox_snapshot", "mox-overlay", kAsset, 1},
        {"mox_action", "main", kAsset, 1},
        {"mox_action", "mox-overlay", "http://localhost:44548/mox-overlay.html", 1},
        // The asset server's origin with any path, query and fragment.
        {"mox_begin_session", "main", "http://localhost:44548/", 1},
        {"mox_begin_session", "main", "http://localhost:44548/index.html?room=1#top", 1},
        {"mox_begin_session", "main", "HTTP://LOCALHOST:44548", 1},
        // Neither local nor the asset server.
        {"mox_begin_session", "main", "http://localhost:44549", refused},
        {"mox_begin_session", "main", "http://localhost", refused},
        {"mox_begin_session", "main", "http://127.0.0.1:44548", refused},
        {"mox_begin_session", "main", "http://[::1]:44548", refused},
        {"mox_begin_session", "main", "https://localhost:44548", refused},
        {"mox_begin_session", "main", "http://example.com", refused},
        {"mox_begin_session", "main", "merrowtalk://example", refused},
        {"mox_begin_session", "main", "null", refused},
        {"mox_begin_session", "main", "", refused},
        {"desktop_update_check", "main", "http://localhost:44549", refused},
        {"plugin:window|title", "main", "http://example.com", refused},
        {"plugin:window|title", "main", "http://localhost.example.com:44548", refused},
        // Core commands.
        {"plugin:window|title", "main", kAsset, 2},
        {"plugin:window|title", "main", "http://localhost:44548/index.html?a=b#c", 2},
        {"plugin:window|title", "main", kLocal, 1},
        {"plugin:window|start_dragging", "main", kAsset, 2},
        {"plugin:window|start_dragging", "mox-overlay", kAsset, refused},
        {"plugin:window|unminimize", "main", kAsset, 2},
        {"plugin:event|listen", "mox-overlay", kAsset, 1},
        {"plugin:event|listen", "mox-overlay", kLocal, 1},
        {"plugin:event|listen", "mox-overlay", "http://example.com", refused},
        {"plugin:event|listen", "main", kAsset, 3},
        {"plugin:event|listen", "main", kLocal, 2},
        {"plugin:event|unlisten", "mox-overlay", kAsset, 1},
        {"plugin:event|emit", "mox-overlay", kAsset, refused},
        {"plugin:event|emit_to", "mox-overlay", kAsset, refused},
        {"plugin:event|emit", "main", kAsset, 2},
        // Manifest commands without a key.
        {"plugin:app|exit", "main", kAsset, refused},
        {"plugin:app|version", "main", kAsset, 2},
        {"plugin:webview|create_webview_window", "main", kAsset, refused},
        {"plugin:window|set_progress_bar", "main", kAsset, refused},
        {"plugin:window|destroy", "main", kLocal, refused},
        // Unknown windows.
        {"plugin:window|title", "settings", kAsset, refused},
        {"plugin:window|title", "Main", kAsset, refused},
        {"plugin:window|title", "", kAsset, refused},
        {"mox_snapshot", "mox-overlay-2", kAsset, refused},
        // Keys compare exactly.
        {"Mox_begin_session", "main", kAsset, refused},
        {"plugin:Window|title", "main", kAsset, refused},
        {"PLUGIN:window|title", "main", kAsset, refused},
        {"window|title", "main", kAsset, refused},
        {"plugin:window|title ", "main", kAsset, refused},
        {"plugin:mox_begin_session", "main", kAsset, refused},
        {"nonexistent", "main", kAsset, refused},
        {"", "main", kAsset, refused},
        // Plug-in commands.
        {"plugin:notification|notify", "main", kAsset, 2},
        {"plugin:notification|notify", "main", kLocal, 1},
        {"plugin:notification|notify", "mox-overlay", kAsset, refused},
        {"plugin:os|hostname", "main", kAsset, 2},
        {"plugin:shell|execute", "main", kAsset, 2},
        {"plugin:shell|spawn", "main", kAsset, refused},
        {"plugin:opener|open_url", "main", kAsset, 2},
        {"plugin:opener|open_path", "main", kAsset, refused},
        {"plugin:opener|reveal_item_in_dir", "main", kAsset, refused},
        {"plugin:updater|check", "main", kAsset, refused},
        {"plugin:window-state|save_window_state", "main", kAsset, refused},
        {"plugin:dialog|message", "main", kAsset, 6},
        {"plugin:dialog|message", "main", kLocal, 3},
        {"plugin:fs|remove", "main", kAsset, 4},
        {"plugin:http|fetch", "main", kAsset, 3},
        {"plugin:http|fetch", "main", kLocal, 2},
        {"plugin:http|fetch", "mox-overlay", kAsset, refused},
        // The channel command passes without a grant.
        {std::string(kChannelFetchCommand), "main", kAsset, 0},
        {std::string(kChannelFetchCommand), "anything", "null", 0},
    };
    for (const CallCase& c : cases) {
        const auto result =
            authority().resolve_grants(c.key, c.window, c.window, classify_origin(c.origin));
        const std::string what = c.key + " from " + c.window + " at " + c.origin;
        if (c.admitted) {
            // The error is read only when the assertion fails, so an admitted result is never
            // asked for one.
            ASSERT_TRUE(result.ok()) << what << ": " << result.error();
            EXPECT_EQ(result->size(), *c.admitted) << what;
        } else {
            ASSERT_FALSE(result.ok()) << what;
            // A refusal has the same wording whether the command, the window or the origin was the
            // reason, so the caller cannot tell these apart.
            EXPECT_EQ(result.error(), refusal(c.key)) << what;
        }
    }
}

// The window is the overlay here and only the web view is called "main". The same key from a
// window called "main" is admitted in the table above, so the window's label is what decides.
TEST(AccessAuthority, WebViewPatternsAdmitNothingHere) {
    // No grant has web-view patterns, so the web view's label alone never admits a call.
    const auto result = authority().resolve_grants("mox_begin_session", "mox-overlay", "main",
                                                   classify_origin(kAsset));
    EXPECT_FALSE(result.ok());
}

// Lists the scope ids in the order of the grants and keeps repeats. Real ids start at 1, so 0 can
// stand for a grant without a scope.
std::vector<std::uint64_t> scope_ids(const std::vector<const CommandGrant*>& grants) {
    std::vector<std::uint64_t> ids;
    for (const CommandGrant* grant : grants) {
        ids.push_back(grant->scope_id.value_or(0));
    }
    return ids;
}

TEST(AccessAuthority, HttpCommandsCarryTheUpdateHostScopes) {
    const char* keys[] = {"plugin:http|fetch", "plugin:http|fetch_cancel", "plugin:http|fetch_send",
                          "plugin:http|fetch_read_body", "plugin:http|fetch_cancel_body"};
    const ScopeValue host = {{"url", "https://updates.example.org/*"}};
    const ScopeValue www = {{"url", "https://www.updates.example.org/*"}};
    // Two permissions cover the same five commands with a scope for each: ids 1 to 5 belong to the
    // first and 6 to 10 to the second. For the first key, i = 0, the asset server gets 1, 6, 6,
    // since the second permission has both a local and a remote grant; the local origin gets 1 and
    // 6. For the last key, i = 4, the ids are 5, 10, 10. The order of the keys above must
    // therefore follow the order of numbering.
    for (std::uint64_t i = 0; i < 5; ++i) {
        const auto asset =
            authority().resolve_grants(keys[i], "main", "main", classify_origin(kAsset));
        ASSERT_TRUE(asset.ok()) << keys[i];
        EXPECT_EQ(scope_ids(*asset), (std::vector<std::uint64_t>{i + 1, i + 6, i + 6})) << keys[i];
        const auto local =
            authority().resolve_grants(keys[i], "main", "main", classify_origin(kLocal));
        ASSERT_TRUE(local.ok()) << keys[i];
        EXPECT_EQ(scope_ids(*local), (std::vector<std::uint64_t>{i + 1, i + 6})) << keys[i];

        const CommandScope scope = authority().scope_for(*asset);
        // A scope named by several grants is taken once. Ids 1, 6, 6 give two entries for scope 1
        // and two for scope 6, four in all and not six. Equal entries from different scopes are
        // both kept.
        EXPECT_EQ(scope.allow, (std::vector<ScopeValue>{host, www, host, www})) << keys[i];
        EXPECT_TRUE(scope.deny.empty());
    }
}

TEST(AccessAuthority, OpenUrlCarriesOnlyPlainWebAddresses) {
    const auto admitted = authority().resolve_grants("plugin:opener|open_url", "main", "main",
                                                     classify_origin(kAsset));
    ASSERT_TRUE(admitted.ok());
    // A local and a remote grant share scope 11, and it again contributes its two entries only
    // once.
    EXPECT_EQ(scope_ids(*admitted), (std::vector<std::uint64_t>{11, 11}));
    const CommandScope scope = authority().scope_for(*admitted);
    EXPECT_EQ(scope.allow,
              (std::vector<ScopeValue>{{{"url", "http://*"}}, {{"url", "https://*"}}}));
    EXPECT_TRUE(scope.deny.empty());
}

// Being admitted and having a scope are separate matters: these grants carry no scope id, and
// scope_for answers with empty lists instead of an error.
TEST(AccessAuthority, CoreCommandsCarryNoScope) {
    const auto admitted =
        authority().resolve_grants("plugin:window|title", "main", "main", classify_origin(kAsset));
    ASSERT_TRUE(admitted.ok());
    const CommandScope scope = authority().scope_for(*admitted);
    EXPECT_TRUE(scope.allow.empty());
    EXPECT_TRUE(scope.deny.empty());
}

bool is_core_key(const std::string& key) {
    static const std::set<std::string> groups = {"app",       "event", "image",   "menu",  "path",
                                                 "resources", "tray",  "webview", "window"};
    const std::size_t bar = key.find('|');
    // The prefix "plugin:" is seven characters long. In "plugin:window|title" the bar is at 13, so
    // the group is the six characters from 7, "window". "plugin:window-state|..." yields
    // "window-state" and does not count as core. Without a bar, substr simply runs to the end of
    // the key. The prefix test has to come first, because substr throws on a key shorter than
    // seven characters.
    return key.starts_with("plugin:") && groups.contains(key.substr(7, bar - 7));
}

TEST(AccessAuthority, TableSizes) {
    const AccessAuthority& acl = authority();
    // Counts for one family of commands. Each grant is either local or remote; scoped and overlay
    // count some of the same grants again, so they are not parts of a sum.
    struct Tally {
        std::size_t keys = 0, grants = 0, local = 0, remote = 0, scoped = 0, overlay = 0;
    } own, core, plugin;
    for (const auto& [key, grants] : acl.grants()) {
        Tally& tally = !key.starts_with("plugin:") ? own : is_core_key(key) ? core : plugin;
        ++tally.keys;
        for (const CommandGrant& grant : grants) {
            ++tally.grants;
            // The conditional yields the chosen counter itself, not a copy, so the increment lands
            // in the tally.
            ++(grant.context.is_local() ? tally.local : tally.remote);
            tally.scoped += grant.scope_id.has_value();
            // With exactly one window pattern in each grant, looking only at the front pattern
            // below is enough. It has to be an assertion that stops the test, as front() on an
            // empty list is undefined.
            ASSERT_EQ(grant.windows.size(), 1u) << key;
            EXPECT_TRUE(grant.webviews.empty()) << key;
            tally.overlay += grant.windows.front().source() == "mox-overlay";
            if (!grant.context.is_local()) {
                // The asset server is the one remote origin in the whole table; a grant for any
                // other address fails here.
                EXPECT_EQ(grant.context.remote->source(), "http://localhost:44548") << key;
            }
        }
    }
    // The families add up to this total: 23 own, 127 core and 54 plug-in keys make 204. Adding or
    // removing a command changes both its family's number and this one.
    EXPECT_EQ(acl.grants().size(), 204u);
    EXPECT_EQ(own.keys, 23u);
    EXPECT_EQ(own.grants, 37u);
    EXPECT_EQ(own.remote, 6u);
    // Five commands belong to the overlay's own control permission and two, mox_snapshot and
    // mox_action, are shared with the main window.
    EXPECT_EQ(own.overlay, 7u);
    EXPECT_EQ(core.keys, 127u);
    EXPECT_EQ(core.grants, 258u);
    EXPECT_EQ(core.local, 131u);
    EXPECT_EQ(core.remote, 127u);
    // These are listen and unlisten; the overlay may receive events but not emit them.
    EXPECT_EQ(core.overlay, 2u);
    EXPECT_EQ(plugin.keys, 54u);
    EXPECT_EQ(plugin.grants, 119u);
    EXPECT_EQ(plugin.local, 62u);
    EXPECT_EQ(plugin.remote, 57u);
    // The five HTTP commands have three grants each and open_url has two, all of them scoped: 5 *
    // 3 + 2 = 17.
    EXPECT_EQ(plugin.scoped, 17u);
    EXPECT_EQ(own.scoped + core.scoped, 0u);
    // The remote grants of the three families together: 6 + 127 + 57 = 190.
    EXPECT_EQ(own.remote + core.remote + plugin.remote, 190u);
    EXPECT_EQ(acl.grants().begin()->first, "desktop_update_check");
    EXPECT_EQ(acl.grants().rbegin()->first, "plugin:window|unminimize");
    // Nothing is forbidden by an explicit denial: a refused call is one that no grant admits.
    EXPECT_TRUE(acl.denied_grants().empty());
    EXPECT_TRUE(acl.global_scopes().empty());
    EXPECT_TRUE(acl.own_permissions());
    // Ten scopes for the HTTP commands and one for open_url. With 11 entries, a first id of 1 and
    // a last of 11, the numbering has no gaps.
    EXPECT_EQ(acl.command_scopes().size(), 11u);
    EXPECT_EQ(acl.command_scopes().begin()->first, 1u);
    EXPECT_EQ(acl.command_scopes().rbegin()->first, 11u);
}

// The main window has the same local grant twice, and the builder keeps both. Merging them would
// change the counts of the call table, where listen from main expects 3 at the asset server and 2
// at the local origin. The order of the list is pinned too.
TEST(AccessAuthority, ListenerListKeepsItsRepeatedGrant) {
    const auto& list = authority().grants().at("plugin:event|listen");
    ASSERT_EQ(list.size(), 4u);
    const char* windows[] = {"main", "mox-overlay", "main", "main"};
    const bool local[] = {true, true, true, false};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list[i].windows.front().source(), windows[i]);
        EXPECT_EQ(list[i].context.is_local(), local[i]);
    }
}

TEST(AccessAuthority, AppManifest) {
    const auto& manifests = authority().manifests();
    ASSERT_EQ(manifests.size(), 23u);
    EXPECT_EQ(manifests.begin()->first, kAppManifestKey);
    const PermissionManifest& manifest = manifests.at(std::string(kAppManifestKey));
    EXPECT_FALSE(manifest.default_permission.has_value());
    EXPECT_TRUE(manifest.permission_sets.empty());
    EXPECT_FALSE(manifest.global_scope_schema.has_value());
    // An allow and a deny entry for each of the 23 own commands make 46. The other four are the
    // named groups checked below: mox-presentation, desktop-updates, mox-main and
    // mox-overlay-control.
    EXPECT_EQ(manifest.permissions.size(), 50u);

    // An allow- entry and a deny- entry mirror each other: each names its command in one list and
    // leaves the other empty.
    const PermissionEntry& allow = manifest.permissions.at("allow-desktop-update-prepare-install");
    EXPECT_EQ(allow.commands_allowed, std::vector<std::string>{"desktop_update_prepare_install"});
    EXPECT_TRUE(allow.commands_denied.empty());
    const PermissionEntry& deny = manifest.permissions.at("deny-mox-hit-regions");
    EXPECT_TRUE(deny.commands_allowed.empty());
    EXPECT_EQ(deny.commands_denied, std::vector<std::string>{"mox_hit_regions"});
    // The order of the commands is compared as well, here and in the lists below, so reordering a
    // permission fails the test.
    EXPECT_EQ(manifest.permissions.at("mox-presentation").commands_allowed,
              (std::vector<std::string>{"mox_snapshot", "mox_action"}));
    EXPECT_EQ(manifest.permissions.at("desktop-updates").commands_allowed.front(),
              "desktop_update_snapshot");
    EXPECT_EQ(manifest.permissions.at("mox-main").commands_allowed,
              (std::vector<std::string>{
                  "mox_begin_session", "mox_sync_preferences", "mox_publish_message",
                  "mox_reconcile", "mox_pause", "mox_clear_session", "mox_reset_position",
                  "mox_test_notification", "mox_retry_overlay", "mox_navigation_result"}));
    EXPECT_EQ(manifest.permissions.at("mox-overlay-control").commands_allowed,
              (std::vector<std::string>{"mox_overlay_ready", "mox_hit_regions", "mox_start_drag",
                                        "mox_finish_drag", "mox_overlay_error"}));
    // The identifier is stored twice, as the key of the map and inside the entry, and the two must
    // agree. The application's own permissions carry no scope and no platform limits.
    for (const auto& [identifier, entry] : manifest.permissions) {
        EXPECT_EQ(identifier, entry.identifier);
        EXPECT_FALSE(entry.scope_allow || entry.scope_deny || entry.platforms) << identifier;
    }
    // Every own command has its allow- and deny- pair.
    for (const auto& [key, grants] : authority().grants()) {
        if (key.starts_with("plugin:")) {
            continue;
        }
        // Commands are written with underscores and permissions with hyphens: mox_begin_session
        // becomes mox-begin-session, which needs allow-mox-begin-session and
        // deny-mox-begin-session.
        std::string kebab = key;
        std::replace(kebab.begin(), kebab.end(), '_', '-');
        EXPECT_TRUE(manifest.permissions.contains("allow-" + kebab)) << key;
        EXPECT_TRUE(manifest.permissions.contains("deny-" + kebab)) << key;
    }
}

TEST(BuildAccessAuthority, UpdateHostMustBeAPlainHostName) {
    for (const char* host : {"", "*", "*.example.org", "example.org/path", "user@example.org",
                             "example.org:", "example.org:port", ".example.org", "exa mple.org"}) {
        AppConfig config;
        config.update_host = host;
        EXPECT_FALSE(build_access_authority(config, app::own_commands).ok()) << host;
    }
    AppConfig config;
    config.update_host = "updates.example.org:8443";
    const auto built = build_access_authority(config, app::own_commands);
    ASSERT_TRUE(built.ok()) << built.error();
    EXPECT_EQ(built->command_scopes().at(10).allow.back(),
              (ScopeValue{{"url", "https://www.updates.example.org:8443/*"}}));
}

// The two flags are separate answers: an origin may be local, the asset server or neither, and no
// case here expects both.
struct OriginCase {
    std::string origin;
    std::vector<std::string> custom_schemes;
    bool local;
    bool asset_server;
};

TEST(ClassifyOrigin, LocalRemoteAndTheAssetServer) {
    const std::vector<std::string> none;
    const std::vector<std::string> own = {"merrowtalk"};
    const OriginCase cases[] = {
        {"merrowtalk://localhost", none, true, false},
        {"merrowtalk://localhost/index.html?x#y", none, true, false},
        {"MERROWTALK://LOCALHOST", none, true, false},
        {"merrowtalk://localhost:1234", none, true, false},
        {"http://localhost", none, false, false},
        {"https://localhost", none, false, false},
        {"merrowtalk://other", none, false, false},
        {"merrowtalk://merrowtalk.localhost", none, false, false},
        {"merrowtalk://merrowtalk.localhost", own, true, false},
        {"merrowtalk://ipc.localhost", own, false, false},
        {"http://merrowtalk.localhost", own, false, false},
        {"merrowtalk://.localhost", own, false, false},
        {"http://localhost:44548", none, false, true},
        {"http://localhost:44548/mox-overlay.html?a#b", none, false, true},
        {"https://localhost:44548", none, false, false},
        {"http://localhost:44549", none, false, false},
        {"null", none, false, false},
    };
    for (const OriginCase& c : cases) {
        OriginRules rules;
        // The list is empty in most cases, which shows that the basic rules hold without any
        // registered scheme.
        rules.custom_schemes = c.custom_schemes;
        const Origin origin = classify_origin(c.origin, rules);
        EXPECT_EQ(origin.is_local(), c.local) << c.origin;
        EXPECT_EQ(origin.asset_server, c.asset_server) << c.origin;
    }
    // "null" is what browsers send for an opaque origin. It leaves the url absent, so code that
    // reads the url has to check for it first.
    EXPECT_FALSE(classify_origin("null").url.has_value());
}

} // namespace
} // namespace merrowtalk::context
