#include "team_drive/exec/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvy::team_drive::beneath {

namespace {

std::vector<std::string> components(std::string_view rel) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t slash = rel.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
        if (end > start) out.emplace_back(rel.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

enum class Walk { Real, Missing, Linked };

// Opens the folder `parts[0..count)` below the root with the kernel's
// no-links rule; falls back to a step-by-step lstat walk without openat2.
Walk walk(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (parts[i] == "." || parts[i] == "..") return Walk::Linked;
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) rel += (i ? "/" : "") + parts[i];
    if (rel.empty()) rel = ".";
    const int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return Walk::Missing;
    struct open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, rootfd, rel.c_str(), &how, sizeof how);
    const int err = errno;
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        ::close(rootfd);
        return Walk::Real;
    }
    if (err != ENOSYS && err != EPERM) {
        ::close(rootfd);
        if (err == ENOENT) return Walk::Missing;
        return Walk::Linked;  // ELOOP, EXDEV, ENOTDIR and the like
    }
    // No openat2 here: each level must be a folder and not a link.
    int dir = rootfd;
    for (std::size_t i = 0; i < count; ++i) {
        struct stat st {};
        if (::fstatat(dir, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ::close(dir);
            return Walk::Missing;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(dir);
            return Walk::Linked;
        }
        const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(dir);
        if (next < 0) return Walk::Linked;
        dir = next;
    }
    ::close(dir);
    return Walk::Real;
}

}  // namespace

int open_file(const fs::path& root, std::string_view rel) {
    const auto parts = components(rel);
    if (parts.empty()) return errno = EISDIR, -1;
    for (const auto& p : parts)
        if (p == "." || p == "..") return errno = ELOOP, -1;
    const int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0) return -1;
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "/" : "") + parts[i];
    struct open_how how {};
    how.flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, rootfd, joined.c_str(), &how, sizeof how);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
        // No openat2 here: one level at a time, never through a link.
        int dir = ::dup(rootfd);
        for (std::size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
            const int next = ::openat(dir, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int err = errno;
            ::close(dir);
            dir = next;
            errno = err;
        }
        fd = dir < 0 ? -1 : ::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        if (dir >= 0) ::close(dir);
        errno = err;
    }
    const int err = errno;
    ::close(rootfd);
    errno = err;
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(static_cast<int>(fd));
        return errno = EISDIR, -1;
    }
    return static_cast<int>(fd);
}

bool real_parent(const fs::path& root, std::string_view rel) {
    const auto parts = components(rel);
    if (parts.empty()) return false;
    return walk(root, parts, parts.size() - 1) == Walk::Real;
}

bool creatable_parent(const fs::path& root, std::string_view rel) {
    const auto parts = components(rel);
    if (parts.empty()) return false;
    // The deepest level that exists must be reached without a link.
    for (std::size_t n = parts.size() - 1;; --n) {
        const Walk w = walk(root, parts, n);
        if (w == Walk::Real) return true;
        if (w == Walk::Linked) return false;
        if (n == 0) return false;
    }
}

bool real_folder(const fs::path& root, std::string_view rel) {
    const auto parts = components(rel);
    return walk(root, parts, parts.size()) == Walk::Real;
}

}  // namespace quorvy::team_drive::beneath
