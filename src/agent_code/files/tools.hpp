#pragma once
// The agent file tools that read a code root: folder tree, text search and
// line-range read, with the relative paths and the text test they share.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::tools {

namespace fs = std::filesystem;
using Json = common::json::Json;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kTreeEntries = 400;
inline constexpr std::uint64_t kTreeDepth = 2, kTreeMaxDepth = 6;
inline constexpr std::uint64_t kSearchHits = 50, kSearchMaxHits = 200;
inline constexpr std::size_t kSearchDepth = 32, kSearchFiles = 20000;
inline constexpr std::uintmax_t kMaxFileBytes = 2097152;
inline constexpr std::size_t kLineChars = 400, kReadLines = 400;
inline constexpr std::size_t kTextProbe = 4096, kReadBuffer = 8192;
inline constexpr std::string_view kSearchNote =
    "Stopped early: the folder is large. Search again with `path` set to the sub-folder you need.";

// path relative to root ("/"-separated, lossy UTF-8); the whole path when it
// does not lie inside root.
std::string rel_of(const fs::path& root, const fs::path& path);
// rel_of for a path a walk of root gave.
std::string rel_below(const fs::path& root, std::string_view walked);
// No NUL byte in one read of the first 4096 bytes; false when it cannot be opened.
bool is_text_fd(int fd);

// Each tool works beneath a root opened for one use (agent_code::open_root):
// the walks start at a folder opened beneath its descriptor and every file is
// opened beneath it without following a link. The path-taking forms open the
// folder first ("project_folder_missing" when they cannot).
Result<Json> tree(const fs_guard::ReadFile& root, std::string_view path, std::uint64_t depth);
Result<Json> tree(const fs::path& root, std::string_view path, std::uint64_t depth);

// The search's clock can be moved on by tests; by default the steady clock.
struct SearchLimits {
    std::size_t max_files = kSearchFiles;
    std::chrono::steady_clock::duration max_time = std::chrono::seconds(8);
};
Result<Json> search(const fs_guard::ReadFile& root, std::string_view path, const std::string& query,
                    const std::optional<std::string>& suffix, std::uint64_t cap, const SearchLimits& limits = {});
Result<Json> search(const fs::path& root, std::string_view path, const std::string& query,
                    const std::optional<std::string>& suffix, std::uint64_t cap, const SearchLimits& limits = {});

Result<Json> read(const fs_guard::ReadFile& root, std::string_view path, std::uint64_t first,
                  std::optional<std::uint64_t> last);
Result<Json> read(const fs::path& root, std::string_view path, std::uint64_t first, std::optional<std::uint64_t> last);

}  // namespace quorvy::agent_code::tools
