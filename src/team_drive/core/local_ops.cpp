#include "team_drive/core/local_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/secret.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"
#include "team_drive/core/names.hpp"
#include "team_drive/core/scan.hpp"

namespace quorvy::team_drive::local_ops {

namespace {

std::string as_text(const fs::path& p) {
    std::string text = common::utf8_lossy(p.native());
    while (text.starts_with("\\\\?\\")) text.erase(0, 4);
    return text;
}

std::string random_hex(std::size_t bytes) {
    auto r = common::random_bytes(bytes);
    std::vector<std::uint8_t> b = r ? std::move(*r) : std::vector<std::uint8_t>(bytes, 0);
    return common::to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

IoError last_error() { return IoError::from_errno(errno); }

IoError os_error(const fs_guard::OsError& e) { return IoError::from_errno(e.code); }

// The names in the folder open at fd (which stays the caller's).
std::expected<std::vector<std::string>, IoError> list_names(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return std::unexpected(last_error());
    DIR* d = ::fdopendir(own);
    if (!d) {
        const int err = errno;
        ::close(own);
        return std::unexpected(IoError::from_errno(err));
    }
    ::rewinddir(d);
    std::vector<std::string> out;
    while (true) {
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) break;
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

// Removes the folder's entries when all of them are clutter.
std::expected<bool, IoError> clear_clutter(int fd) {
    auto names = list_names(fd);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names)
        if (!names::is_ignored(common::utf8_lossy(name))) return false;
    auto again = list_names(fd);
    if (!again) return std::unexpected(again.error());
    for (const auto& name : *again) (void)fs_guard::remove_tree_at(fd, name);
    return true;
}

struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

// A move beneath two folder descriptors that fails with "target exists"
// instead of replacing.
std::expected<void, IoError> move_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err == EEXIST) return std::unexpected(IoError::made(EEXIST, std::string(kTargetExists)));
    if (err != EINVAL) return std::unexpected(IoError::from_errno(err));
    // A file system without the no-replace flag: test, then move.
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(IoError::made(EEXIST, std::string(kTargetExists)));
    if (::renameat(from_dir, from, to_dir, to) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace

std::optional<std::string> rel_to(const fs::path& root, const fs::path& path) {
    const fs::path r(as_text(root));
    const fs::path p(as_text(path));
    auto ri = r.begin();
    auto pi = p.begin();
    for (; ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) {  // a trailing separator
            --pi;
            continue;
        }
        if (pi == p.end() || *ri != *pi) return std::nullopt;
    }
    std::string out;
    for (; pi != p.end(); ++pi) {
        if (pi->empty()) continue;
        // A ".." below the root leads out of it again.
        if (*pi == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += pi->native();
    }
    return out;
}

std::int64_t mtime_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

std::expected<Stamp, IoError> stamp_at(const fs::path& path, std::optional<model::Hash> hash) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::made(EINVAL, std::string(kNotAFile)));
    return Stamp{static_cast<std::uint64_t>(st.st_size), mtime_ms(st), hash};
}

bool still_is(const fs::path& root, std::string_view rel, const Stamp& stamp) {
    auto parent = parent_under(root, rel);
    if (!parent) return false;
    struct stat st {};
    if (::fstatat(parent->fd(), parent->name(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != stamp.size) return false;
    if (mtime_ms(st) == stamp.mtime_ms) return true;
    if (!stamp.hash) return false;
    auto h = scan::hash_file(root, rel);
    return h && *h == *stamp.hash;
}

bool exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::expected<int, IoError> open_under(const fs::path& root, std::string_view rel, int flags) {
    if (rel.empty()) {
        const int fd = ::open(root.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(last_error());
        return fd;
    }
    const int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return std::unexpected(last_error());
    auto opened = fs_guard::open_beneath(root_fd, rel, flags);
    ::close(root_fd);
    if (!opened) return std::unexpected(os_error(opened.error()));
    return *opened;
}

std::expected<fs_guard::ParentFolder, IoError> parent_under(const fs::path& root, std::string_view rel) {
    const auto slash = rel.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::unexpected(IoError::from_errno(EINVAL));
    auto folder = open_under(root, slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash),
                             O_RDONLY | O_DIRECTORY);
    if (!folder) return std::unexpected(folder.error());
    return fs_guard::ParentFolder(*folder, std::string(name));
}

std::expected<int, IoError> make_folders_under(const fs::path& root, std::string_view rel) {
    auto fd = open_under(root, "", O_RDONLY | O_DIRECTORY);
    if (!fd) return fd;
    for (std::size_t at = 0; at < rel.size();) {
        const std::size_t slash = std::min(rel.find('/', at), rel.size());
        const std::string name(rel.substr(at, slash - at));
        at = slash + 1;
        if (name.empty()) continue;
        if (::mkdirat(*fd, name.c_str(), 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(*fd);
            return std::unexpected(IoError::from_errno(err));
        }
        auto next = fs_guard::open_beneath(*fd, name, O_RDONLY | O_DIRECTORY);
        ::close(*fd);
        if (!next) return std::unexpected(os_error(next.error()));
        *fd = *next;
    }
    return fd;
}

std::uint64_t sweep_temp(const fs::path& root) {
    const std::string rel = std::string(kWorkDir) + "/" + std::string(kTempDir);
    auto dir = open_under(root, rel, O_RDONLY | O_DIRECTORY);
    if (!dir) return 0;
    Closer closer{*dir};
    auto names = list_names(*dir);
    if (!names) return 0;
    std::uint64_t removed = 0;
    for (const auto& name : *names)
        if (fs_guard::remove_tree_at(*dir, name)) ++removed;
    return removed;
}

std::expected<TempPath, IoError> TempPath::create(const fs::path& root) {
    auto dir = make_folders_under(root, std::string(kWorkDir) + "/" + std::string(kTempDir));
    if (!dir) return std::unexpected(dir.error());
    return TempPath(*dir, "dl-" + random_hex(8));
}

TempPath::TempPath(int dir_fd, std::string name)
    : dir_fd_(dir_fd), name_(std::move(name)), path_(fs::path("/proc/self/fd") / std::to_string(dir_fd) / name_) {}

TempPath::TempPath(TempPath&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)), name_(std::move(other.name_)), path_(std::move(other.path_)),
      persisted_(std::exchange(other.persisted_, true)) {}

TempPath& TempPath::operator=(TempPath&& other) noexcept {
    if (this != &other) {
        release();
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        name_ = std::move(other.name_);
        path_ = std::move(other.path_);
        persisted_ = std::exchange(other.persisted_, true);
    }
    return *this;
}

TempPath::~TempPath() { release(); }

void TempPath::release() {
    if (!persisted_ && dir_fd_ >= 0) ::unlinkat(dir_fd_, name_.c_str(), 0);
    persisted_ = true;
    if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

std::expected<void, IoError> TempPath::persist(TempPath temp, const fs::path& root, std::string_view rel) {
    auto parent = parent_under(root, rel);
    if (!parent) return std::unexpected(parent.error());
    if (::renameat(temp.dir_fd_, temp.name_.c_str(), parent->fd(), parent->name()) != 0)
        return std::unexpected(last_error());
    temp.persisted_ = true;
    return {};
}

std::expected<void, IoError> remove_below(const fs::path& root, std::string_view rel) {
    auto parent = parent_under(root, rel);
    if (!parent) return std::unexpected(parent.error());
    auto removed = fs_guard::remove_tree_at(parent->fd(), parent->name());
    if (!removed) return std::unexpected(os_error(removed.error()));
    return {};
}

std::expected<bool, IoError> remove_clutter(const fs::path& root, std::string_view rel) {
    auto dir = open_under(root, rel, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    Closer closer{*dir};
    return clear_clutter(*dir);
}

std::expected<bool, IoError> remove_dir_if_empty(const fs::path& root, std::string_view rel) {
    auto parent = parent_under(root, rel);
    if (!parent) return std::unexpected(parent.error());
    auto dir = fs_guard::open_beneath(parent->fd(), parent->name(), O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(os_error(dir.error()));
    Closer closer{*dir};
    auto only = clear_clutter(*dir);
    if (!only || !*only) return only;
    // The name still holds the folder that was emptied: an rmdir, so nothing else can go with it.
    struct stat opened {}, now {};
    if (::fstat(*dir, &opened) != 0 || ::fstatat(parent->fd(), parent->name(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_error());
    if (opened.st_dev != now.st_dev || opened.st_ino != now.st_ino) return false;
    if (::unlinkat(parent->fd(), parent->name(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
    return true;
}

std::expected<void, IoError> rename(const fs::path& from_root, std::string_view from_rel, const fs::path& to_root,
                                    std::string_view to_rel, bool case_only) {
    auto from = parent_under(from_root, from_rel);
    if (!from) return std::unexpected(from.error());
    const auto slash = to_rel.rfind('/');
    const std::string to_name(slash == std::string_view::npos ? to_rel : to_rel.substr(slash + 1));
    if (to_name.empty() || to_name == "." || to_name == "..") return std::unexpected(IoError::from_errno(EINVAL));
    auto to = make_folders_under(to_root, slash == std::string_view::npos ? std::string_view() : to_rel.substr(0, slash));
    if (!to) return std::unexpected(to.error());
    Closer to_closer{*to};
    if (!case_only) return move_no_replace(from->fd(), from->name(), *to, to_name.c_str());
    const std::string step = ".quorvy-case-" + random_hex(4) + ".quorvy-tmp";
    if (::renameat(from->fd(), from->name(), from->fd(), step.c_str()) != 0) return std::unexpected(last_error());
    // No-replace here too: on a case-sensitive volume the new name may be
    // another entry, which must survive.
    auto second = move_no_replace(from->fd(), step.c_str(), *to, to_name.c_str());
    if (!second) (void)::renameat(from->fd(), step.c_str(), from->fd(), from->name());
    return second;
}

fs::path free_path(const fs::path& path) {
    if (!local_ops::exists(path)) return path;
    const std::string name = path.filename().native();
    std::string stem = name;
    std::string ext;
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot);
    }
    for (std::uint64_t n = 2;; ++n) {
        fs::path candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + ext);
        if (!local_ops::exists(candidate)) return candidate;
    }
}

}  // namespace quorvy::team_drive::local_ops
