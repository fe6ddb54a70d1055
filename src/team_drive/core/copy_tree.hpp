#pragma once
// Copying files and trees beneath descriptors: every entry of the copy is
// made beneath the folder descriptor above it and every source is read
// beneath the one above it, never through a link, so a name swapped during
// the copy leads neither the reads nor the writes elsewhere.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::team_drive::copy_tree {

namespace fs = std::filesystem;

// Copies one regular file's bytes, mode and times (st, the source's) from the
// descriptor into a new file `name` beneath the folder open at dir_fd (made
// exclusively, never through a link) and flushes it; a failed read names the
// source `from`, a failed write (a full disk) the copy `to`.
std::expected<void, std::string> copy_file(int in, const fs::path& from, int dir_fd, const char* name,
                                           const fs::path& to, const struct stat& st);

// Copies what lies beneath the folder open at from_fd (shown as `from`) into
// the folder open at to_fd (shown as `to`): files, folders and symbolic links
// (as links, their text copied, nothing followed) with their modes and times;
// other special files and folders whose ids are in skip are passed over.
// Each file and folder is on disk when it answers success; the first error
// ends the copy, naming the file whose operation failed. Both descriptors
// stay the caller's.
std::expected<void, std::string> copy_beneath(int from_fd, const fs::path& from, int to_fd, const fs::path& to,
                                              const std::vector<fs_guard::FileId>& skip = {});

}  // namespace quorvy::team_drive::copy_tree
