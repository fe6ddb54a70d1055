/*
 * Decides whether an extension's SQLite path may be opened, once by name and once by the
 * descriptor that came of it. resolve_sqlite_path refuses malformed paths and those under the
 * roots and answers the canonical path; check_sqlite_path runs the same steps and drops that
 * answer. check_opened_file belongs after the open and needs the canonical path as `checked`,
 * because the name can lead elsewhere by then. Both stages share is_account_file, which compares
 * device and inode.
 */
#include <sys/stat.h>

#include <system_error>

#include "common/text.hpp"
#include "db_sqlite/db_sqlite.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::db_sqlite {
namespace fs = std::filesystem;

namespace {
// The same file as an account database under the roots, or its -wal or -shm.
bool is_account_file(const struct stat& file, const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        std::error_code ec;
        // A missing or unreadable "users" folder sets ec and ends the scan of this root only; the
        // next root is still searched.
        for (fs::directory_iterator it(root / "users", ec), end; !ec && it != end; it.increment(ec)) {
            for (const char* name : {"quorvy.db", "quorvy.db-wal", "quorvy.db-shm"}) {
                struct stat st {};
                if (::stat((it->path() / name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
                    st.st_ino == file.st_ino)
                    return true;
            }
        }
    }
    return false;
}
}  // namespace

std::vector<fs::path> app_owned_roots(const framework::AppHandle& app) {
    const auto& paths = app.paths();
    return fs_guard::app_owned_roots({paths.app_local_data, paths.app_data, paths.app_config});
}

std::expected<void, std::string> check_sqlite_path(std::string_view path, const std::vector<fs::path>& roots) {
    if (path == kMemoryPath) return {};
    auto resolved = resolve_sqlite_path(path, roots);
    if (!resolved) return std::unexpected(resolved.error());
    return {};
}

std::expected<fs::path, std::string> resolve_sqlite_path(std::string_view path, const std::vector<fs::path>& roots) {
    if (common::trim_unicode_space(path).empty()) return std::unexpected(std::string(kPathEmpty));
    if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string(kPathNul));
    const fs::path given{std::string(path)};
    // Compared part by part, so a file name such as "a..b" passes.
    for (const auto& part : given)
        if (part == "..") return std::unexpected(std::string(kPathParent));
    if (!given.is_absolute()) return std::unexpected(std::string(kPathRelative));

    // A file that does not exist yet is judged by its nearest existing ancestor.
    std::optional<fs::path> resolved;
    std::vector<fs::path> missing;
    // With only /data present, /data/new/x.db collects x.db, then new, and resolves /data; the
    // reverse walk further down rebuilds /data/new/x.db.
    for (fs::path at = given;; at = at.parent_path()) {
        std::error_code ec;
        fs::path canonical = fs::canonical(at, ec);
        if (!ec) {
            resolved = std::move(canonical);
            break;
        }
        // The filesystem root is its own parent, so without this test the loop would not end when
        // nothing resolves.
        if (at == at.parent_path()) break;
        missing.push_back(at.filename());
    }
    if (!resolved) return std::unexpected(std::string(kPathUnresolved));
    for (const auto& root : roots)
        if (fs_guard::path_within(*resolved, root)) return std::unexpected(std::string(kPathOwned));
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) *resolved /= *it;
    // The journal files beside it are opened later by name: none may be a link
    // or another name of an account database's files.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        struct stat st {};
        // lstat looks at the link itself, so a dangling link is refused too; a journal file that
        // does not exist passes.
        if (::lstat((resolved->native() + suffix).c_str(), &st) == 0 &&
            (S_ISLNK(st.st_mode) || is_account_file(st, roots)))
            return std::unexpected(std::string(kPathOwned));
    }
    return *resolved;
}

std::expected<void, std::string> check_opened_file(int fd, const fs::path& checked, const std::vector<fs::path>& roots) {
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0) return std::unexpected(std::string(kPathUnresolved));
    if (is_account_file(opened, roots)) return std::unexpected(std::string(kPathOwned));
    std::error_code ec;
    // Linux appends " (deleted)" to this link once the file is unlinked, so a file removed since
    // the open also differs from `checked`.
    const auto real = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    if (ec || real != checked) return std::unexpected(std::string(kPathChanged));
    return {};
}

}  // namespace quorvy::db_sqlite
