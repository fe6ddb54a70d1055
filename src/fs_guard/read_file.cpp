/*
 * Opens files and folders one name at a time from held descriptors, reads regular files whole up
 * to a limit, and walks folder trees. ReadFile::open resolves a path first and then opens the
 * canonical result component by component without following links, so a link put in place between
 * the two steps is refused. What kind of file was opened is judged by fstat on the descriptor, and
 * whether two files are the same by their ids. The free functions share one read loop and one
 * check for regular files.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs_guard/fs_guard.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

namespace {
using os::Fd;
// The starting folder is depth 0, so one at depth 512 is still listed and one at 513 ends the walk
// with ELOOP. This bounds the recursion and the descriptors held at once, since each level keeps
// its own open.
constexpr int kMaxWalkDepth = 512;
// O_NONBLOCK keeps a FIFO swapped in since the look from holding the open;
// it is cleared once the file is known to be a regular one.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
// With O_PATH, O_NOFOLLOW does not fail on a link at the end but yields a handle to the link
// itself, so the caller has to test for S_ISLNK.
constexpr int kHandleFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<OsError> os_failure(int code) { return std::unexpected(OsError{code, os::error_text(code)}); }
std::unexpected<OsError> not_regular() { return std::unexpected(OsError{EINVAL, std::string(kNotRegularFile)}); }

// Inode numbers are unique only within one filesystem, so the device belongs to the identity.
FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// A link met where a folder was expected shows as ENOTDIR under O_PATH.
int link_or(int dir_fd, const char* name, int err) {
    // A plain file in the middle of a path also gives ENOTDIR and keeps that code; only a
    // confirmed link turns into ELOOP.
    struct stat st {};
    if (err == ENOTDIR && ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return err;
}

// The name beneath dir_fd, looked at first as a handle (O_PATH, which opens
// nothing and reads nothing): a regular file or a folder is then opened for
// reading, anything else (a FIFO, a device, a socket) is kept as that handle,
// which every read refuses at once, so that no reader waits on a writer or a
// device. A link is refused (ELOOP); a name that holds another file by the
// time it is opened for reading, ESTALE. With handle_only, every kind stays a
// handle.
int open_for_reading(int dir_fd, const char* name, bool handle_only = false) {
    // Sets errno and returns -1 in one expression, so callers find the cause in errno just as
    // after a system call.
    const auto failed = [](int err) { return (errno = err, -1); };
    Fd handle(::openat(dir_fd, name, kHandleFlags));
    if (handle.get() < 0) return -1;
    struct stat seen {};
    if (::fstat(handle.get(), &seen) != 0) return failed(errno);
    // The handle is closed before errno is set, because closing could overwrite it. The ESTALE
    // case below keeps the same order.
    if (S_ISLNK(seen.st_mode)) return (handle.reset(), failed(ELOOP));
    if (handle_only || (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode))) return handle.release();
    handle.reset();
    Fd fd(::openat(dir_fd, name, kReadFlags));
    if (fd.get() < 0) return -1;
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return failed(errno);
    if (id_of(opened) != id_of(seen)) return (fd.reset(), failed(ESTALE));
    // Folders come through here as well. Clearing the flag is best effort: if either fcntl fails,
    // the descriptor is still returned.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd.release();
}

// A folder gets its own code, EISDIR, so callers can tell it from a FIFO, a device or a socket,
// which share EINVAL and the fixed text.
std::expected<void, OsError> regular_kind(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return os_failure(EISDIR);
    if (!S_ISREG(st.st_mode)) return not_regular();
    return {};
}

// Keeps a file opened with O_NONBLOCK only when it is a regular one, blocking
// again unless flags asked for O_NONBLOCK.
std::expected<int, OsError> keep_regular(Fd fd, int flags) {
    // The descriptor is owned by fd from the start, so each failing return closes it; on success
    // release() passes ownership to the caller.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    if (auto kind = regular_kind(st); !kind) return std::unexpected(kind.error());
    if ((flags & O_NONBLOCK) == 0) {
        const int now = ::fcntl(fd.get(), F_GETFL);
        if (now >= 0) (void)::fcntl(fd.get(), F_SETFL, now & ~O_NONBLOCK);
    }
    return fd.release();
}

// The bytes of an opened regular file from its current offset to the end.
std::expected<std::string, OsError> read_regular(int fd, const struct stat& st, std::uint64_t limit) {
    // The kind comes from the caller's stat of this descriptor, checked before the first read so
    // that a device or an O_PATH handle is never read from.
    if (auto kind = regular_kind(st); !kind) return std::unexpected(kind.error());
    std::string bytes;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        // A signal that arrives before any data was read is no failure, so the read is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno);
        if (n == 0) return bytes;
        bytes.append(block, static_cast<std::size_t>(n));
        // A file of exactly limit bytes passes: with a limit of 10, ten bytes are returned and
        // eleven give EFBIG. The test follows each block, so memory use can pass the limit by at
        // most one block's worth of data, and a file that grows while being read is still caught.
        if (bytes.size() > limit) return os_failure(EFBIG);
    }
}

// Walks depth first and shows a folder to visit before anything inside it. Both members are
// references, so the roots and the visitor must outlive the walk.
struct Walker {
    const std::vector<FileId>& roots;
    const std::function<WalkStep(const WalkEntry&)>& visit;

    // False when visit stopped the walk.
    std::expected<bool, WalkError> folder(int fd, const std::string& relative, int depth) {
        if (depth > kMaxWalkDepth) return std::unexpected(WalkError{relative, {ELOOP, os::error_text(ELOOP)}});
        // closedir closes the descriptor it was given, so the listing runs on a duplicate and fd
        // stays usable for the *at calls. The duplicate shares its read position with fd, which is
        // why rewinddir follows: without it, a folder listed earlier could seem empty.
        const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) return std::unexpected(WalkError{relative, {errno, os::error_text(errno)}});
        DIR* dir = ::fdopendir(own);
        if (!dir) {
            const int err = errno;
            ::close(own);
            return std::unexpected(WalkError{relative, {err, os::error_text(err)}});
        }
        ::rewinddir(dir);
        // Closes the listing on every way out of the loop, early errors and Stop included.
        struct Close {
            DIR* d;
            ~Close() { ::closedir(d); }
        } close_dir{dir};
        for (;;) {
            // readdir returns null both at the end and on failure, and only errno tells them
            // apart. It is cleared before each call because visit or a nested folder may have left
            // a value in it.
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno != 0) return std::unexpected(WalkError{relative, {errno, os::error_text(errno)}});
                return true;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Paths are relative to the starting folder and have no leading slash: "a" at the top,
            // then "a/b".
            const std::string below = relative.empty() ? std::string(name) : relative + "/" + std::string(name);
            struct stat st {};
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone since the listing
                return std::unexpected(WalkError{below, {errno, os::error_text(errno)}});
            }
            // A protected root is passed over silently: visit is not told of it and nothing
            // beneath it is listed.
            if (S_ISDIR(st.st_mode) && os::is_root(id_of(st), roots)) continue;
            // The entry borrows the descriptor of the folder being listed. For a subfolder it is
            // closed when that level returns, so a visitor has to open what it wants before it
            // returns.
            const WalkStep step = visit(WalkEntry{fd, entry->d_name, below, st});
            if (step == WalkStep::Stop) return false;
            // For anything but a folder, SkipFolder has the same effect as going on.
            if (step == WalkStep::SkipFolder || !S_ISDIR(st.st_mode)) continue;
            Fd sub(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() < 0) return std::unexpected(WalkError{below, {errno, os::error_text(errno)}});
            struct stat opened {};
            if (::fstat(sub.get(), &opened) != 0)
                return std::unexpected(WalkError{below, {errno, os::error_text(errno)}});
            // Swapped since it was met: the folder now there was not visited.
            if (id_of(opened) != id_of(st))
                return std::unexpected(WalkError{below, {ESTALE, os::error_text(ESTALE)}});
            // An error or a Stop from below is handed up unchanged, so it ends every level and not
            // just the innermost one.
            auto done = folder(sub.get(), below, depth + 1);
            if (!done || !*done) return done;
        }
    }
};
}  // namespace

// open_failed is filled only when the last named component could not be opened for a reason other
// than a link. A refusal because of the roots, or a failure higher up the path, leaves it
// untouched, and choose_root and open_root rely on that to recognise a folder that exists but
// cannot be read.
Checked<ReadFile> ReadFile::open(const Path& path, const std::vector<Path>& roots, OsError* open_failed, Access access) {
    auto canonical = resolve_existing_outside(path, roots);
    if (!canonical) return std::unexpected(canonical.error());
    auto failed = [&](int code) {
        return std::unexpected("cannot resolve " + path_text(path) + ": " + os::error_text(code));
    };
    ReadFile out;
    // Ids recognise a root even when it is reached under another name, such as a bind mount, which
    // a comparison of paths would miss.
    out.roots_ = os::root_ids(roots);
    std::vector<std::string> parts;
    // relative_path() leaves out the leading "/", so "/home/u/a.txt" gives "home", "u", "a.txt".
    for (const auto& part : canonical->relative_path())
        if (!part.empty()) parts.push_back(part.native());
    Fd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return failed(errno);
    Fd file;
    // No parts are left only when the canonical path is "/" itself.
    if (parts.empty()) {
        file = Fd(::open("/", (access == Access::Handle ? O_PATH : O_RDONLY) | O_DIRECTORY | O_CLOEXEC));
        if (file.get() < 0) return failed(errno);
    } else {
        // Stops one short of the end: for "home", "u", "a.txt" it opens "home" and "u", and the
        // last name is opened below by its kind. O_PATH needs no read permission on these folders,
        // so a path through an unlistable folder still works.
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            Fd next(::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next.get() < 0) return failed(link_or(dir.get(), parts[i].c_str(), errno));
            struct stat st {};
            if (::fstat(next.get(), &st) != 0) return failed(errno);
            if (os::is_root(id_of(st), out.roots_)) return std::unexpected(os::kAppOwned);
            dir = std::move(next);
        }
        file = Fd(open_for_reading(dir.get(), parts.back().c_str(), access == Access::Handle));
        if (file.get() < 0) {
            // errno is saved first because the calls that build the error text may change it.
            const int err = errno;
            if (open_failed && err != ELOOP) *open_failed = OsError{err, os::error_text(err)};
            return failed(err);
        }
    }
    if (::fstat(file.get(), &out.st_) != 0) return failed(errno);
    // The chain has to start at a folder: the opened one itself, or for a file the folder that
    // holds it.
    if (auto chain = os::check_folder_chain(S_ISDIR(out.st_.st_mode) ? file.get() : dir.get(), *canonical, out.roots_);
        !chain)
        return std::unexpected(chain.error());
    out.fd_ = file.release();
    out.path_ = std::move(*canonical);
    return out;
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
ReadFile::ReadFile(ReadFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), st_(other.st_), roots_(std::move(other.roots_)) {}

ReadFile& ReadFile::operator=(ReadFile&& other) noexcept {
    // Without this test, assigning an object to itself would close its descriptor and then keep
    // the closed number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        st_ = other.st_;
        roots_ = std::move(other.roots_);
    }
    return *this;
}

ReadFile::~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads from the current offset and moves it although the method is const, so a second call goes
// on from where the first one ended instead of starting over.
std::expected<std::string, OsError> ReadFile::read_all(std::uint64_t limit) const {
    return read_regular(fd_, st_, limit);
}

std::expected<void, OsError> ReadFile::check_regular() const { return regular_kind(st_); }

// Opens the stored path afresh and compares identities. A file edited in place still matches; one
// deleted and made again, or replaced by a rename, normally gives ESTALE.
std::expected<void, OsError> ReadFile::still_at_path() const {
    auto named = open_without_links(path_, O_PATH);
    if (!named) return std::unexpected(named.error());
    Fd fd(*named);
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) return os_failure(errno);
    // O_PATH opens a link at the end itself.
    if (S_ISLNK(now.st_mode)) return os_failure(ELOOP);
    if (id_of(now) != id_of(st_)) return os_failure(ESTALE);
    return {};
}

// O_NONBLOCK is added so that opening a FIFO returns at once instead of waiting for its other end.
// The caller owns the descriptor that comes back.
std::expected<int, OsError> open_regular_without_links(const Path& path, int flags, mode_t mode) {
    auto opened = open_without_links(path, flags | O_NONBLOCK | O_NOCTTY, mode);
    // A FIFO that nobody reads refuses a writer that does not wait.
    if (!opened && opened.error().code == ENXIO) return not_regular();
    if (!opened) return std::unexpected(opened.error());
    // Gets the caller's own flags, not the extended ones, so that O_NONBLOCK remains only where it
    // was asked for.
    return keep_regular(Fd(*opened), flags);
}

std::expected<std::string, OsError> read_file_without_links(const Path& path, std::uint64_t limit) {
    auto opened = open_regular_without_links(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    Fd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    return read_regular(fd.get(), st, limit);
}

// Links in name are followed unless flags holds O_NOFOLLOW, which sets this apart from
// open_regular_without_links.
std::expected<int, OsError> open_regular(int at_fd, const Path& name, int flags, mode_t mode) {
    const int fd = ::openat(at_fd, name.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0 && errno == ENXIO) return not_regular();
    if (fd < 0) return os_failure(errno);
    return keep_regular(Fd(fd), flags);
}

// AT_FDCWD makes a relative path start at the process's current folder.
std::expected<std::string, OsError> read_regular_file(const Path& path, std::uint64_t limit, int flags) {
    return read_regular_file_at(AT_FDCWD, path, limit, flags);
}

std::expected<std::string, OsError> read_regular_file_at(int at_fd, const Path& name, std::uint64_t limit, int flags) {
    auto opened = open_regular(at_fd, name, O_RDONLY | flags);
    if (!opened) return std::unexpected(opened.error());
    Fd fd(*opened);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    return read_regular(fd.get(), st, limit);
}

// The whole file is in memory before the constructor ends, so later reads from the stream do not
// touch the file. A file that is missing, not regular or over the limit leaves the stream failed
// and open_ false.
RegularFileStream::RegularFileStream(const Path& path, std::uint64_t limit) {
    auto bytes = read_regular_file(path, limit);
    open_ = bytes.has_value();
    if (open_) str(std::move(*bytes));
    else setstate(std::ios::failbit);
}

// Gives true when everything was visited and false when visit stopped the walk. The roots passed
// over are those recorded when the folder was opened.
std::expected<bool, WalkError> walk_beneath(const ReadFile& folder,
                                            const std::function<WalkStep(const WalkEntry&)>& visit) {
    if (!folder.is_folder()) return std::unexpected(WalkError{"", {ENOTDIR, os::error_text(ENOTDIR)}});
    Walker walker{folder.root_ids(), visit};
    return walker.folder(folder.fd(), "", 0);
}

// For callers that hold only a descriptor, which stays theirs: the walk neither closes it nor
// takes it over.
std::expected<bool, WalkError> walk_beneath(int folder_fd, const std::vector<FileId>& root_ids,
                                            const std::function<WalkStep(const WalkEntry&)>& visit) {
    struct stat st {};
    if (::fstat(folder_fd, &st) != 0) return std::unexpected(WalkError{"", {errno, os::error_text(errno)}});
    if (!S_ISDIR(st.st_mode)) return std::unexpected(WalkError{"", {ENOTDIR, os::error_text(ENOTDIR)}});
    Walker walker{root_ids, visit};
    return walker.folder(folder_fd, "", 0);
}

std::expected<int, OsError> open_entry(const WalkEntry& entry) {
    Fd fd(open_for_reading(entry.folder_fd, entry.name));
    if (fd.get() < 0) return os_failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return os_failure(errno);
    // open_for_reading hands back folders and O_PATH handles too, so the kind is tested here
    // again. The id must equal the one the walk saw, or the visitor would read a file it had not
    // judged.
    if (!S_ISREG(st.st_mode) || id_of(st) != id_of(entry.st)) return os_failure(ESTALE);
    return fd.release();
}

}  // namespace quorvy::fs_guard
