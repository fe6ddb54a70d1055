#include "team_drive/core/local_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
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

bool remove_entry(const fs::path& p) { return remove_below(p).has_value(); }

// The names in a folder; none when it cannot be listed.
std::expected<std::vector<std::string>, IoError> list_names(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return std::unexpected(last_error());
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

// A move that fails with "target exists" instead of replacing.
std::expected<void, IoError> move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    const int err = errno;
    if (err == EEXIST) return std::unexpected(IoError::made(EEXIST, std::string(kTargetExists)));
    if (err != EINVAL) return std::unexpected(IoError::from_errno(err));
    // A file system without the no-replace flag: test, then move.
    if (local_ops::exists(to)) return std::unexpected(IoError::made(EEXIST, std::string(kTargetExists)));
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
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

bool still_is(const fs::path& path, const Stamp& stamp) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (static_cast<std::uint64_t>(st.st_size) != stamp.size) return false;
    if (mtime_ms(st) == stamp.mtime_ms) return true;
    if (!stamp.hash) return false;
    auto h = scan::hash_file(path);
    return h && *h == *stamp.hash;
}

bool exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::uint64_t sweep_temp(const fs::path& root) {
    const fs::path dir = root / kWorkDir / kTempDir;
    auto names = list_names(dir);
    if (!names) return 0;
    std::uint64_t removed = 0;
    for (const auto& name : *names)
        if (remove_entry(dir / name)) ++removed;
    return removed;
}

std::expected<TempPath, IoError> TempPath::create(const fs::path& root) {
    const fs::path dir = root / kWorkDir / kTempDir;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(IoError{ec, {}});
    return TempPath(dir / ("dl-" + random_hex(8)));
}

TempPath::TempPath(TempPath&& other) noexcept
    : path_(std::move(other.path_)), persisted_(std::exchange(other.persisted_, true)) {}

TempPath& TempPath::operator=(TempPath&& other) noexcept {
    if (this != &other) {
        release();
        path_ = std::move(other.path_);
        persisted_ = std::exchange(other.persisted_, true);
    }
    return *this;
}

TempPath::~TempPath() { release(); }

void TempPath::release() {
    if (!persisted_ && !path_.empty()) ::unlink(path_.c_str());
    persisted_ = true;
}

std::expected<void, IoError> TempPath::persist(TempPath temp, const fs::path& target) {
    if (::rename(temp.path_.c_str(), target.c_str()) != 0) return std::unexpected(last_error());
    temp.persisted_ = true;
    return {};
}

std::expected<void, IoError> remove_below(const fs::path& path) {
    const int folder = ::open(path.has_parent_path() ? path.parent_path().c_str() : ".",
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::unexpected(last_error());
    auto removed = fs_guard::remove_tree_at(folder, path.filename().string());
    ::close(folder);
    if (!removed) return std::unexpected(IoError::from_errno(removed.error().code));
    return {};
}

std::expected<bool, IoError> remove_clutter(const fs::path& dir) {
    auto names = list_names(dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names)
        if (!names::is_ignored(common::utf8_lossy(name))) return false;
    auto again = list_names(dir);
    if (!again) return std::unexpected(again.error());
    for (const auto& name : *again) (void)remove_entry(dir / name);
    return true;
}

std::expected<bool, IoError> remove_dir_if_empty(const fs::path& dir) {
    auto only = remove_clutter(dir);
    if (!only || !*only) return only;
    if (::rmdir(dir.c_str()) != 0) return std::unexpected(last_error());
    return true;
}

std::expected<void, IoError> rename(const fs::path& from, const fs::path& to, bool case_only) {
    if (to.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(to.parent_path(), ec);
        if (ec) return std::unexpected(IoError{ec, {}});
    }
    if (!case_only) return move_no_replace(from, to);
    const fs::path step = from.parent_path() / (".quorvy-case-" + random_hex(4) + ".quorvy-tmp");
    if (::rename(from.c_str(), step.c_str()) != 0) return std::unexpected(last_error());
    // No-replace here too: on a case-sensitive volume the new name may be
    // another entry, which must survive.
    auto second = move_no_replace(step, to);
    if (!second) (void)::rename(step.c_str(), from.c_str());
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
