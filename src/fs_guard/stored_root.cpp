/*
 * Records a chosen folder as its canonical path and its id, and later opens it only when both
 * still match. Creating, choosing and reopening all go through ReadFile::open, so the roots are
 * refused in the same way each time. A folder that exists but cannot be read is still handled: its
 * id is then looked up through its parent.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }
std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, os::error_text(code)}); }

// "/a//" becomes "/a", while "/" stays as it is.
Path without_trailing_slash(const Path& path) {
    std::string text = path.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The id of the folder at a canonical path that could not be opened for
// reading, found beneath its parent without following a link; refused
// (kAppOwned) when it or a folder above it is a root, empty for anything else.
Checked<FileId> unopened_folder_id(const Path& canonical, const std::vector<Path>& roots) {
    auto parent = open_parent_without_links(canonical);
    // An empty text means that nothing could be learned, and the caller then reports its own
    // earlier error.
    if (!parent) return std::unexpected(std::string());
    struct stat st {};
    if (::fstatat(parent->fd(), parent->name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(std::string());
    const auto ids = os::root_ids(roots);
    // The folder itself is compared here, since the chain below starts only at its parent.
    if (os::is_root(id_of(st), ids)) return std::unexpected(os::kAppOwned);
    if (auto chain = os::check_folder_chain(parent->fd(), canonical, ids); !chain)
        return std::unexpected(chain.error() == os::kAppOwned ? chain.error() : std::string());
    return id_of(st);
}
}  // namespace

std::string root_changed_text(const Path& path) {
    return std::string(kRootChangedCode) + ": " + path_text(path) + " is no longer the folder that was chosen";
}

Checked<StoredRoot> choose_root(const Path& path, const std::vector<Path>& roots) {
    OsError failed;
    auto opened = ReadFile::open(path, roots, &failed);
    if (!opened) {
        // No code means the path was refused or did not resolve, so there is no unreadable folder
        // to look into.
        if (!failed.code) return std::unexpected(opened.error());
        // Resolved, not readable: still the folder the user chose.
        auto canonical = resolve_existing_outside(path, roots);
        if (!canonical) return std::unexpected(canonical.error());
        auto id = unopened_folder_id(*canonical, roots);
        if (!id) return std::unexpected(id.error().empty() ? opened.error() : id.error());
        return StoredRoot{*canonical, *id};
    }
    if (!opened->is_folder()) return std::unexpected("not a folder: " + path_text(path));
    return StoredRoot{opened->path(), id_of(opened->stat())};
}

Checked<StoredRoot> named_root(const Path& path, const std::vector<Path>& roots, const std::optional<Path>& home) {
    auto chosen = choose_root(path, roots);
    if (!chosen) return chosen;
    // The canonical path is the name itself only when no link, "." or ".."
    // is on the way; its components were then opened without following one.
    const Path name = without_trailing_slash(path);
    // With "/srv/work" a link to "/data/work", the two paths differ and the name is refused unless
    // the home rule below applies.
    if (chosen->path == name) return chosen;
    // A home that is itself reached through a link is accepted. With "/home/u" leading to
    // "/data/u", the name "/home/u/work" leaves "work" below the home, and "/data/u/work" equals
    // the chosen path. A link further down still makes the two differ.
    if (home && !os::has_dotdot(name)) {
        const Path named_home = without_trailing_slash(*home);
        const Path below = name.lexically_relative(named_home);
        auto real_home = os::canonical(named_home);
        // A first part of ".." means the name lies outside the home, and "." means it is the home
        // itself; neither gets the exception.
        if (real_home && !below.empty() && *below.begin() != ".." && *below.begin() != "." &&
            (*real_home / below) == chosen->path)
            return chosen;
    }
    return std::unexpected(root_changed_text(path));
}

// unreadable is filled only when the stored folder is still in place and merely cannot be opened,
// so the caller can tell lost permission from a changed folder.
Checked<ReadFile> open_root(const StoredRoot& root, const std::vector<Path>& roots, OsError* unreadable) {
    OsError failed;
    auto opened = ReadFile::open(root.path, roots, &failed);
    if (!opened) {
        if (!failed.code) return std::unexpected(opened.error());
        auto id = unopened_folder_id(root.path, roots);
        if (!id || *id != root.id) return std::unexpected(root_changed_text(root.path));
        if (unreadable) *unreadable = failed;
        return std::unexpected(opened.error());
    }
    // A link at the stored name resolves elsewhere: the canonical path moved.
    if (!opened->is_folder() || opened->path() != root.path || id_of(opened->stat()) != root.id)
        return std::unexpected(root_changed_text(root.path));
    return opened;
}

// open_root compares the id again, so a folder swapped between the two calls is refused.
Checked<ReadFile> open_named_root(const Path& path, const std::vector<Path>& roots, OsError* unreadable) {
    auto kept = named_root(path, roots);
    if (!kept) return std::unexpected(kept.error());
    return open_root(*kept, roots, unreadable);
}

std::expected<StoredRoot, OsError> take_or_make_root(const Path& path, const std::vector<Path>& roots) {
    if (path.native().find('\0') != std::string::npos || !path.is_absolute() || os::has_dotdot(path))
        return os_failure(EINVAL);
    struct stat st {};
    // lstat also sees a link that leads nowhere. Such a link counts as existing and goes to
    // choose_root, so no folder is made in its place.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return os_failure(errno);
        return make_root(path, roots);
    }
    auto chosen = choose_root(path, roots);
    // A refusal because of the roots becomes EACCES, any other EINVAL; the text is kept either
    // way.
    if (!chosen) return std::unexpected(OsError{chosen.error() == os::kAppOwned ? EACCES : EINVAL, chosen.error()});
    return std::move(*chosen);
}

std::expected<StoredRoot, OsError> make_root(const Path& path, const std::vector<Path>& roots) {
    if (path.native().find('\0') != std::string::npos || !path.is_absolute() || os::has_dotdot(path))
        return os_failure(EINVAL);
    // The names to make or open without a link, from the folder itself (always)
    // up to below the deepest folder that exists.
    std::vector<std::string> names;
    Path top = without_trailing_slash(path);
    // For "/a/b/c" with only "/a" present, names becomes "c", "b" and top ends at "/a". The body
    // runs before the test, so the folder's own name is collected even if it exists and is later
    // opened without following a link.
    do {
        auto name = file_name_of(top);
        auto up = os::parent_of(top);
        if (!name || !up) return os_failure(EINVAL);
        names.push_back(*name);
        top = *up;
    } while (!os::canonical(top));
    OsError failed;
    auto above = ReadFile::open(top, roots, &failed);
    if (!above) return os_failure(failed.code ? failed.code : above.error() == os::kAppOwned ? EACCES : ENOENT);
    if (!above->is_folder()) return os_failure(ENOTDIR);
    Path made = above->path();
    // The loop replaces folder at each step, so it works on a duplicate and leaves the descriptor
    // owned by above alone.
    os::Fd folder(::fcntl(above->fd(), F_DUPFD_CLOEXEC, 0));
    if (folder.get() < 0) return os_failure(errno);
    struct stat st = above->stat();
    // Goes backwards because the names were collected from the deepest up: "b" is made before "c".
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        // EEXIST is accepted, since the folder may exist already or have just been made by another
        // process; the open that follows decides whether it is a real folder. The process's umask
        // narrows the 0777.
        if (::mkdirat(folder.get(), name->c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
        os::Fd next(::openat(folder.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            // A link shows as ENOTDIR under O_DIRECTORY.
            const int err = errno;
            struct stat link {};
            const bool is_link = ::fstatat(folder.get(), name->c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISLNK(link.st_mode);
            return os_failure(is_link ? ELOOP : err);
        }
        if (::fstat(next.get(), &st) != 0) return os_failure(errno);
        folder = std::move(next);
        made /= *name;
    }
    // Each step overwrites st, so by now it describes the last folder, the one that was asked for.
    if (os::is_root(id_of(st), os::root_ids(roots))) return os_failure(EACCES);
    return StoredRoot{made, id_of(st)};
}

}  // namespace quorvy::fs_guard
