/*
 * Takes a drive path apart into names and opens it beneath the root through local_ops::open_under,
 * so a verdict comes from the opened folder and not from the path's text. walk sorts the result
 * into three cases that the folder tests read, while open_file hands its descriptor on to the
 * caller. The tests close what they opened, so their answer describes the moment of the call.
 */
#include "team_drive/exec/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "team_drive/core/local_ops.hpp"

namespace quorvy::team_drive::beneath {

namespace {

// Empty names are dropped: "/a//b/" gives "a" and "b", and "" gives nothing. "." and ".." stay in,
// for the callers to refuse.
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

// count must not exceed parts.size(); 0 gives "", which stands for the root.
std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string rel;
    for (std::size_t i = 0; i < count; ++i) rel += (i ? "/" : "") + parts[i];
    return rel;
}

enum class Walk { Real, Missing, Linked };

// Opens the folder `parts[0..count)` below the root, one name at a time
// without following a link (local_ops::open_under).
Walk walk(const fs::path& root, const std::vector<std::string>& parts, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (parts[i] == "." || parts[i] == "..") return Walk::Linked;
    auto fd = local_ops::open_under(root, joined(parts, count), O_PATH | O_DIRECTORY);
    if (fd) {
        ::close(*fd);
        return Walk::Real;
    }
    // Missing is the one result that lets creatable_parent try the level above.
    if (fd.error().code.value() == ENOENT) return Walk::Missing;
    return Walk::Linked;  // ELOOP, ENOTDIR and the like
}

}  // namespace

int open_file(const fs::path& root, std::string_view rel) {
    const auto parts = components(rel);
    // An empty path names the root, a folder. The comma sets errno, then yields -1.
    if (parts.empty()) return errno = EISDIR, -1;
    for (const auto& p : parts)
        if (p == "." || p == "..") return errno = ELOOP, -1;
    // Without blocking on a FIFO swapped in; a regular file reads the same.
    auto fd = local_ops::open_under(root, joined(parts, parts.size()), O_RDONLY | O_NONBLOCK);
    if (!fd) return errno = fd.error().code.value(), -1;
    struct stat st {};
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(*fd);
        // Set after close, which may change errno itself.
        return errno = EISDIR, -1;
    }
    const int flags = ::fcntl(*fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(*fd, F_SETFL, flags & ~O_NONBLOCK);
    return *fd;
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
        // For "a/b/c.txt" this tries "a/b", then "a", then the root.
        const Walk w = walk(root, parts, n);
        if (w == Walk::Real) return true;
        if (w == Walk::Linked) return false;
        // Tested before --n, which would wrap an unsigned zero.
        if (n == 0) return false;
    }
}

bool real_folder(const fs::path& root, std::string_view rel) {
    const auto parts = components(rel);
    // Unlike the parent tests, an empty path is accepted here and tests the root.
    return walk(root, parts, parts.size()) == Walk::Real;
}

}  // namespace quorvy::team_drive::beneath
