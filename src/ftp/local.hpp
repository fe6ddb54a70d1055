#pragma once
// The local side of the file browser: path guards for uploads, downloads and
// the local pane, folder creation inside a chosen root, and archive export.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::fs_guard {
class ReadFile;
}

namespace quorvy::ftp {

using Path = std::filesystem::path;

// The real path of an existing file outside the application's own folders.
std::expected<Path, std::string> resolve_outside_app_data(const std::string& path, const std::vector<Path>& roots);
std::vector<Path> owned_roots(framework::AppHandle& app);
// A download destination with no ".." and, when a folder was chosen, inside it.
std::expected<void, std::string> contain_download_path(const std::string& local_path,
                                                       const std::optional<std::string>& local_dir);
std::optional<std::uint64_t> local_mtime(const Path& path);
std::expected<void, std::string> contained_mkdir(const std::string& path, const std::string& root);
// The path's components below base joined with "/"; none for base itself or outside it.
std::optional<std::string> entry_name(const Path& base, const Path& path);

struct ExportSummary {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};
// The opened sources, each walked beneath its descriptor.
std::expected<ExportSummary, std::string> export_archive(const std::vector<fs_guard::ReadFile>& sources,
                                                         const std::string& dest,
                                                         const std::vector<Path>& roots);

std::expected<void, std::string> reveal_file(framework::AppHandle& app, const std::string& path);
std::string path_string(const Path& path);

}  // namespace quorvy::ftp
