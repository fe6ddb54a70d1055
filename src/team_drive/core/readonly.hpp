#pragma once
// Lifting the read-only flag of a file before the drive replaces or deletes it.
#include <filesystem>
#include <string_view>

namespace quorvy::team_drive::readonly {

// A regular file at rel below the root (the entry itself, reached through no
// link) with no write bit gets the owner's write bit; anything else, and
// every failure, is left alone.
void make_writable(const std::filesystem::path& root, std::string_view rel);

}  // namespace quorvy::team_drive::readonly
