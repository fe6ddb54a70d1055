/*
 * Copies a folder tree between two open folder descriptors. copy_beneath walks the source depth
 * first and keeps a stack of the destination folders being filled; copy_leaf handles what is not a
 * folder, and copy_file writes the contents of regular files. A folder gets its final mode and
 * times only after its entries are in. The first failure stops the walk, and whatever was copied
 * by then stays in the destination.
 */
#include "team_drive/core/copy_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace quorvy::team_drive::copy_tree {

namespace {

std::string failed_at(const fs::path& p, int err) { return p.string() + ": " + std::strerror(err); }

// A folder of the copy, open while its entries go in; closed with the mode
// and times of its source, and flushed.
struct CopyFolder {
    // Path from the top of the copy, which close_to compares with the parent of the next entry.
    std::string relative;
    int fd;
    struct stat st;
};

// Runs once the folder is full, because adding entries changes its times and a read-only source
// mode would block them. The mask 07777 keeps the permission, set-id and sticky bits and drops the
// file type. A mode or time that cannot be set is ignored; a failed flush is reported.
std::expected<void, std::string> finish_folder(const CopyFolder& f, const fs::path& shown) {
    (void)::fchmod(f.fd, f.st.st_mode & 07777);
    const struct timespec times[2] = {f.st.st_atim, f.st.st_mtim};
    (void)::futimens(f.fd, times);
    const int rc = ::fsync(f.fd);
    // Saved at once, since close may overwrite errno.
    const int err = errno;
    ::close(f.fd);
    if (rc != 0) return std::unexpected(failed_at(shown, err));
    return {};
}

}  // namespace

// Reads from the current offset of in and leaves it open for the caller. The name must not exist
// yet in dir_fd.
std::expected<void, std::string> copy_file(int in, const fs::path& from, int dir_fd, const char* name,
                                           const fs::path& to, const struct stat& st) {
    // Unnamed until whole where the file system offers it, so a copy cut
    // short leaves nothing; else made at its name and removed on failure.
    struct stat taken {};
    // Not following links makes a dangling link count as taken too.
    if (::fstatat(dir_fd, name, &taken, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(failed_at(to, EEXIST));
    int out = fs_guard::open_unnamed(dir_fd, 0600);
    const bool unnamed = out >= 0;
    if (!unnamed) out = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return std::unexpected(failed_at(to, errno));
    // The error number arrives by value, so the close and unlink here cannot change the one
    // reported.
    auto fail = [&](const fs::path& p, int err) {
        ::close(out);
        if (!unnamed) ::unlinkat(dir_fd, name, 0);
        return std::unexpected(failed_at(p, err));
    };
    std::vector<char> buffer(256 * 1024);
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(from, errno);
        }
        if (n == 0) break;
        // A write may take fewer bytes than asked: if 100000 of 262144 go out, the next round
        // sends the remaining 162144.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(to, errno);
            }
            done += w;
        }
    }
    // Mode and times follow the last write, which would otherwise move the modification time
    // again.
    if (::fchmod(out, st.st_mode & 07777) != 0) return fail(to, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return fail(to, errno);
    if (::fsync(out) != 0) return fail(to, errno);
    // Named only after the flush, so the name never leads to a file that is still being filled.
    if (unnamed && fs_guard::name_unnamed(out, dir_fd, name) != 0) return fail(to, errno);
    // The descriptor is given up even when close fails, so fail, which would close it again, is
    // not used.
    if (::close(out) != 0) return std::unexpected(failed_at(to, errno));
    return {};
}

namespace {

// One file, link or special file of the copy (special files are passed over).
struct Leaf {
    bool done = false;
    bool source_changed = false;  // the source is no longer what was met
    std::string failure;
};

Leaf copy_leaf(const fs_guard::WalkEntry& e, int dir, const fs::path& src, const fs::path& dst) {
    // Sorts out errors that mean the name now holds something else or nothing, such as EINVAL from
    // readlinkat on what is no longer a link. The caller looks again after these and gives up on
    // others.
    const auto source_failed = [&](int err, std::string text) {
        return Leaf{false, err == ESTALE || err == ELOOP || err == ENOENT || err == EINVAL, std::move(text)};
    };
    if (S_ISREG(e.st.st_mode)) {
        auto in = fs_guard::open_entry(e);
        if (!in) return source_failed(in.error().code, src.string() + ": " + in.error().text);
        auto copied = copy_file(*in, src, dir, e.name, dst, e.st);
        ::close(*in);
        if (!copied) return Leaf{false, false, copied.error()};
    } else if (S_ISLNK(e.st.st_mode)) {
        std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
        const ssize_t n = ::readlinkat(e.folder_fd, e.name, target.data(), target.size());
        if (n < 0) return source_failed(errno, failed_at(src, errno));
        // A completely filled buffer may hold a cut-off target, so it is refused; a shorter one
        // leaves room for the terminator.
        if (static_cast<std::size_t>(n) >= target.size()) return Leaf{false, false, failed_at(src, ENAMETOOLONG)};
        target[static_cast<std::size_t>(n)] = '\0';
        if (::symlinkat(target.data(), dir, e.name) != 0) return Leaf{false, false, failed_at(dst, errno)};
        const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
        (void)::utimensat(dir, e.name, times, AT_SYMLINK_NOFOLLOW);
    }
    return Leaf{true, false, {}};
}

}  // namespace

std::expected<void, std::string> copy_beneath(int from_fd, const fs::path& from, int to_fd, const fs::path& to,
                                             const std::vector<fs_guard::FileId>& skip) {
    struct stat from_st {};
    // Taken before the walk, because reading the folder can change its access time.
    if (::fstat(from_fd, &from_st) != 0) return std::unexpected(failed_at(from, errno));
    // The folders from the top down to the one being filled (the walk is depth first).
    std::vector<CopyFolder> open;
    std::optional<std::string> failure;
    // Finishes the folders below parent (all of them without one).
    auto close_to = [&](const std::optional<std::string>& parent) {
        // With a and a/b open, entry a/c has parent a and closes a/b; then entry d has an empty
        // parent and closes a. An empty optional equals no path, so it closes everything.
        while (!open.empty() && open.back().relative != parent) {
            // The loop goes on after a failure so that every descriptor is closed, and the first
            // error is the one kept.
            if (auto done = finish_folder(open.back(), to / open.back().relative); !done && !failure)
                failure = done.error();
            open.pop_back();
        }
    };
    auto walked = fs_guard::walk_beneath(from_fd, skip, [&](const fs_guard::WalkEntry& e) {
        const auto slash = e.relative.rfind('/');
        close_to(slash == std::string::npos ? std::string() : e.relative.substr(0, slash));
        if (failure) return fs_guard::WalkStep::Stop;
        const int dir = open.empty() ? to_fd : open.back().fd;
        const fs::path src = from / e.relative;
        const fs::path dst = to / e.relative;
        if (S_ISDIR(e.st.st_mode)) {
            // Made with owner access so entries can go in even when the source folder is
            // read-only. A folder that already exists is an error, not merged into.
            if (::mkdirat(dir, e.name, 0700) != 0) {
                failure = failed_at(dst, errno);
                return fs_guard::WalkStep::Stop;
            }
            const int fd = ::openat(dir, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                failure = failed_at(dst, errno);
                return fs_guard::WalkStep::Stop;
            }
            open.push_back({e.relative, fd, e.st});
        } else {
            // A file of a live folder can change between the walk's look and
            // its copy (an editor's swap file): it is looked at again and
            // copied as what it is now, and one that is gone is passed over.
            struct stat now = e.st;
            // Allows three attempts, with look at 0, 1 and 2; a source that has changed again at
            // the third fails the copy.
            for (int look = 0;; ++look) {
                const auto leaf = copy_leaf(fs_guard::WalkEntry{e.folder_fd, e.name, e.relative, now}, dir, src, dst);
                if (leaf.done) break;
                if (!leaf.source_changed || look == 2) {
                    failure = leaf.failure;
                    return fs_guard::WalkStep::Stop;
                }
                if (::fstatat(e.folder_fd, e.name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) break;
                    failure = failed_at(src, errno);
                    return fs_guard::WalkStep::Stop;
                }
                // The walk met this name as something other than a folder and will not descend
                // into it, so going on would leave its contents out.
                if (S_ISDIR(now.st_mode)) {
                    failure = failed_at(src, ESTALE);
                    return fs_guard::WalkStep::Stop;
                }
            }
        }
        return fs_guard::WalkStep::Next;
    });
    // Needed after a stopped walk as well, as folders may still be open then.
    close_to(std::nullopt);
    if (failure) return std::unexpected(*failure);
    if (!walked) return std::unexpected((from / walked.error().relative).string() + ": " + walked.error().error.text);
    // The top folder is finished last for the same reason as the others, but its descriptor
    // belongs to the caller and stays open.
    const struct timespec times[2] = {from_st.st_atim, from_st.st_mtim};
    (void)::fchmod(to_fd, from_st.st_mode & 07777);
    (void)::futimens(to_fd, times);
    if (::fsync(to_fd) != 0) return std::unexpected(failed_at(to, errno));
    return {};
}


}  // namespace quorvy::team_drive::copy_tree
