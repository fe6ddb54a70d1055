#pragma once
// Resolving drive roots for comparison, and moving a root with its contents.
#include <expected>
#include <filesystem>
#include <string>

namespace quorvy::team_drive::place {

// Equal component by component: doubled or trailing separators and "."
// components make no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether a starts with b on whole components.
bool starts_with(const std::filesystem::path& a, const std::filesystem::path& b);
// Either one starts with the other, both resolved with real.
bool overlaps(const std::filesystem::path& a, const std::filesystem::path& b);

// The canonical form, or the path unchanged when it cannot be made canonical.
std::filesystem::path norm(const std::filesystem::path& path);
// The longest existing ancestor made canonical, with the rest appended.
std::filesystem::path real(const std::filesystem::path& path);

// Moves the root: a rename, or, across file systems, a copy and the removal
// of the old folder. Errors: "root_missing", "target_not_empty", "io: ...",
// "copy_failed: ...", "old_folder_left: ...".
std::expected<void, std::string> move_root(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies files, folders and symbolic links (as links) with their modes and
// times; other special files are skipped. The first error ends the copy.
std::expected<void, std::string> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quorvy::team_drive::place
