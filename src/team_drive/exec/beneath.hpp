#pragma once
// The executor writes only into real folders below the drive root: a folder
// reached through a symbolic link is treated as not there, so that nothing
// the drive places, creates, moves or deletes lands outside the root.
#include <filesystem>
#include <string_view>

namespace quorvy::team_drive::beneath {

namespace fs = std::filesystem;

// Every existing folder from the root down to the parent of `rel` is a real
// folder (no link, no ".."), and the parent itself exists.
bool real_parent(const fs::path& root, std::string_view rel);
// The same, but the parent's missing levels may be created: the deepest
// existing ancestor is a real folder and nothing on the way is a link.
bool creatable_parent(const fs::path& root, std::string_view rel);
// The path itself is a real folder below the root.
bool real_folder(const fs::path& root, std::string_view rel);
// Opens the regular file at `rel` for reading, beneath the root and through
// no link at any level; the descriptor is the caller's. -1 with errno set.
int open_file(const fs::path& root, std::string_view rel);

}  // namespace quorvy::team_drive::beneath
