#include "sync/db/backup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "fs_guard/fs_guard.hpp"
#include "sync/db/debug_form.hpp"

namespace quorvy::sync::backup {

namespace {

// Creates <root>/<label>-<ms> exclusively; a folder already taken by a backup
// of the same label and millisecond gets a numbered suffix instead of being
// shared.
std::expected<fs::path, std::string> create_backup_folder(const fs::path& root, const std::string& base) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(ec.message());
    for (int n = 0;; ++n) {
        fs::path folder = root / (n == 0 ? base : base + "-" + std::to_string(n));
        if (::mkdir(folder.c_str(), 0777) == 0) return folder;
        if (errno != EEXIST) return std::unexpected(std::error_code(errno, std::generic_category()).message());
    }
}

}  // namespace

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

namespace {

// Copies a tree; with `link`, regular files are hard-linked instead where the file system allows it.
std::expected<void, std::string> copy_tree(const fs::path& source, const fs::path& destination, bool link) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return std::unexpected(ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return std::unexpected(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(ec.message());
        const fs::path target = destination / it->path().filename();
        const auto type = it->symlink_status(ec);
        if (ec) return std::unexpected(ec.message());
        if (fs::is_directory(type)) {
            if (auto r = copy_tree(it->path(), target, link); !r) return r;
            continue;
        }
        if (link && fs::is_regular_file(type)) {
            fs::remove(target, ec);
            fs::create_hard_link(it->path(), target, ec);
            if (!ec) continue;
        }
        if (auto copied = fs_guard::copy_regular_file(it->path(), target); !copied)
            return std::unexpected(copied.error().text);
    }
    if (ec) return std::unexpected(ec.message());
    return {};
}

}  // namespace

std::expected<void, std::string> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
    return copy_tree(source, destination, false);
}

std::expected<fs::path, std::string> backup_migrate_verify(const fs::path& source, const fs::path& backups_root,
                                                           std::string_view label, const Step& migrate,
                                                           const Step& verify, const Options& options) {
    auto folder = create_backup_folder(backups_root, std::string(label) + "-" + std::to_string(now_ms()));
    if (!folder) return std::unexpected(folder.error());

    std::error_code ec;
    const bool examinable = !source.empty() && fs::exists(fs::status(source, ec));
    if (examinable) {
        if (auto copied = copy_tree(source, *folder, options.scratch_source); !copied)
            return std::unexpected("backup copy failed (" + debug_form(source) + " -> " + debug_form(*folder) +
                                   "): " + copied.error());
    }
    if (auto r = migrate(); !r)
        return std::unexpected("migrate failed (backup kept at " + debug_form(*folder) + "): " + r.error());
    if (auto r = verify(); !r)
        return std::unexpected("verify failed (backup kept at " + debug_form(*folder) + "): " + r.error());
    return *folder;
}

}  // namespace quorvy::sync::backup
