/*
 * Builds the permission table for the window labelled "main" out of constant lists. The module
 * list becomes one grant per command, keyed "plugin:module|command", and some file commands also
 * get a scope number. That number is an index into command_scopes, where main_window_permissions
 * stores the matching folder patterns. A wider allow and deny list for the "fs" module goes into
 * global_scopes beside them. Nothing is cached: a call builds a fresh table and returns it by
 * value.
 */
#include "lib/capabilities.hpp"

#include <initializer_list>

namespace quorvy::lib {

namespace {
using framework::permissions::FileScope;
using framework::permissions::GrantEntry;
using framework::permissions::PermissionTable;

// The command list does not own its elements; it refers to a backing array that here lives as long
// as the namespace-scope table. Copying a Module copies that reference and not the strings, so a
// copy taken from a temporary Module would dangle.
struct Module {
    const char* name;
    std::initializer_list<const char*> commands;
};

// Both names go into the grant key exactly as spelt, so a typing error yields a key for another
// command and leaves the intended one without an entry. The same command name may stand under
// several modules, as "close" does for window and resources, because the module is part of the
// key. Listing a command twice in one module would push a second entry under the same key.
const Module kGranted[] = {
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "set_focus", "show", "start_dragging", "theme", "title",
      "toggle_maximize", "unmaximize", "unminimize"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
      "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"resources", {"close"}},
    {"clipboard-manager", {"read_text", "write_text"}},
    {"dialog", {"message", "open", "save"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"os", {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"}},
    {"shell", {"open"}},
    {"fs",
     {"exists", "mkdir", "open", "read_dir", "read_file", "read_text_file", "remove", "rename", "stat", "write",
      "write_file", "write_text_file"}},
};

// File commands with a scope of their own.
const std::pair<const char*, std::uint64_t> kScoped[] = {
    {"write_text_file", 1}, {"write_file", 2}, {"open", 2}, {"write", 2},
    {"read_text_file", 3},  {"read_file", 4},  {"stat", 5},
};

// Returns a new vector per call, so the scopes built from it hold separate copies. A folder added
// here reaches scopes 1, 2 and 3 together, which means text writes, text reads and the commands
// sharing scope 2.
std::vector<std::string> user_folders() { return {"$DOWNLOAD/**", "$DOCUMENT/**", "$DESKTOP/**"}; }

FileScope global_fs_scope() {
    FileScope s;
    s.allow = {
        "$APPLOCALDATA/local-workspaces",
        "$APPLOCALDATA/local-workspaces/**",
        "$APPLOCALDATA/app-settings",
        "$APPLOCALDATA/app-settings/**",
        "$APPLOCALDATA/extensions/**",
        "$APPLOCALDATA/workspace-mirror",
        "$APPLOCALDATA/workspace-mirror/**",
        "$APPLOCALDATA/temp/history/responses",
        "$APPLOCALDATA/temp/history/responses/**",
        "$APPLOCALDATA/temp/workspace-tabs",
        "$APPLOCALDATA/temp/workspace-tabs/**",
        "$APPLOCALDATA/users/*/temp/history/responses",
        "$APPLOCALDATA/users/*/temp/history/responses/**",
        "$APPLOCALDATA/users/*/temp/workspace-tabs",
        "$APPLOCALDATA/users/*/temp/workspace-tabs/**",
        "$APPLOCALDATA/users/*/workspace-mirror",
        "$APPLOCALDATA/users/*/workspace-mirror/**",
        "$APPLOCALDATA/users/*/workspace-mirror/*/.gitignore",
        "$APPLOCALDATA/users/*/workspace-mirror/*/.gitattributes",
        "$APPLOCALDATA/users/*/scope-mirror",
        "$APPLOCALDATA/users/*/scope-mirror/**",
        "$APPLOCALDATA/users/*/scope-mirror/*/.gitignore",
        "$APPLOCALDATA/users/*/scope-mirror/*/.gitattributes",
        "$APPLOCALDATA/users/*/temp/ai/conversations",
        "$APPLOCALDATA/users/*/temp/ai/conversations/**",
        "$APPLOCALDATA/doc-media-outbox",
        "$APPLOCALDATA/doc-media-outbox/**",
    };
    // A trailing * also takes in longer names: "quorvy.db*" covers "quorvy.db-wal" as well as
    // "quorvy.db". Patterns without a wildcard name one path, which is why external_editors.json
    // and its .tmp file are both listed.
    s.deny = {
        "$APPLOCALDATA/users",
        "$APPLOCALDATA/users/*",
        "$APPLOCALDATA/users/*/quorvy.db*",
        "$APPLOCALDATA/users/*/vault.snapshot.json*",
        "$APPLOCALDATA/users/*/passkey-activity.jsonl*",
        "$APPLOCALDATA/users/*/.handoff-in-progress",
        "$APPLOCALDATA/users/*/certs",
        "$APPLOCALDATA/users/*/certs/**",
        "$APPLOCALDATA/users/*/scripts",
        "$APPLOCALDATA/users/*/scripts/**",
        "$APPLOCALDATA/users/*/extensions",
        "$APPLOCALDATA/users/*/extensions/**",
        "$APPLOCALDATA/users/*/temp/responses",
        "$APPLOCALDATA/users/*/temp/responses/**",
        "$APPLOCALDATA/device.json",
        "$APPLOCALDATA/.pre-account-root-purged",
        "$APPLOCALDATA/temp/updates",
        "$APPLOCALDATA/temp/updates/**",
        "$APPLOCALDATA/mcp-bridge",
        "$APPLOCALDATA/mcp-bridge/**",
        "$APPLOCALDATA/users/*/mcp",
        "$APPLOCALDATA/users/*/mcp/**",
        "$APPLOCALDATA/users/*/ssh",
        "$APPLOCALDATA/users/*/ssh/**",
        "$APPCONFIG/external_editors.json",
        "$APPCONFIG/external_editors.json.tmp",
        "$APPCACHE/ftp-edit",
        "$APPCACHE/ftp-edit/**",
    };
    return s;
}
}  // namespace

// Walks the module list once to fill the grants, then adds the scopes those grants refer to by
// number. The numbers in kScoped and the command_scopes keys set below are tied by value alone, so
// they must be changed together.
PermissionTable main_window_permissions() {
    PermissionTable t;
    for (const auto& m : kGranted)
        for (const char* cmd : m.commands) {
            // A new entry per command, since the previous one has been moved into the table. For
            // "fs" commands the scope is looked up by text: "write_file" gets 2, while "mkdir" has
            // no row in kScoped and keeps the entry's default scope.
            GrantEntry e;
            e.local = true;
            // Must equal the window label set in generate_context.
            e.windows = {"main"};
            if (std::string_view(m.name) == "fs")
                for (const auto& [name, scope] : kScoped)
                    if (std::string_view(name) == cmd) e.scope = scope;
            // For module "fs" and command "stat" the key is "plugin:fs|stat". Indexing creates the
            // list on first use, and the push then adds the grant to it.
            t.allowed["plugin:" + std::string(m.name) + "|" + cmd].push_back(std::move(e));
        }
    // Scopes 1 to 3 start out equal but are separate entries, so one can change without the
    // others. Scope 2 is shared by write_file, open and write; a change there affects all three.
    t.command_scopes[1] = FileScope{user_folders(), {}};
    t.command_scopes[2] = FileScope{user_folders(), {}};
    t.command_scopes[3] = FileScope{user_folders(), {}};
    // Scope 4 belongs to read_file, so it differs from scope 3 of read_text_file: the two read
    // commands do not share their folders.
    t.command_scopes[4] = FileScope{{"$APPLOCALDATA/doc-media-outbox", "$APPLOCALDATA/doc-media-outbox/**"}, {}};
    // Scope 5 belongs to stat and names the scope-mirror folder under any user folder, both itself
    // and its contents.
    t.command_scopes[5] =
        FileScope{{"$APPLOCALDATA/users/*/scope-mirror", "$APPLOCALDATA/users/*/scope-mirror/**"}, {}};
    t.global_scopes["fs"] = global_fs_scope();
    t.app_permissions_present = false;
    return t;
}

}  // namespace quorvy::lib
