#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/held_file.hpp"
#include "fs_guard/fs_guard.hpp"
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

// Removes the temporary files that writers of name left when they died: each
// writer holds a lock on its own until the rename (common::hold), so one
// nobody holds is a dead writer's.
void remove_dead_partials(int dir_fd, const std::string& name) {
    for (int attempt = 0; attempt < kMaxTempTries; ++attempt) {
        const std::string temp = temp_name(name, attempt);
        struct stat st {};
        if (::fstatat(dir_fd, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        (void)common::remove_unheld_file(dir_fd, temp.c_str());
    }
}

// The writer's lock on its temporary file; false when a sweep took the file
// away before the lock was had (it was created under a name, then removed).
bool hold(int fd) { return common::hold(fd); }

OsError os_error(int code) { return OsError{code, os::error_text(code)}; }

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

std::expected<NewFile, OsError> NewFile::create_at(int folder_fd, const std::string& name, const Path& shown,
                                                   Existing existing) {
    struct stat st {};
    mode_t mode = 0666;
    bool carry = false;
    if (::fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (existing == Existing::Refuse) return std::unexpected(os_error(EEXIST));
        if (S_ISLNK(st.st_mode)) return std::unexpected(os_error(ELOOP));
        if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
        if (S_ISREG(st.st_mode)) {
            mode = st.st_mode & 07777;
            carry = true;
        }
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    Fd dir(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) return std::unexpected(os_error(errno));
    remove_dead_partials(dir.get(), name);

    NewFile out;
    // An unnamed file in the folder where the system offers one: a kill while
    // it is written leaves nothing behind. It gets its name only at commit.
    if (const int fd = open_unnamed(dir.get(), 0666); fd >= 0) {
        out.fd_ = fd;
        out.unnamed_ = true;
        (void)hold(fd);
    }
    for (int attempt = 0; out.fd_ < 0 && attempt < kMaxTempTries; ++attempt) {
        std::string temp = temp_name(name, attempt);
        const int fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno != EEXIST) return std::unexpected(os_error(errno));
            continue;
        }
        if (!hold(fd)) {
            ::close(fd);
            continue;
        }
        out.fd_ = fd;
        out.temp_name_ = std::move(temp);
    }
    if (out.fd_ < 0) return std::unexpected(os_error(EEXIST));
    if (carry) {
        // The owner where this process may give it (as root), then the mode,
        // which a change of owner may have cut.
        if (::fchown(out.fd_, st.st_uid, st.st_gid) != 0) (void)::fchown(out.fd_, static_cast<uid_t>(-1), st.st_gid);
        (void)::fchmod(out.fd_, mode);
    }
    out.dir_fd_ = dir.release();
    out.name_ = name;
    out.path_ = shown;
    out.existing_ = existing;
    return out;
}

NewFile::NewFile(NewFile&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, std::string())),
      unnamed_(std::exchange(other.unnamed_, false)),
      path_(std::move(other.path_)),
      existing_(other.existing_) {}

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
    }
    return *this;
}

NewFile::~NewFile() {
    discard();
    if (dir_fd_ >= 0) ::close(dir_fd_);
}

void NewFile::discard() {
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
    auto failed = [&](int code) -> std::expected<void, OsError> {
        discard();
        return std::unexpected(os_error(code));
    };
    if (temp_name_.empty() && !unnamed_) return failed(EBADF);
    if (::fsync(fd_) != 0) return failed(errno);
    if (unnamed_) {
        const bool refuse = existing_ == Existing::Refuse;
        if (auto named = name_unnamed(); !named) {
            discard();
            return std::unexpected(named.error());
        }
        if (refuse) {
            ::close(std::exchange(fd_, -1));
            flush_folder(dir_fd_);
            return {};
        }
    }
    // The file stays open, and so locked, until it has the chosen name: a
    // sweep of another writer's never takes it.
    const int rc = existing_ == Existing::Refuse
                       ? ::renameat2(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str(), RENAME_NOREPLACE)
                       : ::renameat(dir_fd_, temp_name_.c_str(), dir_fd_, name_.c_str());
    if (rc != 0) return failed(errno);
    temp_name_.clear();
    // Flushed already: a late error of the close loses nothing.
    ::close(std::exchange(fd_, -1));
    flush_folder(dir_fd_);
    return {};
}

std::expected<void, OsError> NewFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            return std::unexpected(os_error(n < 0 ? errno : EIO));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Checked<void> write_new_file(const Path& path, const std::vector<Path>& roots, std::string_view bytes) {
    auto file = NewFile::create(path, roots);
    if (!file) return std::unexpected(file.error());
    auto done = file->write(bytes);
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
