#pragma once
// Which paths an agent may reach: confinement of a path to its code root, the
// refused names (secret-looking files, bulky tool folders) and the opening of
// files beneath the canonical root, so a link swapped in later is refused.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::confine {

namespace fs = std::filesystem;

// Names are folded in the ASCII sense only; invalid UTF-8 is tested as U+FFFD.
bool is_secret_name(std::string_view name);
bool is_skipped_dir_name(std::string_view name);
// A skipped folder name or a secret-looking name.
bool is_refused_name(std::string_view name);
// True when some normal component of the path is a refused name.
bool denied(const fs::path& path);

// path lies inside folder, comparing whole components (folder itself included).
bool inside(const fs::path& path, const fs::path& folder);

// The canonical target of an agent's path below the root, or one of
// "path_outside_project", "path_denied", "project_folder_missing", "not_found".
std::expected<fs::path, std::string> resolve(const fs::path& root, std::string_view path);
// The same below a root opened for one use, whose checked path is taken as it
// is: when the name was swapped since, the target lies outside it and answers
// "path_outside_project".
std::expected<fs::path, std::string> resolve(const fs_guard::ReadFile& root, std::string_view path);

// Opens target (a path inside root.path()) for reading beneath the root's
// descriptor without following any symbolic link on the way; a link met there
// answers "path_outside_project", other failures the system's error text.
std::expected<int, std::string> open_beneath(const fs_guard::ReadFile& root, const fs::path& target);
// The same with the open flags and creation mode given.
std::expected<int, std::string> open_beneath(const fs_guard::ReadFile& root, const fs::path& target, int flags,
                                             mode_t mode = 0);
// openat2 below dirfd with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (one component
// at a time where the kernel lacks it); -1 with errno set on failure. An empty
// rel opens dirfd's folder itself.
int openat_beneath(int dirfd, const fs::path& rel, int flags, mode_t mode = 0);

}  // namespace quorvy::agent_code::confine
