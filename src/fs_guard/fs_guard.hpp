#pragma once
// The path guard: stateless checks that keep user-chosen paths out of the
// application's own folders, keep id-built file names inside their folder and
// refuse unsafe workspace and git folders. Every refusal is the text the
// calling command hands to the front end unchanged.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvy::fs_guard {

using Path = std::filesystem::path;
template <class T>
using Checked = std::expected<T, std::string>;

// The application's own folders (data, local data, config and cache, as the
// framework's Paths::owned_folders lists them), in order, each canonical when
// it exists; empty entries are left out.
std::vector<Path> app_owned_roots(const std::vector<Path>& folders);

// True when root's components lead path's, compared byte for byte. Resolves
// nothing: callers canonicalise first or refuse "..".
bool path_within(const Path& path, const Path& root);

// The canonical path of an existing file or folder outside the roots.
Checked<Path> resolve_existing_outside(const Path& path, const std::vector<Path>& roots);

// Where a file may be written outside the roots: the canonical parent joined
// with the name as given.
Checked<Path> resolve_new_file_outside(const Path& path, const std::vector<Path>& roots);

// The copy "{cert_id}_{file_type}.{ext}" of a client certificate file.
Checked<Path> cert_destination(const Path& certs_dir, const Path& source, std::string_view cert_id,
                               std::string_view file_type);

// The canonical spooled file to delete, or none when it is already gone.
Checked<std::optional<Path>> temp_file_to_delete(const Path& path, const Path& temp_dir);

// The staging file of an upload in the temporary folder.
Checked<Path> staging_path(const Path& temp_dir, std::string_view transfer_id, const std::vector<Path>& roots);

// The canonical workspace folder, or the workspace_scope_refused: reason.
Checked<Path> check_workspace_root(const Path& root, const std::optional<Path>& home, const std::vector<Path>& roots);

// True for a folder whose first component below home is hidden, AppData or Library.
bool is_private_home_folder(const Path& path, const Path& home);

// The repository folder of one of the application's mirror repositories.
Checked<Path> check_git_repo_path(const Path& path, const Path& local_data_dir);

// True for an executable file extension or a regular file with an execute bit.
bool is_executable_file(const Path& path);

}  // namespace quorvy::fs_guard
