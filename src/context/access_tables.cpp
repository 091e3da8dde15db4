/*
 * Expands compact constexpr tables into the records of the access data: the manifest of the
 * program's own commands, the grant lists by command key, and the scopes that grants name by
 * number. The own commands feed both the manifest and the grants, while the built-in groups and
 * plug-ins contribute only grants here. Every grant list passes through build_list and
 * insert_list, where a pattern that does not compile or a repeated key ends the build with an
 * error. Grants and scopes are built separately and meet only through the id, so an id used in
 * kKeyGroups needs an entry from build_command_scopes.
 */
#include "context/access_tables.hpp"

#include "context/access_origin.hpp"
#include "context/window_labels.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace merrowtalk::context {

namespace {

constexpr std::string_view kMain = main_window_label;
constexpr std::string_view kOverlay = overlay_window_label;

enum class Context { local, remote };
// Which of a key's two scope ids a grant carries.
enum class Slot { none, a, b };

// One table row, which build_list turns into one CommandGrant. A remote row names no address,
// because build_list gives all of them the same one, kAssetServerOrigin.
struct GrantSpec {
    Context context;
    std::string_view window;
    Slot scope = Slot::none;
};

// Repeated rows are not merged: these three give three grants, in this order.
constexpr GrantSpec kUpdatesList[] = {
    {Context::local, kMain}, {Context::local, kMain}, {Context::remote, kMain}};
constexpr GrantSpec kMainLocalList[] = {{Context::local, kMain}};
constexpr GrantSpec kOverlayLocalList[] = {{Context::local, kOverlay}};
constexpr GrantSpec kPresentationList[] = {{Context::local, kMain}, {Context::local, kOverlay}};
constexpr GrantSpec kPairList[] = {{Context::local, kMain}, {Context::remote, kMain}};
constexpr GrantSpec kListenerList[] = {{Context::local, kMain},
                                       {Context::local, kOverlay},
                                       {Context::local, kMain},
                                       {Context::remote, kMain}};
constexpr GrantSpec kMessageList[] = {{Context::local, kMain}, {Context::remote, kMain},
                                      {Context::local, kMain}, {Context::remote, kMain},
                                      {Context::local, kMain}, {Context::remote, kMain}};
constexpr GrantSpec kRemoveList[] = {{Context::local, kMain},
                                     {Context::remote, kMain},
                                     {Context::local, kMain},
                                     {Context::remote, kMain}};
// With the slots 1 and 6 of "fetch" the grants carry the ids 1, 6 and 6: the local context gets
// both scopes, the remote one only that of slot b.
constexpr GrantSpec kFetchList[] = {{Context::local, kMain, Slot::a},
                                    {Context::local, kMain, Slot::b},
                                    {Context::remote, kMain, Slot::b}};
constexpr GrantSpec kOpenUrlList[] = {{Context::local, kMain, Slot::a},
                                      {Context::remote, kMain, Slot::a}};

// One caller grouping of the own commands: a permission of "__app-acl__" and the grant list its
// commands resolve to.
struct OwnGroupSpec {
    OwnGroup group;
    std::string_view permission;
    // Views one of the arrays above without copying it, so the array needs static storage.
    std::span<const GrantSpec> list;
};

// A command whose group has no row here is left out of the group permissions by build_app_manifest
// and makes build_command_grants fail, so a new OwnGroup value in use needs a row.
constexpr OwnGroupSpec kOwnGroups[] = {
    {OwnGroup::desktop_updates, "desktop-updates", kUpdatesList},
    {OwnGroup::mox_main, "mox-main", kMainLocalList},
    {OwnGroup::mox_overlay_control, "mox-overlay-control", kOverlayLocalList},
    {OwnGroup::mox_presentation, "mox-presentation", kPresentationList},
};

// Commands of a built-in group or plug-in sharing one grant list; keys are
// "plugin:" + group + "|" + command.
struct KeyGroup {
    std::string_view group;
    std::span<const GrantSpec> list;
    // Adjacent literals are joined without a separator, so a literal that is continued on the next
    // line must end in a space, or two command names fuse into one.
    std::string_view commands;
    // Read only for rows with Slot::a or Slot::b. With the other lists the default 0 never reaches
    // a grant.
    std::uint64_t scope_a = 0;
    std::uint64_t scope_b = 0;
};

// A group may have several rows, as "event" and "dialog" do for commands with different lists, but
// a command may stand only once per group, because its key would repeat.
constexpr KeyGroup kKeyGroups[] = {
    {"app", kPairList,
     "app_hide app_show bundle_type identifier name register_listener remove_listener "
     "supports_multiple_windows velmo_version version"},
    {"event", kPairList, "emit emit_to"},
    {"event", kListenerList, "listen unlisten"},
    {"image", kPairList, "from_bytes from_path new rgba size"},
    {"menu", kPairList,
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text"},
    {"path", kPairList,
     "basename dirname extname is_absolute join normalize resolve resolve_directory"},
    {"resources", kPairList, "close"},
    {"tray", kPairList,
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
     "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible"},
    {"webview", kPairList,
     "get_all_webviews internal_toggle_devtools print webview_position webview_size"},
    {"window", kPairList,
     "activity_name available_monitors current_monitor cursor_position get_all_windows "
     "inner_position inner_size internal_toggle_maximize is_always_on_top is_closable "
     "is_decorated is_enabled is_focused is_fullscreen is_maximizable is_maximized "
     "is_minimizable is_minimized is_resizable is_visible monitor_from_point outer_position "
     "outer_size primary_monitor scale_factor scene_identifier theme title"},
    {"window", kPairList,
     "center close create hide maximize minimize request_user_attention set_always_on_top "
     "set_closable set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_focus set_fullscreen set_icon "
     "set_ignore_cursor_events set_max_size set_maximizable set_min_size set_minimizable "
     "set_position set_resizable set_size set_skip_taskbar set_title show start_dragging "
     "unmaximize unminimize"},
    {"clipboard-manager", kPairList, "read_text write_text"},
    {"dialog", kPairList, "open save"},
    {"dialog", kMessageList, "message"},
    {"fs", kPairList, "copy_file exists mkdir open read_dir read_file rename write write_file"},
    {"fs", kRemoveList, "remove"},
    {"global-shortcut", kPairList, "is_registered register register_all unregister unregister_all"},
    {"notification", kPairList,
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types "
     "register_listener remove_active request_permission show"},
    {"os", kPairList, "arch exe_extension family hostname locale os_type platform version"},
    {"process", kPairList, "exit restart"},
    {"shell", kPairList, "execute open"},
    {"http", kFetchList, "fetch", 1, 6},
    {"http", kFetchList, "fetch_cancel", 2, 7},
    {"http", kFetchList, "fetch_send", 3, 8},
    {"http", kFetchList, "fetch_read_body", 4, 9},
    {"http", kFetchList, "fetch_cancel_body", 5, 10},
    {"opener", kOpenUrlList, "open_url", 11},
};

// The range has to cover the ids of the "http" rows above, 1 to 5 in slot a and 6 to 10 in slot b.
// The "opener" row uses 11.
constexpr std::uint64_t kFirstUpdateHostScope = 1;
constexpr std::uint64_t kLastUpdateHostScope = 10;
constexpr std::uint64_t kAnyWebScope = 11;

// Keeps the order of the rows and gives up at the first pattern that does not compile. Each grant
// gets exactly one window pattern, and its webviews list stays empty.
Result<std::vector<CommandGrant>> build_list(std::span<const GrantSpec> list, std::uint64_t scope_a,
                                             std::uint64_t scope_b) {
    std::vector<CommandGrant> grants;
    grants.reserve(list.size());
    for (const GrantSpec& spec : list) {
        CommandGrant grant;
        auto window = GlobPattern::compile(spec.window);
        if (!window) {
            return make_error(window.error());
        }
        grant.windows.push_back(std::move(*window));
        // GrantContext counts as local when it has no remote pattern, so skipping this step would
        // turn a remote row into a local grant.
        if (spec.context == Context::remote) {
            auto pattern = UrlPattern::compile(kAssetServerOrigin);
            if (!pattern) {
                return make_error(pattern.error());
            }
            grant.context.remote = std::move(*pattern);
        }
        // Slot::none leaves scope_id absent, which is not the same as an id of 0.
        if (spec.scope == Slot::a) {
            grant.scope_id = scope_a;
        } else if (spec.scope == Slot::b) {
            grant.scope_id = scope_b;
        }
        grants.push_back(std::move(grant));
    }
    return grants;
}

// The key is copied into the map, not moved, because the error text below still reads it.
Status insert_list(GrantMap& map, std::string key, std::span<const GrantSpec> list,
                   std::uint64_t scope_a, std::uint64_t scope_b) {
    auto grants = build_list(list, scope_a, scope_b);
    if (!grants) {
        return make_error(grants.error());
    }
    // Replacing a list would silently drop grants: a repeated key is a fault in the tables.
    if (!map.emplace(key, std::move(*grants)).second) {
        return make_error("command key " + key + " is listed twice");
    }
    return {};
}

// Accepts letters, digits, dots and hyphens, then an optional port of one to five digits.
// "example.org:8080" passes, while "*.example.org" fails on the star, "example.org/x" on the slash
// and "example.org:" on the empty port.
bool plain_host(std::string_view host) {
    const std::size_t colon = host.find(':');
    // Without a colon the count is npos, and substr then takes the whole text.
    const std::string_view name = host.substr(0, colon);
    const bool name_ok = !name.empty() && name.front() != '.' && name.front() != '-' &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                    (c >= '0' && c <= '9') || c == '.' || c == '-';
                         });
    if (!name_ok || colon == std::string_view::npos) {
        return name_ok;
    }
    // A second colon lands in this part and fails the digit test, as in "a:1:2".
    const std::string_view port = host.substr(colon + 1);
    return !port.empty() && port.size() <= 5 &&
           std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The inner braces form a key and value pair, so the JSON value becomes an object with one key.
ScopeValue url_value(std::string url) {
    return ScopeValue{{"url", std::move(url)}};
}

} // namespace

// The views point into `text`, which must outlive them; the tables pass string literals. Runs of
// spaces yield no empty words, so " a  b " gives "a" and "b".
std::vector<std::string_view> table_words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            break;
        }
        text.remove_prefix(start);
        // After the last word find answers npos, and min turns that into the end of the text.
        const std::size_t end = std::min(text.find(' '), text.size());
        out.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return out;
}

std::string kebab_case(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// Fills only the permissions map; the default permission, the sets and the scope schema stay
// empty. A command "do_it" gives "allow-do-it" and "deny-do-it", while the command lists inside
// keep the spelling "do_it".
PermissionManifest build_app_manifest(OwnCommands own) {
    PermissionManifest manifest;
    const auto add = [&](PermissionEntry entry) {
        // Copied beforehand because the entry is moved in the same call that takes the key. If an
        // identifier is already present, emplace keeps the earlier entry and reports nothing here.
        std::string identifier = entry.identifier;
        manifest.permissions.emplace(std::move(identifier), std::move(entry));
    };
    for (const OwnCommand& command : own) {
        // The empty braces leave the scopes and platforms absent, not present with empty lists.
        add({"allow-" + kebab_case(command.name), {std::string(command.name)}, {}, {}, {}, {}});
        add({"deny-" + kebab_case(command.name), {}, {std::string(command.name)}, {}, {}, {}});
    }
    for (const OwnGroupSpec& group : kOwnGroups) {
        PermissionEntry entry{std::string(group.permission), {}, {}, {}, {}, {}};
        for (const OwnCommand& command : own) {
            if (command.group == group.group) {
                entry.commands_allowed.emplace_back(command.name);
            }
        }
        add(std::move(entry));
    }
    return manifest;
}

// Own commands are keyed by their bare name, the others with the "plugin:" prefix. The first
// failure ends the build, so a caller never receives a partly filled map.
Result<GrantMap> build_command_grants(OwnCommands own) {
    GrantMap map;
    for (const OwnCommand& command : own) {
        const auto* group =
            std::find_if(std::begin(kOwnGroups), std::end(kOwnGroups),
                         [&](const OwnGroupSpec& g) { return g.group == command.group; });
        if (group == std::end(kOwnGroups)) {
            return make_error("command " + std::string(command.name) + " has no caller grouping");
        }
        // The scope ids can be 0 because no list in kOwnGroups uses a slot.
        if (auto status = insert_list(map, std::string(command.name), group->list, 0, 0); !status) {
            return make_error(status.error());
        }
    }
    for (const KeyGroup& group : kKeyGroups) {
        for (std::string_view command : table_words(group.commands)) {
            // For example "plugin:http|fetch".
            std::string key = "plugin:" + std::string(group.group) + "|" + std::string(command);
            auto status =
                insert_list(map, std::move(key), group.list, group.scope_a, group.scope_b);
            if (!status) {
                return make_error(status.error());
            }
        }
    }
    return map;
}

// Each of the ids 1 to 10 gets its own entry with the same two addresses, and all deny lists stay
// empty.
Result<CommandScopeMap> build_command_scopes(std::string_view update_host) {
    // The host goes into address patterns; a wildcard or a path in it would widen the scope.
    if (!plain_host(update_host)) {
        return make_error("update host \"" + std::string(update_host) +
                          "\" is not a plain host name");
    }
    CommandScopeMap scopes;
    const std::string host(update_host);
    for (std::uint64_t id = kFirstUpdateHostScope; id <= kLastUpdateHostScope; ++id) {
        scopes[id].allow = {url_value("https://" + host + "/*"),
                            url_value("https://www." + host + "/*")};
    }
    scopes[kAnyWebScope].allow = {url_value("http://*"), url_value("https://*")};
    return scopes;
}

} // namespace merrowtalk::context
