#pragma once
// Agent writes and exact-text edits inside a code root, remembered in a
// history of recent changes that an undo takes back while the file still
// holds what the change wrote.
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::edit {

namespace fs = std::filesystem;
using Json = common::json::Json;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kMaxContentBytes = 2097152;
inline constexpr std::size_t kMaxChanges = 100;
// Texts held by the history at most, the oldest dropped first (the newest
// change always stays undoable).
inline constexpr std::size_t kMaxHistoryBytes = 64u << 20;

inline constexpr std::string_view kContentTooLarge = "content_too_large";
inline constexpr std::string_view kEmptyPath = "empty_path";
inline constexpr std::string_view kBrokenLink = "path_is_a_broken_link";
inline constexpr std::string_view kIsAFolder = "is_a_folder";
inline constexpr std::string_view kCreateFolderFailed = "create_folder_failed: ";
inline constexpr std::string_view kWriteFailed = "write_failed: ";
inline constexpr std::string_view kEmptyOldString = "empty_old_string: use write_file to create a file";
inline constexpr std::string_view kNoChange = "no_change";
inline constexpr std::string_view kOldStringNotFound =
    "old_string_not_found: read the file again and copy the text exactly";
inline constexpr std::string_view kUnknownChange = "unknown_change";
inline constexpr std::string_view kChangedSince =
    "changed_since: the file was changed after this edit \u2014 undo the later change first";

// One remembered change.
struct Change {
    std::string id;
    fs::path root;  // the canonical code root the file was written beneath
    fs_guard::FileId root_id;  // and its device and inode: an undo opens the same folder or nothing
    fs::path path;  // the file written (absolute)
    std::optional<std::string> before;  // none when the change created the file
    std::string after;
};

namespace history {
struct History {
    std::deque<Change> changes;  // oldest first
    std::size_t bytes = 0;       // of every before and after text held
};
// The process-wide history, empty at start.
common::Guarded<History>& H();
}  // namespace history

// Each works beneath a root opened for one use (agent_code::open_root); the
// path-taking forms open the folder first.
Result<Json> write(const fs_guard::ReadFile& root, std::string_view path, std::string_view content);
Result<Json> write(const fs::path& root, std::string_view path, std::string_view content);
Result<Json> edit(const fs_guard::ReadFile& root, std::string_view path, std::string_view old_string,
                  std::string_view new_string, bool replace_all);
Result<Json> edit(const fs::path& root, std::string_view path, std::string_view old_string,
                  std::string_view new_string, bool replace_all);
Result<Json> undo(std::string_view edit_id);

// The file a write of path reaches, its missing folders created.
Result<fs::path> resolve_for_write(const fs_guard::ReadFile& root, std::string_view path);
// Records a change made beneath root and answers its new edit id.
Result<std::string> remember(const fs_guard::ReadFile& root, const fs::path& target, std::optional<std::string> before,
                             std::string after);

// target relative to the root's canonical form, "/"-separated, lossy UTF-8.
std::string rel_of(const fs::path& root, const fs::path& target);
// The 1-based line of a byte offset.
std::size_t line_of(std::string_view text, std::size_t offset);
// LF characters, plus one for a non-empty last line without LF.
std::size_t count_lines(std::string_view text);

}  // namespace quorvy::agent_code::edit
