#include <fcntl.h>
#include <dirent.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "common/held_file.hpp"
#include "fs_guard/fs_guard.hpp"
#include "fs_guard/kept_copy.hpp"
#include "fs_guard/os.hpp"
#include "fs_guard/path_text.hpp"

namespace quorvy::fs_guard {

int open_unnamed(int folder_fd, mode_t mode) {
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    return ::openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

int name_unnamed(int fd, int folder_fd, const char* name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), folder_fd, name, AT_SYMLINK_FOLLOW);
}

namespace {
constexpr int kMaxTempTries = 100;
constexpr std::string_view kTempSuffix = ".quorvy-partial";
using os::Fd;

std::string temp_name(const std::string& name, int attempt) {
    std::string temp = name + std::string(kTempSuffix);
    if (attempt > 0) temp += "-" + std::to_string(attempt);
    return temp;
}

// A temporary file nobody holds is a dead writer's: each writer holds a lock
// on its own until the rename (common::hold).
void clear_if_dead(int dir_fd, const char* name) {
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    (void)common::remove_unheld_file(dir_fd, name);
}

// The writer's lock on its temporary file; false when a sweep took the file
// away before the lock was had (it was created under a name, then removed).
bool hold(int fd) { return common::hold(fd); }

OsError os_error(int code) { return OsError{code, os::error_text(code)}; }

// The name of an entry of an opened folder, for the calls that take only names.
std::string entry_path(int dir_fd, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
}

std::vector<std::string> xattr_names(const std::string& path) {
    std::vector<std::string> out;
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
        if (size <= 0) return out;
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::llistxattr(path.c_str(), list.data(), list.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return out;
        for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
            const std::size_t end = list.find('\0', at);
            if (end == std::string::npos) break;
            if (end > at) out.push_back(list.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    return out;
}

std::optional<std::string> xattr_value(const std::string& path, const std::string& key) {
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::lgetxattr(path.c_str(), key.c_str(), nullptr, 0);
        if (size < 0) return std::nullopt;
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::lgetxattr(path.c_str(), key.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return std::nullopt;
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
    return std::nullopt;
}

// The replaced file's owner, extended attributes (its POSIX ACL among them)
// and mode on the new one, and none it lacks; false when one cannot be had.
bool carry_over(int dir_fd, const std::string& name, const struct stat& st, int fd) {
    // The owner where this process may give it (as root), else the group where
    // it may; the mode, which a change of owner may cut, comes last.
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    struct stat made {};
    if (::fstat(fd, &made) != 0 || made.st_uid != st.st_uid || made.st_gid != st.st_gid) return false;
    const std::string from = entry_path(dir_fd, name);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const auto keys = xattr_names(from);
    for (const auto& key : xattr_names(self))
        if (std::find(keys.begin(), keys.end(), key) == keys.end() && ::fremovexattr(fd, key.c_str()) != 0) return false;
    for (const auto& key : keys) {
        const auto value = xattr_value(from, key);
        if (!value) return false;
        if (xattr_value(self, key) == value) continue;
        if (::fsetxattr(fd, key.c_str(), value->data(), value->size(), 0) != 0) return false;
    }
    return ::fchmod(fd, st.st_mode & 07777) == 0;
}

// A file that is a mount point at its name (a bind-mounted file): no rename
// can replace it, only a write over it.
bool is_mount_at(int folder_fd, const std::string& name, const struct stat& st) {
    struct stat folder {};
    if (::fstat(folder_fd, &folder) == 0 && folder.st_dev != st.st_dev) return true;
    struct statx sx {};
    if (::statx(folder_fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &sx) != 0) return false;
    return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

void flush_folder(int dir_fd) {
    Fd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) (void)::fsync(folder.get());
}
}  // namespace

Checked<NewFile> NewFile::create(const Path& path, const std::vector<Path>& roots, Existing existing) {
    auto checked = resolve_new_file_outside(path, roots);
    if (!checked) return std::unexpected(checked.error());
    auto name = file_name_of(*checked);
    auto parent = os::parent_of(*checked);
    if (!name || !parent) return std::unexpected(path_text(path) + " does not name a file");
    Fd dir(::open(parent->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected("cannot resolve " + path_text(*parent) + ": " + os::error_text(errno));
    if (auto chain = os::check_folder_chain(dir.get(), *parent, os::root_ids(roots)); !chain)
        return std::unexpected(chain.error());

    struct stat st {};
    if (::fstatat(dir.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
        existing == Existing::Replace) {
        // Saving over a link writes its target, as opening the name would;
        // the target's own folder is opened and checked in turn.
        auto target = os::canonical(*checked);
        if (!target) return std::unexpected("cannot resolve " + path_text(*checked) + ": " + target.error().text);
        struct stat tst {};
        if (::lstat(target->c_str(), &tst) == 0 && S_ISLNK(tst.st_mode))
            return std::unexpected("cannot resolve " + path_text(*checked) + ": " + os::error_text(ELOOP));
        return create(*target, roots, existing);
    }
    auto out = create_at(dir.get(), *name, *checked, existing);
    if (!out) return std::unexpected("cannot create " + path_text(*checked) + ": " + out.error().text);
    return std::move(*out);
}

bool is_partial_name(std::string_view name) {
    const auto at = name.rfind(kTempSuffix);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = name.substr(at + kTempSuffix.size());
    if (rest.empty()) return true;
    if (rest.front() != '-' || rest.size() == 1) return false;
    rest.remove_prefix(1);
    return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void sweep_dead_partials(int folder_fd) {
    Fd listing(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = listing.get() < 0 ? nullptr : ::fdopendir(listing.get());
    if (!dir) return;
    listing.release();
    std::vector<std::string> dead;
    while (const dirent* e = ::readdir(dir))
        if (is_partial_name(e->d_name)) dead.emplace_back(e->d_name);
    // The descriptor of the listing serves the removals too.
    const int fd = ::dirfd(dir);
    for (const auto& name : dead) clear_dead_partial(fd, name.c_str());
    ::closedir(dir);
}

void clear_dead_partial(int folder_fd, const char* name) { clear_if_dead(folder_fd, name); }

std::expected<NewFile, OsError> NewFile::create_at(int folder_fd, const std::string& name, const Path& shown,
                                                   Existing existing, mode_t new_mode) {
    struct stat st {};
    bool replaces = false;
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (existing == Existing::Refuse) return std::unexpected(os_error(EEXIST));
        if (S_ISLNK(st.st_mode)) return std::unexpected(os_error(ELOOP));
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
        if (S_ISREG(st.st_mode)) {
            // Refused as an open for writing would refuse it.
            if (::faccessat(folder_fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(os_error(errno));
            replaces = true;
        }
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    Fd dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return std::unexpected(os_error(errno));
    sweep_dead_partials(dir.get());
    std::vector<std::string> notes;
    if (replaces)
        if (auto settled = kept::settle(st, dir.get(), name, &notes); !settled) return std::unexpected(settled.error());

    NewFile out;
    out.dir_fd_ = dir.release();
    out.name_ = name;
    out.path_ = shown;
    out.existing_ = existing;
    out.notes_ = std::move(notes);
    // A file with other links keeps them only when written over, and a file
    // mounted at its name can only be written over.
    if (replaces && (st.st_nlink > 1 || is_mount_at(out.dir_fd_, name, st))) {
        if (auto started = out.start_in_place(st); !started) return std::unexpected(started.error());
        return out;
    }
    // An unnamed file in the folder where the system offers one: a kill while
    // it is written leaves nothing behind. It gets its name only at commit.
    const mode_t mode = replaces ? 0600 : new_mode;
    if (const int fd = open_unnamed(out.dir_fd_, mode); fd >= 0) {
        out.fd_ = fd;
        out.unnamed_ = true;
        (void)hold(fd);
    }
    int refused = 0;
    for (int attempt = 0; out.fd_ < 0 && attempt < kMaxTempTries; ++attempt) {
        std::string temp = temp_name(name, attempt);
        const int fd = ::openat(out.dir_fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno != EEXIST) {
                refused = errno;
                break;
            }
            continue;
        }
        if (!hold(fd)) {
            ::close(fd);
            continue;
        }
        out.fd_ = fd;
        out.temp_name_ = std::move(temp);
    }
    // A folder that takes no new file, or a new file that cannot be the old
    // one's like: the file is written over.
    const bool folder_refuses = refused == EACCES || refused == EPERM;
    if (replaces && (folder_refuses || (out.fd_ >= 0 && !carry_over(out.dir_fd_, name, st, out.fd_)))) {
        out.discard();
        if (auto started = out.start_in_place(st); !started) return std::unexpected(started.error());
        return out;
    }
    if (refused != 0) return std::unexpected(os_error(refused));
    if (out.fd_ < 0) return std::unexpected(os_error(EEXIST));
    return out;
}

// The file itself opened for writing at its start. Its old text is kept only
// when the first step is about to go (keep_old): a write that never writes,
// or a transfer that fails before its first bytes, copies nothing and puts
// nothing back. The data folder's room for it is asked now.
std::expected<void, OsError> NewFile::start_in_place(const struct stat& st) {
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    Fd target(::openat(dir_fd_, name_.c_str(), O_WRONLY | kFlags));
    if (target.get() < 0) return std::unexpected(os_error(errno));
    // A file its user may write but not read (as a shell's redirection
    // writes it) has no old text to keep: it is written over as it is.
    Fd old(::openat(dir_fd_, name_.c_str(), O_RDONLY | kFlags));
    if (old.get() < 0 && errno != EACCES) return std::unexpected(os_error(errno));
    struct stat now {};
    if (::fstat(target.get(), &now) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return std::unexpected(os_error(ESTALE));
    if (old.get() >= 0)
        if (auto room = kept::KeptCopy::room_for(now); !room) return std::unexpected(room.error());
    if (::fcntl(target.get(), F_SETFL, 0) != 0) return std::unexpected(os_error(errno));
    fd_ = target.release();
    old_fd_ = old.release();
    in_place_ = true;
    return {};
}

// The old text kept, before the first step: the file as it is now, still the
// one at the name.
std::expected<void, OsError> NewFile::keep_old() {
    if (kept_ || old_fd_ < 0) return {};
    struct stat now {}, named {};
    if (::fstat(fd_, &now) != 0) return std::unexpected(os_error(errno));
    if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != now.st_dev ||
        named.st_ino != now.st_ino)
        return std::unexpected(os_error(ESTALE));
    auto copy = kept::KeptCopy::keep(old_fd_, now, dir_fd_, name_, whole_);
    if (!copy) return std::unexpected(copy.error());
    kept_ = std::make_unique<kept::KeptCopy>(std::move(*copy));
    ::close(std::exchange(old_fd_, -1));
    return {};
}

// The file cut at the end of what was written and flushed; then its kept copy goes.
std::expected<void, OsError> NewFile::finish_in_place() {
    const auto failed = [&](OsError e) -> std::expected<void, OsError> {
        discard();
        return std::unexpected(std::move(e));
    };
    if (auto kept = keep_old(); !kept) return failed(kept.error());
    if (kept_) {
        if (auto done = kept_->finish(fd_); !done) return failed(done.error());
    } else {
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end < 0 || ::ftruncate(fd_, end) != 0 || ::fsync(fd_) != 0) return failed(os_error(errno));
    }
    kept_.reset();
    in_place_ = false;
    ::close(std::exchange(fd_, -1));
    return {};
}

NewFile::NewFile(NewFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, std::string())),
      unnamed_(std::exchange(other.unnamed_, false)),
      path_(std::move(other.path_)),
      existing_(other.existing_),
      in_place_(std::exchange(other.in_place_, false)),
      kept_(std::move(other.kept_)),
      old_fd_(std::exchange(other.old_fd_, -1)),
      whole_(other.whole_),
      notes_(std::move(other.notes_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
    if (this != &other) {
        discard();
        if (dir_fd_ >= 0) ::close(dir_fd_);
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        fd_ = std::exchange(other.fd_, -1);
        name_ = std::move(other.name_);
        temp_name_ = std::exchange(other.temp_name_, std::string());
        unnamed_ = std::exchange(other.unnamed_, false);
        path_ = std::move(other.path_);
        existing_ = other.existing_;
        in_place_ = std::exchange(other.in_place_, false);
        kept_ = std::move(other.kept_);
        old_fd_ = std::exchange(other.old_fd_, -1);
        whole_ = other.whole_;
        notes_ = std::move(other.notes_);
    }
    return *this;
}

NewFile::~NewFile() {
    discard();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void NewFile::discard() {
    if (in_place_ && kept_ && fd_ >= 0) (void)kept_->restore(fd_);
    kept_.reset();
    in_place_ = false;
    if (old_fd_ >= 0) ::close(std::exchange(old_fd_, -1));
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!temp_name_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
    unnamed_ = false;
}

// The unnamed file linked into the folder: straight at the name under Refuse
// (a name that appeared meanwhile fails with EEXIST), else at a free
// temporary name that commit renames over the chosen one.
std::expected<void, OsError> NewFile::name_unnamed() {
    const auto link_as = [&](const std::string& name) { return fs_guard::name_unnamed(fd_, dir_fd_, name.c_str()); };
    if (existing_ == Existing::Refuse) {
        if (link_as(name_) != 0) return std::unexpected(OsError{errno, os::error_text(errno)});
        unnamed_ = false;
        return {};
    }
    for (int attempt = 0; attempt < kMaxTempTries; ++attempt) {
        std::string temp = temp_name(name_, attempt);
        if (link_as(temp) == 0) {
            temp_name_ = std::move(temp);
            unnamed_ = false;
            return {};
        }
        if (errno != EEXIST) return std::unexpected(os_error(errno));
    }
    return std::unexpected(os_error(EEXIST));
}

std::expected<void, OsError> NewFile::commit() {
    auto held = commit_held();
    if (!held) return std::unexpected(held.error());
    if (*held >= 0) ::close(*held);
    return {};
}

std::expected<int, OsError> NewFile::commit_held() {
    auto failed = [&](int code) -> std::expected<int, OsError> {
        discard();
        return std::unexpected(os_error(code));
    };
    if (in_place_) {
        if (auto done = finish_in_place(); !done) return std::unexpected(done.error());
        return -1;
    }
    if (temp_name_.empty() && !unnamed_) return failed(EBADF);
    if (::fsync(fd_) != 0) return failed(errno);
    if (unnamed_) {
        const bool refuse = existing_ == Existing::Refuse;
        if (auto named = name_unnamed(); !named) {
            discard();
            return std::unexpected(named.error());
        }
        if (refuse) {
            flush_folder(dir_fd_);
            return std::exchange(fd_, -1);
        }
    }
    // The file stays open, and so locked, until it has the chosen name: a
    // sweep of another writer's never takes it.
    const int rc = existing_ == Existing::Refuse
                       ? ::renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE)
                       : ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str());
    if (rc != 0) return failed(errno);
    temp_name_.clear();
    flush_folder(dir_fd_);
    // Flushed already: a late error of the close loses nothing.
    return std::exchange(fd_, -1);
}

std::expected<void, OsError> NewFile::write(std::string_view bytes) {
    // Written over in place, the bytes go in steps that its kept copy records.
    if (in_place_ && !bytes.empty())
        if (auto kept = keep_old(); !kept) return kept;
    if (in_place_ && kept_) return kept_->write_step(fd_, bytes);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(os_error(n < 0 ? errno : EIO));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, OsError> NewFile::write_all(std::string_view bytes) {
    if (!kept_ && old_fd_ >= 0) whole_ = static_cast<off_t>(bytes.size());
    return write(bytes);
}

Checked<void> write_new_file(const Path& path, const std::vector<Path>& roots, std::string_view bytes) {
    auto file = NewFile::create(path, roots);
    if (!file) return std::unexpected(file.error());
    auto done = file->write_all(bytes);
    if (done) done = file->commit();
    if (!done) return std::unexpected("could not write " + path_text(file->path()) + ": " + done.error().text);
    return {};
}

std::expected<void, OsError> copy_regular_file(const Path& from, const Path& to, int flags) {
    auto opened = open_regular(AT_FDCWD, from, O_RDONLY | flags);
    if (!opened) return std::unexpected(opened.error());
    Fd in(*opened);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(os_error(errno));
    auto name = file_name_of(to);
    if (!name) return std::unexpected(os_error(EINVAL));
    const auto parent = os::parent_of(to);
    Fd dir(::open(parent ? parent->c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(os_error(errno));
    auto out = NewFile::create_at(dir.get(), *name, to);
    if (!out) return std::unexpected(out.error());
    if (::fchmod(out->fd(), st.st_mode & 07777) != 0) return std::unexpected(os_error(errno));
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(os_error(errno));
        if (n == 0) break;
        if (auto wrote = out->write(std::string_view(block, static_cast<std::size_t>(n))); !wrote) return wrote;
    }
    return out->commit();
}

}  // namespace quorvy::fs_guard
