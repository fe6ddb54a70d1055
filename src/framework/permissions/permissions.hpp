#pragma once
// Command permissions of the framework's core and plug-in commands: which
// window of which origin may call which command key ("plugin:<name>|<cmd>"),
// and the file scopes that the file commands check their paths against.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::fs_scope {
class RuntimeScope;
}

namespace quorvy::framework::permissions {

using Path = std::filesystem::path;
using ordered_json = nlohmann::ordered_json;

// One grant of a command key. Local: pages of the application's own origin.
struct GrantEntry {
    bool local = true;
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;   // glob patterns over window labels
    std::vector<std::string> webviews;  // glob patterns over webview labels
    std::optional<std::uint64_t> scope;
};

// Allowed and denied path patterns, each beginning with a base-folder variable.
struct FileScope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
};

struct PermissionTable {
    std::map<std::string, std::vector<GrantEntry>> allowed;
    std::map<std::string, std::vector<GrantEntry>> denied;
    std::map<std::uint64_t, FileScope> command_scopes;
    std::map<std::string, FileScope> global_scopes;
    bool app_permissions_present = false;

    ordered_json to_json() const;
    static std::expected<PermissionTable, std::string> from_json(const ordered_json& j);
};

// The text of a refused command call.
std::string not_allowed(std::string_view command_key);

// Who is calling, as the command channel tells it.
struct Caller {
    bool app_origin = false;
    std::string window_label;
    std::string webview_label;
};

// The grant entries that admit the call; the refusal text when none does.
std::expected<std::vector<const GrantEntry*>, std::string> check_command(const PermissionTable& table,
                                                                          std::string_view command_key,
                                                                          const Caller& caller);

struct GlobOptions {
    bool literal_leading_dot = true;
    bool case_insensitive = true;
};

// Glob over "/"-separated components: "*" and "?" stay within one component,
// a whole component "**" spans any number of them; with a literal leading dot
// no wildcard matches a component beginning with ".". Components of
// `literal_prefix` leading components of the pattern are compared as text.
bool glob_match(std::string_view pattern, std::string_view path, GlobOptions options = {},
                std::size_t literal_prefix = 0);

// The folders behind the base-folder variables ($APPLOCALDATA, $APPCONFIG,
// $APPCACHE, $DOWNLOAD, $DOCUMENT, $DESKTOP and the others of the framework).
struct BaseDirs {
    std::map<std::string, Path, std::less<>> folders;
    // The XDG user folders of the current environment and the application's own.
    static BaseDirs for_app(const Path& app_local_data, const Path& app_config, const Path& app_cache,
                            const Path& app_data, const Path& app_log);
};

// A path pattern with its variable replaced; nullopt for an unknown variable.
struct ExpandedPattern {
    std::string text;
    std::size_t literal_components = 0;
};
std::optional<ExpandedPattern> expand_pattern(std::string_view pattern, const BaseDirs& dirs);

// Checks one path argument of a file command against the global file scope,
// the scopes of the admitting grants and the run-time scope. Answers the path
// to act on (links resolved, canonical when it exists).
class FileAccess {
public:
    FileAccess(const PermissionTable& table, BaseDirs dirs, const fs_scope::RuntimeScope* runtime,
               GlobOptions options = {});

    // "forbidden path: <path>" when refused.
    std::expected<Path, std::string> check(const Path& path, const std::vector<const GrantEntry*>& grants) const;
    // The path as the check would see it: links replaced, canonical when it exists.
    static Path resolve(const Path& path);

private:
    bool matches_any(const std::vector<std::string>& patterns, const std::string& path) const;

    const PermissionTable& table_;
    BaseDirs dirs_;
    const fs_scope::RuntimeScope* runtime_;
    GlobOptions options_;
};

// True when a path has a ".." component.
bool has_parent_component(std::string_view path);
// The reason given for such a path in the argument error.
inline constexpr std::string_view kTraversalReason =
    "cannot traverse directory, rewrite the path without the use of `../`";

}  // namespace quorvy::framework::permissions
