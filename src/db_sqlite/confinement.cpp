#include <system_error>

#include "common/text.hpp"
#include "db_sqlite/db_sqlite.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::db_sqlite {
namespace fs = std::filesystem;

std::vector<fs::path> app_owned_roots(const framework::AppHandle& app) {
    const auto& paths = app.paths();
    return fs_guard::app_owned_roots({paths.app_local_data, paths.app_data, paths.app_config});
}

std::expected<void, std::string> check_sqlite_path(std::string_view path, const std::vector<fs::path>& roots) {
    if (path == kMemoryPath) return {};
    if (common::trim_unicode_space(path).empty()) return std::unexpected(std::string(kPathEmpty));
    if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kPathNul));
    const fs::path given{std::string(path)};
    for (const auto& part : given)
        if (part == "..") return std::unexpected(std::string(kPathParent));
    if (!given.is_absolute()) return std::unexpected(std::string(kPathRelative));

    // A file that does not exist yet is judged by its nearest existing ancestor.
    std::optional<fs::path> resolved;
    for (fs::path at = given;; at = at.parent_path()) {
        std::error_code ec;
        fs::path canonical = fs::canonical(at, ec);
        if (!ec) {
            resolved = std::move(canonical);
            break;
        }
        if (at == at.parent_path()) break;
    }
    if (!resolved) return std::unexpected(std::string(kPathUnresolved));
    for (const auto& root : roots)
        if (fs_guard::path_within(*resolved, root)) return std::unexpected(std::string(kPathOwned));
    return {};
}

}  // namespace quorvy::db_sqlite
