/*
 * Expands compact text tables into the permission manifests of the built-in groups and plug-ins.
 * The entry point walks kManifests, and build_manifest turns a row into a default permission,
 * generated allow and deny entries, written-out entries, directory groups and sets. Insertions
 * replace what has the same identifier, so this order decides which definition survives. The
 * tables hold views of string literals, while the manifests receive owned strings. Names listed in
 * sets and default permissions are stored as text and not looked up here, so renaming an entry
 * means searching the tables for its uses.
 */
#include "context/access_manifests.hpp"

#include "context/access_tables.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace merrowtalk::context {

namespace {

// An entry written out because it departs from the allow-/deny- rule: it replaces the rule's
// entry of the same identifier, or stands beside the rule's entries.
struct EntrySpec {
    std::string_view identifier;
    // Command names separated by spaces, like the other lists in these tables. They may differ
    // from the identifier: "allow-ask" allows "message".
    std::string_view allowed;
    std::string_view denied = {};
    // Scope allow values, each a map with the single key `scope_key`.
    std::string_view scope_key = {};
    // Read only when scope_key is set; written_entry ignores it otherwise.
    std::string_view scope_values = {};
};

// A set names other permissions and holds no commands or scope values of its own.
struct SetSpec {
    std::string_view identifier;
    std::string_view members;
};

// A group of base directories that the file-system scopes name together; most groups are one
// directory of the same name.
struct DirectoryGroup {
    // Serves twice: as the middle part of the generated identifiers and, when directories is
    // empty, as the directory itself.
    std::string_view name;
    // In the order the scopes list them; empty for the group's own directory alone.
    std::string_view directories = {};
};

// One row of kManifests. The lists are string literals that C++ joins across source lines, so a
// line that is followed by another must end in a space, or the words on both sides of the break
// fuse into one unknown name.
struct ManifestSpec {
    // The manifest's key in the map; rows are kept sorted by it, which a static_assert below
    // enforces.
    std::string_view key;
    // Each command has an "allow-" entry that allows it alone and a "deny-" entry that denies it
    // alone.
    std::string_view commands;
    // The default permission's members in stored order. A command name stands for its "allow-"
    // entry; an identifier is written out (it holds a "-" or a ":", which command names never do).
    std::string_view default_members;
    // Applied after the generated entries, which is what lets an entry here replace one of them.
    std::span<const EntrySpec> entries = {};
    // Directory groups, each with the scope permissions of kScopeRules and the sets of kSetRules.
    std::span<const DirectoryGroup> directory_groups = {};
    // Sets go to permission_sets, a map separate from the entries, so a set does not replace an
    // entry of the same name.
    std::span<const SetSpec> sets = {};
};

// A directory group's scope permission "scope-" + group + suffix holds, for each of its
// directories, the directory's variable and, when `child` is given, the variable followed by it.
struct ScopeRule {
    // Empty for the plain scope, which gives "scope-home" for the group "home".
    std::string_view suffix;
    std::string_view child;
};

constexpr ScopeRule kScopeRules[] = {{"", "/*"}, {"-index", ""}, {"-recursive", "/**"}};

// A directory group's set "allow-" + group + suffix pairs a composite permission with one of the
// group's scope permissions.
struct SetRule {
    std::string_view suffix;
    // Has to be the identifier of an entry in kFsEntries, such as "read-all"; it is copied into
    // the set as it stands.
    std::string_view composite;
    // Has to equal a suffix in kScopeRules, since the set refers to the scope permission by its
    // composed name.
    std::string_view scope_suffix;
};

// For the group "home" the row "-read-recursive" gives the set "allow-home-read-recursive" with
// the members "read-all" and "scope-home-recursive".
constexpr SetRule kSetRules[] = {
    {"-meta", "read-meta", "-index"}, {"-meta-recursive", "read-meta", "-recursive"},
    {"-read", "read-all", ""},        {"-read-recursive", "read-all", "-recursive"},
    {"-write", "write-all", ""},      {"-write-recursive", "write-all", "-recursive"},
};

// ask and confirm are not in the dialog command list, so the general rule makes no entries for
// them. These four stand beside the generated ones and act on the message command, which means
// that denying ask also denies message.
constexpr EntrySpec kDialogEntries[] = {
    {"allow-ask", "message"},
    {"allow-confirm", "message"},
    {"deny-ask", "", "message"},
    {"deny-confirm", "", "message"},
};

// Two composites end with the name of a scope permission where a command belongs. They are kept
// as they stand: such a name allows no command, and no grant names it.
constexpr EntrySpec kFsEntries[] = {
    {"allow-read-text-file-lines", "read_text_file_lines read_text_file_lines_next"},
    {"allow-write-file", "write_file open write"},
    {"deny-webview-data-linux", ""},
    {"deny-webview-data-windows", ""},
    {"scope", ""},
    {"create-app-specific-dirs", "mkdir scope-app-index"},
    {"read-all", "read_dir read_file read open read_text_file read_text_file_lines "
                 "read_text_file_lines_next seek stat lstat fstat exists watch unwatch"},
    {"read-app-specific-dirs-recursive", "read_dir read_file read_text_file read_text_file_lines "
                                         "read_text_file_lines_next exists scope-app-recursive"},
    {"read-dirs", "read_dir stat lstat fstat exists"},
    {"read-files", "read_file read open read_text_file read_text_file_lines "
                   "read_text_file_lines_next seek stat lstat fstat exists"},
    {"read-meta", "read_dir stat lstat fstat exists size"},
    {"write-all",
     "mkdir create copy_file remove rename truncate ftruncate write write_file write_text_file"},
    {"write-files",
     "create copy_file remove rename truncate ftruncate write write_file write_text_file"},
};

// Only "app" spans several directories; the other groups fall back to their own name. With 25
// groups, the three scope rules yield 75 permissions and the six set rules 150 sets.
constexpr DirectoryGroup kFsDirectoryGroups[] = {
    {"app", "appconfig appdata applocaldata appcache applog"},
    {"appcache"},
    {"appconfig"},
    {"appdata"},
    {"applocaldata"},
    {"applog"},
    {"audio"},
    {"cache"},
    {"config"},
    {"data"},
    {"desktop"},
    {"document"},
    {"download"},
    {"exe"},
    {"font"},
    {"home"},
    {"localdata"},
    {"log"},
    {"picture"},
    {"public"},
    {"resource"},
    {"runtime"},
    {"temp"},
    {"template"},
    {"video"},
};

// The default permission of fs lists this set by name. Its two members are entries in kFsEntries
// that are written without any commands.
constexpr SetSpec kFsSets[] = {
    {"deny-default", "deny-webview-data-linux deny-webview-data-windows"},
};

// This entry allows no command by itself and carries only URL patterns. The opener default lists
// it next to open_url, so the command and its URL scope come together.
constexpr EntrySpec kOpenerEntries[] = {
    {"allow-default-urls", "", "", "url", "mailto:* tel:* http://* https://*"},
};

// In ascending key order, the order in which they are inserted.
constexpr ManifestSpec kManifests[] = {
    {"clipboard-manager", "clear read_image read_text write_html write_image write_text", ""},
    {"core", "",
     "core:path:default core:event:default core:window:default core:webview:default "
     "core:app:default core:image:default core:resources:default core:menu:default "
     "core:tray:default"},
    {"core:app",
     "app_hide app_show bundle_type default_window_icon exit fetch_data_store_identifiers "
     "identifier name register_listener remove_data_store remove_listener set_app_theme "
     "set_dock_visibility supports_multiple_windows velmo_version version",
     "version name velmo_version identifier bundle_type register_listener remove_listener "
     "supports_multiple_windows"},
    {"core:event", "emit emit_to listen unlisten", "listen unlisten emit emit_to"},
    {"core:image", "from_bytes from_path new rgba size", "new from_bytes from_path rgba size"},
    {"core:menu",
     "append create_default get insert is_checked is_enabled items new popup prepend remove "
     "remove_at set_accelerator set_as_app_menu set_as_help_menu_for_nsapp set_as_window_menu "
     "set_as_windows_menu_for_nsapp set_checked set_enabled set_icon set_text text",
     "new append prepend insert remove remove_at items get popup create_default set_as_app_menu "
     "set_as_window_menu text set_text is_enabled set_enabled set_accelerator "
     "set_as_windows_menu_for_nsapp set_as_help_menu_for_nsapp is_checked set_checked set_icon"},
    {"core:path", "basename dirname extname is_absolute join normalize resolve resolve_directory",
     "resolve_directory resolve normalize join dirname extname basename is_absolute"},
    {"core:resources", "close", "close"},
    {"core:tray",
     "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_with_as_template "
     "set_menu set_show_menu_on_left_click set_temp_dir_path set_title set_tooltip set_visible",
     "new get_by_id remove_by_id set_icon set_menu set_tooltip set_title set_visible "
     "set_temp_dir_path set_icon_as_template set_icon_with_as_template "
     "set_show_menu_on_left_click"},
    {"core:webview",
     "clear_all_browsing_data create_webview create_webview_window get_all_webviews "
     "internal_toggle_devtools print reparent set_webview_auto_resize "
     "set_webview_background_color set_webview_focus set_webview_position set_webview_size "
     "set_webview_zoom webview_close webview_hide webview_position webview_show webview_size",
     "get_all_webviews webview_position webview_size internal_toggle_devtools"},
    {"core:window",
     "activity_name available_monitors center close create current_monitor cursor_position "
     "destroy get_all_windows hide inner_position inner_size internal_toggle_maximize "
     "is_always_on_top is_closable is_decorated is_enabled is_focused is_fullscreen "
     "is_maximizable is_maximized is_minimizable is_minimized is_resizable is_visible maximize "
     "minimize monitor_from_point outer_position outer_size primary_monitor "
     "request_user_attention scale_factor scene_identifier set_always_on_bottom "
     "set_always_on_top set_background_color set_badge_count set_badge_label set_closable "
     "set_content_protected set_cursor_grab set_cursor_icon set_cursor_position "
     "set_cursor_visible set_decorations set_effects set_enabled set_focus set_focusable "
     "set_fullscreen set_fullscreen_on_monitor set_icon set_ignore_cursor_events set_max_size "
     "set_maximizable set_min_size set_minimizable set_overlay_icon set_position "
     "set_progress_bar set_resizable set_shadow set_simple_fullscreen set_size "
     "set_size_constraints set_skip_taskbar set_theme set_title set_title_bar_style "
     "set_visible_on_all_workspaces show start_dragging start_resize_dragging theme title "
     "toggle_maximize unmaximize unminimize",
     "get_all_windows scale_factor inner_position outer_position inner_size outer_size "
     "is_fullscreen is_minimized is_maximized is_focused is_decorated is_resizable "
     "is_maximizable is_minimizable is_closable is_visible is_enabled title current_monitor "
     "primary_monitor monitor_from_point available_monitors cursor_position theme "
     "is_always_on_top activity_name scene_identifier internal_toggle_maximize"},
    {"dialog", "message open save", "message save open", kDialogEntries},
    {"fs",
     "copy_file create exists fstat ftruncate lstat mkdir open read read_dir read_file "
     "read_text_file read_text_file_lines read_text_file_lines_next remove rename seek size "
     "start_accessing_security_scoped_resource stat stop_accessing_security_scoped_resource "
     "truncate unwatch watch write write_file write_text_file",
     "create-app-specific-dirs read-app-specific-dirs-recursive deny-default", kFsEntries,
     kFsDirectoryGroups, kFsSets},
    {"global-shortcut", "is_registered register register_all unregister unregister_all", ""},
    {"http", "fetch fetch_cancel fetch_cancel_body fetch_read_body fetch_send",
     "fetch fetch_cancel fetch_send fetch_read_body fetch_cancel_body"},
    {"notification",
     "batch cancel check_permissions create_channel delete_channel get_active get_pending "
     "is_permission_granted list_channels notify permission_state register_action_types "
     "register_listener remove_active request_permission show",
     "is_permission_granted request_permission notify register_action_types register_listener "
     "cancel get_pending remove_active get_active check_permissions show batch list_channels "
     "delete_channel create_channel permission_state"},
    {"opener", "open_path open_url reveal_item_in_dir",
     "open_url reveal_item_in_dir allow-default-urls", kOpenerEntries},
    {"os", "arch exe_extension family hostname locale os_type platform version",
     "arch exe_extension family locale os_type platform version"},
    {"process", "exit restart", "exit restart"},
    {"shell", "execute kill open spawn stdin_write", "open"},
    {"updater", "check download download_and_install install",
     "check download install download_and_install"},
    {"window-state", "filename restore_state save_window_state",
     "filename restore_state save_window_state"},
};

// Checked at compile time, so a row added in the wrong place stops the build. A prefix sorts
// before the longer key, which puts "core" ahead of "core:app".
static_assert(std::is_sorted(std::begin(kManifests), std::end(kManifests),
                             [](const ManifestSpec& a, const ManifestSpec& b) {
                                 return a.key < b.key;
                             }),
              "manifests are inserted in ascending key order");

// Copies the words into owned strings, because the manifest entries do not refer back to the table
// text.
std::vector<std::string> text_list(std::string_view text) {
    const std::vector<std::string_view> items = table_words(text);
    return {items.begin(), items.end()};
}

// Wraps one text in a map with a single key, the shape of scope values here: the key "path" with
// "$HOME", for example.
ScopeValue scope_value(std::string_view key, std::string text) {
    return ScopeValue{{std::string(key), std::move(text)}};
}

// The last entry put under an identifier wins, and build_manifest relies on that for its
// overrides.
void put(PermissionManifest& manifest, PermissionEntry entry) {
    // A separate copy for the map key. Moving the key out of entry itself would leave the stored
    // entry with a moved-from identifier.
    std::string identifier = entry.identifier;
    manifest.permissions.insert_or_assign(std::move(identifier), std::move(entry));
}

PermissionEntry written_entry(const EntrySpec& spec) {
    PermissionEntry entry{
        std::string(spec.identifier), text_list(spec.allowed), text_list(spec.denied), {}, {}, {}};
    if (!spec.scope_key.empty()) {
        std::vector<ScopeValue> values;
        for (std::string_view text : table_words(spec.scope_values)) {
            values.push_back(scope_value(spec.scope_key, std::string(text)));
        }
        entry.scope_allow = std::move(values);
    }
    return entry;
}

// Turns a directory name into the variable used in scope paths: "appconfig" becomes "$APPCONFIG".
std::string directory_variable(std::string_view directory) {
    std::string variable = "$";
    for (char c : directory) {
        // Plain ASCII arithmetic, so the result does not depend on the locale; characters outside
        // a to z are kept unchanged.
        variable += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return variable;
}

// Writes the scope permissions first and then the sets that name them. Both loops compose the
// names from the same group name, so the references agree as long as the suffixes in the two rule
// tables do.
void add_directory_group(PermissionManifest& manifest, const DirectoryGroup& group) {
    const std::vector<std::string_view> directories =
        group.directories.empty() ? std::vector<std::string_view>{group.name}
                                  : table_words(group.directories);
    const std::string name(group.name);
    for (const ScopeRule& rule : kScopeRules) {
        std::vector<ScopeValue> values;
        // A rule with a child path gives two values per directory and one without gives a single
        // value: for "app" with its five directories that is 10, 5 and 10.
        values.reserve(directories.size() * (rule.child.empty() ? 1 : 2));
        for (std::string_view directory : directories) {
            std::string variable = directory_variable(directory);
            // Has to be built before variable is moved into the list on the next statement;
            // afterwards its text could no longer be relied on.
            std::string child =
                rule.child.empty() ? std::string() : variable + std::string(rule.child);
            values.push_back(scope_value("path", std::move(variable)));
            // Empty for the "-index" rule, which covers the directory itself and nothing below it.
            if (!child.empty()) {
                values.push_back(scope_value("path", std::move(child)));
            }
        }
        put(manifest,
            PermissionEntry{
                "scope-" + name + std::string(rule.suffix), {}, {}, std::move(values), {}, {}});
    }
    for (const SetRule& rule : kSetRules) {
        std::string identifier = "allow-" + name + std::string(rule.suffix);
        // The set takes its own copy of identifier here, which leaves the original free to be
        // moved into the map as the key.
        PermissionSetEntry set{
            identifier,
            {std::string(rule.composite), "scope-" + name + std::string(rule.scope_suffix)}};
        manifest.permission_sets.insert_or_assign(std::move(identifier), std::move(set));
    }
}

// The steps run from general to specific: the rule's entries for each command come first, and the
// written-out ones may then replace them. Moving the entries loop ahead of the command loops would
// let the rule overwrite the exceptions.
PermissionManifest build_manifest(const ManifestSpec& spec) {
    PermissionManifest manifest;
    PermissionSetEntry default_permission{"default", {}};
    for (std::string_view member : table_words(spec.default_members)) {
        // "open_url" has neither character and becomes "allow-open-url", while
        // "allow-default-urls" and "core:path:default" are kept as written. A one-word permission
        // name such as "scope" would be taken for a command here.
        const bool identifier = member.find_first_of("-:") != std::string_view::npos;
        default_permission.members.push_back(identifier ? std::string(member)
                                                        : "allow-" + kebab_case(member));
    }
    manifest.default_permission = std::move(default_permission);

    const std::vector<std::string_view> commands = table_words(spec.commands);
    for (std::string_view command : commands) {
        put(manifest, {"allow-" + kebab_case(command), {std::string(command)}, {}, {}, {}, {}});
    }
    for (std::string_view command : commands) {
        // The deny entry lists the command in the denied field and leaves the allowed one empty,
        // the mirror image of the loop above.
        put(manifest, {"deny-" + kebab_case(command), {}, {std::string(command)}, {}, {}, {}});
    }
    for (const EntrySpec& entry : spec.entries) {
        // For fs the rule has already stored "allow-write-file" with write_file alone; this
        // replaces it with write_file, open and write. The matching "deny-write-file" stays as
        // generated.
        put(manifest, written_entry(entry));
    }
    // Only the fs row has directory groups; for the other rows this loop does nothing.
    for (const DirectoryGroup& group : spec.directory_groups) {
        add_directory_group(manifest, group);
    }
    // A set written out here would replace a generated directory set of the same name, because it
    // is inserted later.
    for (const SetSpec& set : spec.sets) {
        manifest.permission_sets.insert_or_assign(
            std::string(set.identifier),
            PermissionSetEntry{std::string(set.identifier), text_list(set.members)});
    }
    return manifest;
}

} // namespace

// Leaves other keys in the map alone, so the caller's application manifest, added beforehand,
// stays in place unless a row uses its key.
void add_group_manifests(ManifestMap& manifests) {
    for (const ManifestSpec& spec : kManifests) {
        manifests.insert_or_assign(std::string(spec.key), build_manifest(spec));
    }
}

} // namespace merrowtalk::context
