#pragma once
// The agent file tools' code roots (the per-account list of project folders
// agents may use), root ids, the blocking-pool runner and the commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/local_path.hpp"
#include "fs_guard/fs_guard.hpp"
#include "common/root_id.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::agent_code {

using Json = common::json::Json;
template <class T>
using Result = std::expected<T, std::string>;
using App = framework::AppHandle*;

inline constexpr std::string_view kStoreFile = "code_roots.json";
inline constexpr std::string_view kPickerTitle = "Project folder the agent may read";

struct CodeRoot {
    std::string id, name, path;
    // The folder's device and inode when it was added; none for a root an
    // older version stored, which takes them on its first checked use.
    std::optional<fs_guard::FileId> folder;
};

struct CodeRoots {
    std::vector<CodeRoot> roots;
    // The id of the root for the folder: the existing one, or a new one appended.
    // A folder added again takes the device and inode given.
    Result<std::string> add(const std::filesystem::path& folder,
                            std::optional<fs_guard::FileId> id_on_disk = std::nullopt);
};

// The path as text with the "\\?\" and "\\?\UNC\" prefixes taken off.
std::string display_path(const std::filesystem::path& path);

// <account folder>/agent/code_roots.json
Result<std::filesystem::path> store_path(const framework::AppHandle& app);
// The stored list; empty when the file is missing, unreadable or damaged.
CodeRoots load(const framework::AppHandle& app);
Result<void> save(const framework::AppHandle& app, const CodeRoots& roots);
// The list as the file holds it (with each folder's device and inode, which
// the answers leave out), and back; none for a damaged text.
std::string serialise(const CodeRoots& roots);
std::optional<CodeRoots> parse(std::string_view text);
Json to_json(const CodeRoots& roots);

// The folder of a code root id or of "wt:<chat id>"; a stored root whose
// folder was replaced since it was added is refused as open_root refuses it.
// Callers that read or start anything there use open_root instead.
Result<std::string> root(const framework::AppHandle& app, std::string_view id);

// The folder of a root id opened for one use: a stored root is refused with
// fs_guard::root_changed_text when the folder at its path is not the one that
// was added (a root without its device and inode yet takes them now, unless a
// link stands at its path); "project_folder_missing" when it cannot be opened.
// Everything the command does afterwards goes through the descriptor.
Result<fs_guard::ReadFile> open_root(const framework::AppHandle& app, std::string_view id);
// A folder given by path, opened the same way for one use (the path-taking
// tools and a chat's worktree): "project_folder_missing" when it cannot be
// opened or is no folder.
Result<fs_guard::ReadFile> open_folder(const std::filesystem::path& folder);

// Adds the folder the picker answered (none after a cancel) and answers the list.
Result<Json> add_picked(App app, const std::optional<std::filesystem::path>& picked);

// Runs work on the runtime's blocking pool and waits for it; a task that
// throws or is dropped answers the runtime's text for that failure.
Result<Json> blocking(App app, std::function<Result<Json>()> work);

// Commands.
Result<Json> agent_code_roots_list(App app);
Result<Json> agent_code_root_add(App app);
Result<Json> agent_code_root_remove(App app, const common::RootId& id);
Result<Json> agent_code_tree(App app, const common::RootId& root_id, const std::optional<common::LocalPath>& path,
                             std::optional<std::uint64_t> depth);
Result<Json> agent_code_search(App app, const common::RootId& root_id, const std::string& query,
                               const std::optional<common::LocalPath>& path, const std::optional<std::string>& ext,
                               std::optional<std::uint64_t> max_results);
Result<Json> agent_code_read(App app, const common::RootId& root_id, const common::LocalPath& path,
                             std::optional<std::uint64_t> start_line, std::optional<std::uint64_t> end_line);
Result<Json> agent_files_index(App app, const common::RootId& root_id, std::optional<bool> refresh);
Result<Json> agent_file_context(App app, const common::RootId& root_id, const common::LocalPath& path);
Result<Json> agent_file_write(App app, const common::RootId& root_id, const common::LocalPath& path,
                              const std::string& content);
Result<Json> agent_file_edit(App app, const common::RootId& root_id, const common::LocalPath& path,
                             const std::string& old_string, const std::string& new_string,
                             std::optional<bool> replace_all);
Result<Json> agent_file_undo(App app, const std::string& edit_id);
Result<Json> agent_preview_url(App app, const common::RootId& root_id, const common::LocalPath& path);

void register_commands(command::CommandTable& table);
// The agent shell commands and the chat input commands.
void register_exec_commands(command::CommandTable& table);

// The chat worktrees sit above this layer and install their lookup here.
namespace worktree_cmds {
using Resolver = Result<std::string> (*)(const framework::AppHandle& app, std::string_view chat_id);
void set_resolver(Resolver resolver);
// The worktree folder of a chat; "unknown_project_folder" while no lookup is installed.
Result<std::string> resolve(const framework::AppHandle& app, std::string_view chat_id);
}  // namespace worktree_cmds

}  // namespace quorvy::agent_code
