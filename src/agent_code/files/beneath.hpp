#pragma once
// File work below a code root opened for one use (agent_code::open_root) that
// follows no symbolic link: every open goes through the root's descriptor, so
// a link swapped in after the checks, for the root or any folder in it,
// answers "path_outside_project" instead of reaching another folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::beneath {

namespace fs = std::filesystem;
template <class T>
using Result = std::expected<T, std::string>;
using Root = fs_guard::ReadFile;

// A failure: "path_outside_project" for a link on the way, else the system's
// text; `missing` when the file (or a folder on its way) does not exist.
struct Failure {
    std::string text;
    bool missing = false;
};

// The whole regular file at target (a path inside root.path()).
std::expected<std::string, Failure> read(const Root& root, const fs::path& target);

enum class Open {
    CreateNew,   // the file must not exist yet
    Replace,     // replace the file, creating it when missing
};
// Writes bytes to target whole (fs_guard::NewFile beneath the target's
// folder): a file beside it, flushed and renamed over it, so a write cut
// short leaves the old text or the new. A replaced file's mode carries over
// (its owner too where this process may give it); a new file gets 0666 less
// the umask. Answers what the write found of an earlier write of the file
// cut short (its old text put beside it), for the command's answer.
using Notes = std::vector<std::string>;
std::expected<Notes, Failure> write(const Root& root, const fs::path& target, std::string_view bytes, Open how);
// Before target is read to be written again: a write of it cut short is
// settled first (fs_guard::settle_before_reading), whatever name reached it.
std::expected<Notes, Failure> settle(const Root& root, const fs::path& target);

// Creates folder and every missing folder above it (0777 less the umask).
std::expected<void, Failure> make_folders(const Root& root, const fs::path& folder);

// Deletes the file at target; folders above it stay.
std::expected<void, Failure> remove(const Root& root, const fs::path& target);

}  // namespace quorvy::agent_code::beneath
