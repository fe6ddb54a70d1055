/*
 * Opens and removes files by walking a path one component at a time from an open folder, so that a
 * symbolic link on the way ends the walk instead of redirecting it. Absolute paths are walked from
 * "/", relative ones from a descriptor the caller holds, and the last component is then acted on
 * beneath the folder the walk reached. Removal recurses through descriptors in the same way, and
 * can demand that the top folder has a given device and inode.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"

namespace quorvy::fs_guard {

namespace {
std::unexpected<OsError> failure(int code) { return std::unexpected(OsError{code, os::error_text(code)}); }

// The absolute path's components, or none when it is relative or holds "."
// or "..", which a walk without links must not meet.
std::optional<std::vector<std::string>> components(const Path& path) {
    if (!path.is_absolute()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& part : path.relative_path()) {
        const auto& text = part.native();
        if (text.empty()) continue;  // a trailing slash
        if (text == "." || text == "..") return std::nullopt;
        out.push_back(text);
    }
    // "/a/b/" gives {"a", "b"}; "/" gives an empty list, which callers must tell apart from none
    // before they use size() - 1 or back().
    return out;
}

// No open descriptor is negative, so this value cannot collide with one.
constexpr int kFromRoot = -1;

// The folder the first count parts lead to from start ("/" for kFromRoot),
// each opened beneath the one before without following a link.
std::expected<int, OsError> open_folder_of(int start, const std::vector<std::string>& parts, std::size_t count) {
    // Opening "." gives the walk a descriptor of its own, so the loop can close each folder it
    // leaves while the caller's start stays open. O_PATH is enough for openat and fstatat and
    // needs no read permission on the folder.
    int fd = start == kFromRoot ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                : ::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(errno);
    for (std::size_t i = 0; i < count; ++i) {
        const int next = ::openat(fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved at once, because the fstatat and close below may change errno.
        int err = errno;
        // O_PATH opens a link itself, so a link on the way shows as ENOTDIR.
        struct stat st {};
        if (next < 0 && err == ENOTDIR && ::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            err = ELOOP;
        ::close(fd);
        if (next < 0) return failure(err);
        fd = next;
    }
    return fd;
}

// Removes name beneath dir_fd; a folder is opened first (never through a
// link), checked against expected when given, and emptied beneath its own
// descriptor before its name is removed.
bool remove_beneath(int dir_fd, const char* name, int& err, const std::optional<FileId>& expected = std::nullopt) {
    // With expected set, the plain unlink is skipped, so a file or link now under that name is
    // refused rather than removed. Otherwise unlinkat takes files and links directly, and removes
    // a link itself, not its target.
    if (!expected && ::unlinkat(dir_fd, name, 0) == 0) return true;
    // Linux reports EISDIR for unlinking a folder and POSIX names EPERM, so either one leads on to
    // the attempt to open it as a folder.
    if (!expected && errno != EISDIR && errno != EPERM) return (err = errno, false);
    // Reading entries needs O_RDONLY; an O_PATH descriptor cannot be listed.
    const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        err = errno;
        struct stat st {};
        if (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
            expected)
            err = ELOOP;
        return false;
    }
    if (expected) {
        struct stat st {};
        // The identity is read from the opened descriptor, so the folder compared is the very one
        // emptied below. A failed fstat also ends as ESTALE.
        if (::fstat(sub, &st) != 0 || FileId{st.st_dev, st.st_ino} != *expected) {
            err = ESTALE;
            ::close(sub);
            return false;
        }
    }
    // On success the stream owns sub and closedir closes it; on failure sub must still be closed
    // here.
    DIR* dir = ::fdopendir(sub);
    if (!dir) {
        err = errno;
        ::close(sub);
        return false;
    }
    bool ok = true;
    while (ok) {
        // readdir returns null both at the end and on an error, and only a changed errno tells
        // them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) ok = (err = errno, false);
            break;
        }
        const std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        // Children are removed without an identity check, and each nested level holds one more
        // open descriptor until it is emptied.
        ok = remove_beneath(::dirfd(dir), entry->d_name, err);
    }
    ::closedir(dir);
    // AT_REMOVEDIR removes only an empty folder, so this comes after the loop and is skipped when
    // a child failed.
    if (ok && ::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0) ok = (err = errno, false);
    return ok;
}
}  // namespace

std::expected<int, OsError> open_without_links(const Path& path, int flags, mode_t mode) {
    auto parts = components(path);
    if (!parts) return failure(EINVAL);
    if (parts->empty()) {
        const int fd = ::open("/", flags | O_CLOEXEC, mode);
        return fd < 0 ? failure(errno) : std::expected<int, OsError>(fd);
    }
    // For "/a/b/c" this opens "/", "a" and "b"; "c" is left for the caller's flags and mode.
    auto folder = open_folder_of(kFromRoot, *parts, parts->size() - 1);
    if (!folder) return std::unexpected(folder.error());
    const int fd = ::openat(*folder, parts->back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int err = errno;
    ::close(*folder);
    return fd < 0 ? failure(err) : std::expected<int, OsError>(fd);
}

// flags must not include O_CREAT, since no mode is passed on. An empty text, a leading or trailing
// slash and a doubled slash each yield an empty piece and so EINVAL.
std::expected<int, OsError> open_beneath(int folder_fd, std::string_view relative, int flags) {
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
        const std::size_t slash = relative.find('/', at);
        const auto piece = relative.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        // A NUL inside a piece would cut the name short once it is passed as a C string.
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\0') != std::string_view::npos)
            return failure(EINVAL);
        parts.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    auto folder = open_folder_of(folder_fd, parts, parts.size() - 1);
    if (!folder) return std::unexpected(folder.error());
    const int file = ::openat(*folder, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(*folder);
    return file < 0 ? failure(err) : std::expected<int, OsError>(file);
}

std::expected<ParentFolder, OsError> open_parent_without_links(const Path& path) {
    auto parts = components(path);
    if (!parts) return failure(EINVAL);
    if (parts->empty()) return failure(EBUSY);  // "/" has no parent to act in
    auto folder = open_folder_of(kFromRoot, *parts, parts->size() - 1);
    if (!folder) return std::unexpected(folder.error());
    // The last name is not looked up, so it may be missing or be a link. The returned object takes
    // over the descriptor.
    return ParentFolder(*folder, parts->back());
}

// The source is left with -1, so its destructor does not close the descriptor a second time.
ParentFolder::ParentFolder(ParentFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

ParentFolder::~ParentFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, OsError> ParentFolder::remove_all() const {
    int err = 0;
    if (!remove_beneath(fd_, name_.c_str(), err) && err != ENOENT) return failure(err);
    return {};
}

std::expected<void, OsError> remove_tree_at(int folder_fd, const std::string& name, std::optional<FileId> expected) {
    // The name must be a single component, because openat and unlinkat would otherwise resolve the
    // folders within it themselves.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return failure(EINVAL);
    int err = 0;
    if (!remove_beneath(folder_fd, name.c_str(), err, expected) && err != ENOENT) return failure(err);
    return {};
}

std::expected<void, OsError> remove_tree(const Path& path, std::optional<FileId> expected) {
    auto parent = open_parent_without_links(path);
    // A missing folder on the way means there is nothing to remove, which counts as success.
    if (!parent) return parent.error().code == ENOENT ? std::expected<void, OsError>{} : std::unexpected(parent.error());
    return remove_tree_at(parent->fd(), parent->name(), expected);
}

}  // namespace quorvy::fs_guard
