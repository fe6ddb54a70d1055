// Deleting a worktree without following links: the link removal, the tree
// walks over directory descriptors, libgit2's prune and the creation's undo.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "agent_code/agent_code.hpp"
#include "agent_code/worktree/git.hpp"
#include "common/folder_pool.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::worktree_remove {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string os_error(int err) { return std::strerror(err); }

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// unlinkat, and once more after the owner got write and search rights on the
// folder that holds the entry (a read-only folder refuses every deletion in it).
int unlink_in(int dir, const char* name, int flags) {
    if (::unlinkat(dir, name, flags) == 0) return 0;
    const int first = errno;
    if (first != EACCES && first != EPERM) return first;
    struct stat st {};
    if (::fstat(dir, &st) != 0) return errno;
    if ((st.st_mode & (S_IWUSR | S_IXUSR)) != (S_IWUSR | S_IXUSR) &&
        ::fchmod(dir, (st.st_mode & 07777) | S_IWUSR | S_IXUSR) != 0)
        return errno;
    return ::unlinkat(dir, name, flags) == 0 ? 0 : errno;
}

Result<void> unlink_at(int dir, const char* name, const fs::path& shown) {
    if (int err = unlink_in(dir, name, 0); err != 0)
        return std::unexpected("could not remove the link " + display_path(shown) + ": " + os_error(err));
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(std::string(kLinkStillThere));
    return {};
}

// Deletes everything inside the open folder, depth first.
Result<void> empty_folder(int dir, const fs::path& shown) {
    const int listing = ::dup(dir);
    if (listing < 0) return std::unexpected(os_error(errno));
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
        const int err = errno;
        ::close(listing);
        return std::unexpected(os_error(err));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            if (errno != 0) return std::unexpected(os_error(errno));
            return {};
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path child = shown / entry->d_name;
        struct stat st {};
        if (::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
        if (S_ISLNK(st.st_mode)) {
            if (auto gone = unlink_at(dir, entry->d_name, child); !gone) return gone;
        } else if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW: a folder swapped for a link since the fstatat is refused, not followed.
            Fd sub{::openat(dir, entry->d_name, kDirFlags)};
            if (sub.fd < 0) return std::unexpected(os_error(errno));
            if (auto emptied = empty_folder(sub.fd, child); !emptied) return emptied;
            if (int err = unlink_in(dir, entry->d_name, AT_REMOVEDIR); err != 0)
                return std::unexpected(os_error(err));
        } else if (int err = unlink_in(dir, entry->d_name, 0); err != 0) {
            return std::unexpected("could not delete " + display_path(child) + ": " + os_error(err));
        }
    }
}

// Unlinks the files and links below the folder open at fd, which it takes
// over, and leaves the folders: the removal's first pass, on a folder pool's
// threads. Whatever it cannot remove stays for empty_folder, which removes
// the rest in turn and reports what fails. A name is only ever unlinked
// without AT_REMOVEDIR, which a folder refuses, and a folder is only opened
// with O_NOFOLLOW, so a stale entry type is never followed.
class Clear {
public:
    void run(int fd) {
        clear(fd);
        pool_.drain();
    }

private:
    void clear(int fd) {
        DIR* stream = ::fdopendir(fd);
        if (!stream) {
            ::close(fd);
            return;
        }
        std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
        while (const dirent* entry = ::readdir(stream)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
            }
            if (type != DT_DIR) {
                (void)unlink_in(fd, entry->d_name, 0);
                continue;
            }
            const int sub = ::openat(fd, entry->d_name, kDirFlags);
            if (sub >= 0 && !pool_.offer(int{sub})) clear(sub);
        }
    }

    common::FolderPool<int> pool_{[this](int&& fd, std::size_t) { clear(fd); }};
};

}  // namespace

Result<void> unlink(const fs::path& link) {
    if (::unlink(link.c_str()) != 0)
        return std::unexpected("could not remove the link " + display_path(link) + ": " + os_error(errno));
    struct stat st {};
    if (::lstat(link.c_str(), &st) == 0) return std::unexpected(std::string(kLinkStillThere));
    return {};
}

Result<void> remove_tree(const fs::path& folder) {
    // The folder is opened once, beneath its parent opened without links, and
    // emptied beneath that descriptor (read-only folders made writable on the
    // way); the removal of its name checks it is still the folder emptied.
    auto parent = fs_guard::open_parent_without_links(folder.lexically_normal());
    if (!parent) return std::unexpected(parent.error().text);
    fs_guard::FileId id;
    {
        Fd dir{::openat(parent->fd(), parent->name(), kDirFlags)};
        if (dir.fd < 0) return std::unexpected(os_error(errno));
        struct stat st {};
        if (::fstat(dir.fd, &st) != 0) return std::unexpected(os_error(errno));
        id = {st.st_dev, st.st_ino};
        // A descriptor of its own: a dup would share the listing's offset.
        if (const int first = ::openat(dir.fd, ".", kDirFlags); first >= 0) Clear().run(first);
        if (auto emptied = empty_folder(dir.fd, folder); !emptied) return emptied;
    }
    if (auto gone = fs_guard::remove_tree_at(parent->fd(), parent->name(), id); !gone) {
        if (gone.error().code != EACCES && gone.error().code != EPERM) return std::unexpected(gone.error().text);
        // The folder holding it is read-only: the owner may write it first.
        if (int err = unlink_in(parent->fd(), parent->name(), AT_REMOVEDIR); err != 0)
            return std::unexpected(os_error(err));
    }
    return {};
}

Result<void> prune(git_repository* repo, std::string_view name) {
    if (!worktree::has_worktree(repo, name)) return {};
    git_worktree* raw = nullptr;
    const std::string wanted(name);
    if (int rc = git_worktree_lookup(&raw, repo, wanted.c_str()); rc < 0)
        return std::unexpected("could not prune the worktree: " + worktree::git_text(rc));
    worktree::Worktreeh wt(raw);
    git_worktree_prune_options options = GIT_WORKTREE_PRUNE_OPTIONS_INIT;
    options.flags = GIT_WORKTREE_PRUNE_VALID;
    if (int rc = git_worktree_prune(wt.get(), &options); rc < 0)
        return std::unexpected("could not prune the worktree: " + worktree::git_text(rc));
    return {};
}

void remove_branch_lock(git_repository* repo, std::string_view branch) {
    const char* common_dir = git_repository_commondir(repo);
    if (!common_dir || !branch.starts_with("agent/") || branch.find("..") != std::string_view::npos) return;
    const fs::path lock = fs::path(common_dir) / "refs" / "heads" / (std::string(branch) + ".lock");
    struct stat st {};
    if (::lstat(lock.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(lock.c_str());
}

void rollback(git_repository* repo, std::string_view name, const fs::path& folder, std::string_view branch) {
    const char* common_dir = git_repository_commondir(repo);
    // The exclude file's rewrite cut short leaves its temporary file.
    if (common_dir) {
        const fs::path temp = fs::path(common_dir) / "info" / worktree::kExcludeTemp;
        struct stat st {};
        if (::lstat(temp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) (void)::unlink(temp.c_str());
    }
    const fs::path link = folder / "node_modules";
    if (is_link(link) && !unlink(link)) return;
    std::error_code ec;
    if (fs::exists(folder, ec)) (void)remove_tree(folder);
    (void)prune(repo, name);
    // A creation cut short leaves git's record of the worktree half written,
    // which libgit2 neither lists nor prunes and which keeps the name from
    // the next one; a whole record, someone else's, stays.
    const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
    if (common_dir && plain && !fs::exists(fs::symlink_status(folder, ec)) && !worktree::has_worktree(repo, name)) {
        const fs::path record = fs::path(common_dir) / "worktrees" / std::string(name);
        struct stat st {};
        if (::lstat(record.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)remove_tree(record);
    }
    // And the lock of the branch it was making, which would refuse the branch for good.
    remove_branch_lock(repo, branch);
    if (auto ref = worktree::local_branch(repo, std::string(branch))) git_branch_delete(ref.get());
}

}  // namespace quorvy::agent_code::worktree_remove
