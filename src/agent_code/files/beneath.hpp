#pragma once
// File work below a canonical code root that follows no symbolic link: every
// open goes through the root's descriptor, so a link swapped in after the
// checks answers "path_outside_project" instead of reaching another folder.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvy::agent_code::beneath {

namespace fs = std::filesystem;
template <class T>
using Result = std::expected<T, std::string>;

// A failure: "path_outside_project" for a link on the way, else the system's
// text; `missing` when the file (or a folder on its way) does not exist.
struct Failure {
    std::string text;
    bool missing = false;
};

// The whole regular file at target (inside canonical_root).
std::expected<std::string, Failure> read(const fs::path& canonical_root, const fs::path& target);

enum class Open {
    CreateNew,   // the file must not exist yet
    Replace,     // truncate the file, creating it when missing
};
// Writes bytes to target in place (an existing file keeps its permissions);
// a new file gets 0666 less the umask.
std::expected<void, Failure> write(const fs::path& canonical_root, const fs::path& target, std::string_view bytes,
                                   Open how);

// Creates folder and every missing folder above it (0777 less the umask).
std::expected<void, Failure> make_folders(const fs::path& canonical_root, const fs::path& folder);

// Deletes the file at target; folders above it stay.
std::expected<void, Failure> remove(const fs::path& canonical_root, const fs::path& target);

}  // namespace quorvy::agent_code::beneath
