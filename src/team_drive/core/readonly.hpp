#pragma once
// Lifting the read-only flag of a file before the drive replaces or deletes it.
#include <filesystem>

namespace quorvy::team_drive::readonly {

// A regular file (the path itself) with no write bit gets the owner's write
// bit; anything else, and every failure, is left alone.
void make_writable(const std::filesystem::path& path);

}  // namespace quorvy::team_drive::readonly
