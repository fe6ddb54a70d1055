#pragma once
// The application's folders and the files it keeps there for the front end:
// client certificate copies, spooled response files, the workspace folder's
// scope, reveal and watcher, notification icons, task boards, saved database
// scripts, extension storage, update and extension bundle downloads and the
// account data purge, with their commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_files/downloads.hpp"
#include "app_files/team_drive_host.hpp"
#include "common/local_path.hpp"
#include "file_watcher/file_watcher.hpp"
#include "framework/permissions/fs_scope.hpp"

namespace quorvy::command {
class CommandTable;
template <class T>
struct State;
}  // namespace quorvy::command

namespace quorvy::app_files {

using Path = std::filesystem::path;
using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

// ---- folders -------------------------------------------------------------------

Result<Path> app_global_dir(const framework::AppHandle& app);
Result<Path> updates_dir(const framework::AppHandle& app);
Result<Path> extension_bundles_dir(const framework::AppHandle& app);
// temp/responses in the account folder, where large response bodies are spooled; not created.
Result<Path> response_temp_dir(const framework::AppHandle& app);
// What extension_data_dir answers for a slug that is not one plain name.
inline constexpr std::string_view kInvalidExtensionSlug = "Invalid extension slug";
Result<Path> extension_data_dir(const framework::AppHandle& app, const std::string& slug);
Result<std::string> sanitized_script_segment(const std::string& text);
Result<Path> db_scripts_dir(const framework::AppHandle& app, const std::optional<std::string>& scope);
Result<Path> db_script_path(const framework::AppHandle& app, const std::string& name,
                            const std::optional<std::string>& scope);
Result<Path> task_board_path(const framework::AppHandle& app, const std::string& slug, const std::string& board_id);

// ---- records of the listings -----------------------------------------------------

struct TaskBoardMeta {
    std::string id;
    std::uint64_t modified_ms = 0;
};
struct DbScriptMeta {
    std::string name;
    std::uint64_t modified_ms = 0;
    Json meta;  // null when there is none or it cannot be read
};
void to_json(Json& j, const TaskBoardMeta& m);
void to_json(Json& j, const DbScriptMeta& m);

// Removes a file; a missing one is success, else "Failed to delete {label}: {err}".
Result<void> remove_ignoring_missing(const Path& file, const std::string& label);
Result<std::vector<DbScriptMeta>> read_scripts_dir(const Path& folder);

// ---- commands --------------------------------------------------------------------

using App = framework::AppHandle*;

Result<std::string> save_certificate_file(App app, const common::LocalPath& source_path, const std::string& cert_id,
                                          const std::string& file_type);
Result<void> delete_certificate_file(App app, const std::string& cert_id);

Result<void> delete_temp_file(App app, const common::LocalPath& path);

Result<void> register_workspace_scope(App app, command::State<fs_scope::RuntimeScope> scope, const common::LocalPath& root_path);
Result<void> reveal_in_explorer(const std::string& local_id, const std::optional<common::LocalPath>& root_path);
Result<void> start_workspace_watcher(App app, command::State<file_watcher::SharedWatcherState> state,
                                     const common::LocalPath& root_path);
Result<void> stop_workspace_watcher(command::State<file_watcher::SharedWatcherState> state);

Result<std::string> save_notification_icon(App app, const std::string& key, const std::string& base64_png);

Result<std::vector<TaskBoardMeta>> task_board_list(App app, const std::string& slug);
Result<Json> task_board_read(App app, const std::string& slug, const std::string& board_id);
Result<void> task_board_write(App app, const std::string& slug, const std::string& board_id, const std::string& data);
Result<void> task_board_delete(App app, const std::string& slug, const std::string& board_id);

Result<std::vector<DbScriptMeta>> db_scripts_list(App app, const std::optional<std::string>& scope);
Result<std::string> db_script_read(App app, const std::string& name, const std::optional<std::string>& scope);
Result<void> db_script_write(App app, const std::string& name, const std::string& content,
                             const std::optional<Json>& meta, const std::optional<std::string>& scope);
Result<void> db_script_delete(App app, const std::string& name, const std::optional<std::string>& scope);

Result<Json> extension_storage_read(App app, const std::string& slug);
Result<void> extension_storage_write(App app, const std::string& slug, const std::string& data);

// Account data: the open account's folder, the sign-out purge and the local
// histories (git mirrors) a purge may keep.
struct LocalHistories {
    std::vector<std::string> workspaces;
    std::vector<std::string> scopes;
};
void to_json(Json& j, const LocalHistories& h);

Result<std::string> account_data_dir(App app);
Result<void> account_data_purge(App app, const std::optional<std::string>& user_id,
                                const std::optional<std::string>& reason, bool keep_local_only,
                                const std::optional<std::vector<std::string>>& keep_mirror_ids,
                                const std::optional<std::vector<std::string>>& keep_scope_mirrors,
                                bool remove_local_histories);
Result<LocalHistories> account_local_histories(App app, const std::optional<std::string>& user_id);

// Binds every command above to its name.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::app_files
