#include <sys/stat.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

std::string root_changed_text(const Path& path) {
    return std::string(kRootChangedCode) + ": " + path_text(path) + " is no longer the folder that was chosen";
}

Checked<StoredRoot> choose_root(const Path& path, const std::vector<Path>& roots) {
    auto opened = ReadFile::open(path, roots);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->is_folder()) return std::unexpected("not a folder: " + path_text(path));
    return StoredRoot{opened->path(), FileId{opened->stat().st_dev, opened->stat().st_ino}};
}

Checked<ReadFile> open_root(const StoredRoot& root, const std::vector<Path>& roots) {
    auto opened = ReadFile::open(root.path, roots);
    if (!opened) return std::unexpected(opened.error());
    // A link at the stored name resolves elsewhere: the canonical path moved.
    if (!opened->is_folder() || opened->path() != root.path ||
        FileId{opened->stat().st_dev, opened->stat().st_ino} != root.id)
        return std::unexpected(root_changed_text(root.path));
    return opened;
}

}  // namespace quorvy::fs_guard
