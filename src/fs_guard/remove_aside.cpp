// A folder removed whole: held, renamed aside in one step, then emptied.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>

#include "common/held_file.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"

namespace quorvy::fs_guard {

namespace {
std::unexpected<OsError> failure(int code) { return std::unexpected(OsError{code, os::error_text(code)}); }

// The system calls here work relative to a held folder, and a slash or ".." would lead out of it.
// A NUL would cut the name short at c_str().
bool plain(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
}  // namespace

// Success means that the name no longer holds the folder, even if it was gone beforehand. With
// expected set, a different folder found at the name gives ESTALE; without it, whichever folder is
// there is removed. folder_fd stays the caller's.
std::expected<void, OsError> remove_tree_aside(int folder_fd, const std::string& name, const std::string& aside,
                                               std::optional<FileId> expected) {
    if (!plain(name) || !plain(aside) || name == aside) return failure(EINVAL);
    os::Fd tree(::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (tree.get() < 0) {
        if (errno == ENOENT) return {};
        struct stat st {};
        if (errno == ENOTDIR && ::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return failure(ELOOP);
        return failure(errno);
    }
    struct stat st {};
    if (::fstat(tree.get(), &st) != 0) return failure(errno);
    if (expected && FileId{st.st_dev, st.st_ino} != *expected) return failure(ESTALE);
    // Held from here to its end, so that no sweep takes it midway; a sweep
    // that removed it meanwhile leaves nothing to do.
    if (!common::hold(tree.get())) return {};
    // The hold is on the open folder, but the rename goes by name, so the name must still lead to
    // that same folder.
    struct stat at_name {};
    if (::fstatat(folder_fd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 || !same(at_name, st))
        return failure(ESTALE);
    // A leftover nobody holds at the aside name goes first; a held one is another's removal.
    if (struct stat old {}; ::fstatat(folder_fd, aside.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(old.st_mode)) {
            if (!common::remove_unheld_file(folder_fd, aside.c_str())) return failure(EEXIST);
        } else {
            // left stays open while the leftover is emptied, and a leftover that cannot be taken
            // ends the call with EEXIST before name has been touched.
            os::Fd left(common::take_unheld(folder_fd, aside.c_str()));
            if (left.get() < 0) return failure(EEXIST);
            if (auto gone = remove_tree_at(folder_fd, aside, FileId{old.st_dev, old.st_ino}); !gone) return gone;
        }
    }
    // RENAME_NOREPLACE fails if something has appeared at the aside name since the check. EINVAL
    // is what a filesystem without that flag returns, and only then is the plain rename tried;
    // that one can replace an empty folder but not a filled one.
    if (::renameat2(folder_fd, name.c_str(), folder_fd, aside.c_str(), RENAME_NOREPLACE) != 0 &&
        (errno != EINVAL || ::renameat(folder_fd, name.c_str(), folder_fd, aside.c_str()) != 0))
        return failure(errno);
    // Durable before the first file goes: the name never shows half a tree.
    if (os::Fd folder(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.get() >= 0)
        (void)::fsync(folder.get());
    // If this fails partway, what remains sits under the aside name, where sweep_removals can find
    // it later.
    return remove_tree_at(folder_fd, aside, FileId{st.st_dev, st.st_ino});
}

namespace {
constexpr std::string_view kRemovingSuffix = ".quorvy-removing";
}  // namespace

// "data" becomes ".data.quorvy-removing". is_removal_aside has to recognise the same form, so the
// two change together.
std::string removal_aside(std::string_view name) {
    return "." + std::string(name) + std::string(kRemovingSuffix);
}

bool is_removal_aside(std::string_view name) {
    // The size test demands at least one character between the dot and the suffix:
    // ".quorvy-removing" and "..quorvy-removing" are refused, ".a.quorvy-removing" is accepted.
    return name.size() > kRemovingSuffix.size() + 1 && name.front() == '.' && name.ends_with(kRemovingSuffix);
}

// A missing parent or a missing entry counts as done, so calling this twice is no error.
std::expected<void, OsError> remove_whole(const Path& path) {
    auto parent = open_parent_without_links(path);
    if (!parent) {
        if (parent.error().code == ENOENT) return {};
        return std::unexpected(parent.error());
    }
    struct stat st {};
    if (::fstatat(parent->fd(), parent->name(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, OsError>{} : failure(errno);
    if (!S_ISDIR(st.st_mode)) {
        // One unlink is whole already; a link goes, what it leads to stays.
        if (::unlinkat(parent->fd(), parent->name(), 0) != 0 && errno != ENOENT) return failure(errno);
        return {};
    }
    const std::string name = parent->name();
    // Passing the id just seen means that a folder put at the name in the meantime is refused
    // instead of deleted.
    return remove_tree_aside(parent->fd(), name, removal_aside(name), FileId{st.st_dev, st.st_ino});
}

// Returns only the names that were fully removed. Failures are passed over without a report, and
// those leftovers remain for a later sweep.
std::vector<std::string> sweep_removals(const Path& folder) {
    std::vector<std::string> removed;
    os::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return removed;
    // The names are gathered before any removal, so the listing is not changed while it is being
    // read.
    std::vector<std::string> found;
    // Listing uses a second descriptor, since closedir closes the one it is given and fd is still
    // needed for the removals.
    if (const int listing = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listing >= 0) {
        if (DIR* dir = ::fdopendir(listing)) {
            while (const dirent* e = ::readdir(dir))
                if (is_removal_aside(e->d_name)) found.emplace_back(e->d_name);
            ::closedir(dir);
        } else {
            ::close(listing);
        }
    }
    for (const auto& name : found) {
        struct stat st {};
        // Only folders are swept; a file or a link that happens to have such a name is left alone.
        if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Held by a live removal: that removal finishes it.
        os::Fd left(common::take_unheld(fd.get(), name.c_str()));
        if (left.get() < 0) continue;
        if (remove_tree_at(fd.get(), name, FileId{st.st_dev, st.st_ino})) removed.push_back(name);
    }
    return removed;
}

}  // namespace quorvy::fs_guard
