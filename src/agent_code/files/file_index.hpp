#pragma once
// The file index of a code root (every file and folder, bounded, honouring
// .gitignore files, cached for two minutes per root id) and the context of one
// file or folder.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::agent_code::file_index {

namespace fs = std::filesystem;
using Json = common::json::Json;
template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kIndexEntries = 30000;
inline constexpr auto kIndexTime = std::chrono::seconds(4);
inline constexpr auto kCacheAge = std::chrono::seconds(120);
inline constexpr std::uintmax_t kInlineBytes = 51200;

namespace cache {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
struct Entry {
    std::chrono::steady_clock::time_point stored;
    std::shared_ptr<const Json> index;
};
struct Cache {
    explicit Cache(Clock now = [] { return std::chrono::steady_clock::now(); }) : now(std::move(now)) {}
    Clock now;
    common::Guarded<std::map<std::string, Entry>> entries;
};
// The process-wide cache.
Cache& C();
}  // namespace cache

// The application's data, local data, config and cache folders that resolve.
std::vector<fs::path> app_dirs(const framework::AppHandle& app);

// One walk of the root: {files, dirs, truncated}. Each works beneath a root
// opened for one use (agent_code::open_root); the path-taking forms open the
// folder first.
Result<Json> build(const fs_guard::ReadFile& root, const std::vector<fs::path>& app_dirs);
Result<Json> build(const fs::path& root, const std::vector<fs::path>& app_dirs);
Result<std::shared_ptr<const Json>> cached(cache::Cache& cache, const std::string& root_id, const fs::path& root,
                                           const std::vector<fs::path>& app_dirs, bool refresh);
Result<std::shared_ptr<const Json>> cached(const std::string& root_id, const fs::path& root,
                                           const std::vector<fs::path>& app_dirs, bool refresh);

Result<std::shared_ptr<const Json>> cached(const std::string& root_id, const fs_guard::ReadFile& root,
                                           const std::vector<fs::path>& app_dirs, bool refresh);

Result<Json> context(const fs_guard::ReadFile& root, std::string_view path, const std::vector<fs::path>& app_dirs);
Result<Json> context(const fs::path& root, std::string_view path, const std::vector<fs::path>& app_dirs);

}  // namespace quorvy::agent_code::file_index
