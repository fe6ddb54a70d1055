/*
 * Answers questions about paths in two ways: by their text, without touching the disk, and by
 * asking the system for real paths and for device and inode numbers. The identity checks work
 * together: root_ids turns root paths into identities, and check_folder_chain climbs from an open
 * folder to "/", comparing each folder with them.
 */
#include "fs_guard/os.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard::os {

std::string error_text(int code) { return std::strerror(code); }

std::expected<std::filesystem::path, Failure> canonical(const std::filesystem::path& path) {
    // An empty path gets the same ENOENT as a missing one.
    if (path.empty()) return std::unexpected(Failure{ENOENT, error_text(ENOENT)});
    char buffer[PATH_MAX];
    if (!::realpath(path.c_str(), buffer)) {
        int code = errno;
        return std::unexpected(Failure{code, error_text(code)});
    }
    return std::filesystem::path(buffer);
}

// Works on the text alone: "/a/b/./" loses its slash, ".", slash and "b" in turn and gives "/a".
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
    const std::string& s = path.native();
    // Drop trailing separators and "." names, then the last name.
    std::size_t end = s.size();
    for (;;) {
        while (end > 0 && s[end - 1] == '/') --end;
        // The dot must be a whole name, so "a." and ".." are left as they are.
        if (end >= 1 && s[end - 1] == '.' && (end == 1 || s[end - 2] == '/')) {
            if (end == 1) return std::nullopt;  // "." alone
            --end;
            continue;
        }
        break;
    }
    if (end == 0) return std::nullopt;  // "" or "/"
    std::size_t slash = s.rfind('/', end - 1);
    if (slash == std::string::npos) return std::nullopt;  // a bare name
    std::size_t keep = slash;
    while (keep > 0 && s[keep - 1] == '/') --keep;
    // Only slashes remain before the last name, as in "/a", so the parent is "/" and not an empty
    // path.
    if (keep == 0) return std::filesystem::path("/");
    return std::filesystem::path(s.substr(0, keep));
}

bool has_dotdot(const std::filesystem::path& path) {
    for (const auto& c : component_strings(path))
        if (c == "..") return true;
    return false;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    return component_strings(a) == component_strings(b);
}

bool within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
    for (const auto& root : roots)
        if (path_within(path, root)) return true;
    return false;
}

// The extern declaration in the header gives this const external linkage, which other source files
// need to link to it.
const std::string kAppOwned = "app_owned: Quorvy's own data files cannot be opened or edited from here";

std::vector<FileId> root_ids(const std::vector<std::filesystem::path>& roots) {
    std::vector<FileId> ids;
    for (const auto& root : roots) {
        struct stat st {};
        // stat follows links, so a root that is a link is known by its target. Roots that fail are
        // left out, so positions need not match the input.
        if (::stat(root.c_str(), &st) == 0) ids.push_back({st.st_dev, st.st_ino});
    }
    return ids;
}

bool is_root(const FileId& id, const std::vector<FileId>& roots) {
    for (const auto& root : roots)
        if (id == root) return true;
    return false;
}

std::expected<void, std::string> check_folder_chain(int dir_fd, const std::filesystem::path& shown,
                                                    const std::vector<FileId>& roots) {
    // Bounds the climb; a chain that has not reached "/" after this many folders is refused with
    // ELOOP.
    constexpr int kMaxDepth = 4096;
    auto failed = [&](int code) { return std::unexpected("cannot resolve " + path_text(shown) + ": " + error_text(code)); };
    // A duplicate, so the climb can close what it holds while dir_fd stays the caller's.
    Fd current(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return failed(errno);
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        struct stat st {};
        if (::fstat(current.get(), &st) != 0) return failed(errno);
        // Tested before climbing, so the starting folder itself counts. With /a as a root, a start
        // at /a/b/c checks c, then b, and is refused at a.
        if (is_root({st.st_dev, st.st_ino}, roots)) return std::unexpected(kAppOwned);
        Fd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (parent.get() < 0) return failed(errno);
        struct stat up {};
        if (::fstat(parent.get(), &up) != 0) return failed(errno);
        // The parent of "/" is "/" itself, so equal identities mark the top.
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return {};  // "/"
        // The move closes the lower folder, so the climb holds at most two descriptors at a time.
        current = std::move(parent);
    }
    return failed(ELOOP);
}

}  // namespace quorvy::fs_guard::os
