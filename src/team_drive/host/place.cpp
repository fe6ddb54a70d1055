#include "team_drive/host/place.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/json_read.hpp"
#include "common/step_hook.hpp"
#include "fs_guard/fs_guard.hpp"
#include "team_drive/core/copy_tree.hpp"

namespace quorvy::team_drive::place {

namespace fs = std::filesystem;
using Json = common::json::Json;

namespace {

std::vector<std::string> parts(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const auto& s = c.native();
        if (s.empty() || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string failed_at(const fs::path& p, int err) { return p.string() + ": " + errno_text(err); }

// fsync of a file or folder; false with errno set when it fails.
bool flush_path(const fs::path& p) {
    const int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return rc == 0;
}


struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) ::close(fd);
    }
};

// The folder that is to hold the new root, made where it is missing. The
// deepest part of it that exists is opened through ReadFile (refused when it
// or a folder above it is one of the application's own, by device and inode,
// wherever a link swapped in meanwhile leads); the rest is made beneath it
// one name at a time, never through a link. The descriptor is the caller's;
// canonical gets the folder's canonical path.
std::expected<int, std::string> open_new_parent(const fs::path& parent, const std::vector<fs::path>& app_roots,
                                                fs::path& canonical) {
    fs::path existing = parent.empty() ? fs::path(".") : parent;
    std::vector<std::string> missing;
    std::error_code ec;
    while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path()) {
        const std::string name = existing.filename().string();
        existing = existing.parent_path();
        if (name.empty()) continue;  // a trailing separator
        if (name == "." || name == "..") return std::unexpected(failed_at(parent, EINVAL));
        missing.push_back(name);
    }
    auto opened = fs_guard::ReadFile::open(existing, app_roots);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->is_folder()) return std::unexpected(failed_at(existing, ENOTDIR));
    int fd = ::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(failed_at(existing, errno));
    canonical = opened->path();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdirat(fd, it->c_str(), 0777) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(failed_at(parent, err));
        }
        auto next = fs_guard::open_beneath(fd, *it, O_RDONLY | O_DIRECTORY);
        ::close(fd);
        if (!next) return std::unexpected(failed_at(parent, next.error().code));
        fd = *next;
        canonical /= *it;
    }
    return fd;
}

// Whatever is at the new name beneath the parent: nothing, or an empty
// folder (the entry itself, not a link), which is removed with an rmdir, so
// nothing put there meanwhile can go with it; anything else is
// "target_not_empty".
std::expected<void, std::string> clear_target(int parent, const char* name) {
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected("io: " + errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(std::string("target_not_empty"));
    auto dir = fs_guard::open_beneath(parent, name, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(std::string("target_not_empty"));
    DIR* listing = ::fdopendir(*dir);
    if (!listing) {
        ::close(*dir);
        return std::unexpected(std::string("target_not_empty"));
    }
    bool empty = true;
    errno = 0;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view entry = e->d_name;
        if (entry != "." && entry != "..") {
            empty = false;
            break;
        }
    }
    const bool listed = errno == 0;
    ::closedir(listing);
    if (!empty || !listed) return std::unexpected(std::string("target_not_empty"));
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR) return std::unexpected(std::string("target_not_empty"));
        return std::unexpected("io: " + errno_text(errno));
    }
    return {};
}

// A rename that never replaces what is at the new name.
bool rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
    if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    // A file system without the no-replace flag: the name was cleared just before.
    struct stat st {};
    if (::fstatat(to_dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return false;
    return ::renameat(from_dir, from, to_dir, to) == 0;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
    return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

bool starts_with(const fs::path& a, const fs::path& b) {
    if (a.is_absolute() != b.is_absolute()) return false;
    auto pa = parts(a), pb = parts(b);
    return pa.size() >= pb.size() && std::equal(pb.begin(), pb.end(), pa.begin());
}

bool overlaps(const fs::path& a, const fs::path& b) {
    auto ra = real(a), rb = real(b);
    return starts_with(ra, rb) || starts_with(rb, ra);
}

fs::path norm(const fs::path& path) {
    std::error_code ec;
    auto c = fs::canonical(path, ec);
    return ec ? path : c;
}

fs::path real(const fs::path& path) {
    fs::path current = path;
    std::vector<fs::path> names;
    for (int levels = 0; levels < 4096; ++levels) {
        std::error_code ec;
        (void)fs::status(current, ec);
        if (!ec) break;
        // Trailing separators name the same folder; look past them.
        auto trimmed = current;
        while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
        auto name = trimmed.filename();
        if (name.empty() || name == ".." || !trimmed.has_relative_path()) break;
        names.push_back(name);
        current = trimmed.parent_path();
        if (current.empty()) break;
    }
    fs::path out = norm(current);
    for (auto it = names.rbegin(); it != names.rend(); ++it) out /= *it;
    return norm(out);
}

std::string move_record_text(const MoveRecord& m) {
    Json j = Json::object();
    j["from"] = m.from.string();
    j["to"] = m.to.string();
    j["copied"] = m.copied;
    if (m.to_id) {
        j["to_dev"] = static_cast<std::uint64_t>(m.to_id->dev);
        j["to_ino"] = static_cast<std::uint64_t>(m.to_id->ino);
    }
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<MoveRecord> parse_move_record(std::string_view text) {
    if (text.size() > kRecordLimit) return std::nullopt;
    auto doc = common::parse_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto from = doc->find("from"), to = doc->find("to"), copied = doc->find("copied");
    if (from == doc->end() || to == doc->end() || copied == doc->end() || !from->is_string() || !to->is_string() ||
        !copied->is_boolean())
        return std::nullopt;
    MoveRecord m{from->get<std::string>(), to->get<std::string>(), copied->get<bool>(), std::nullopt};
    if (!m.from.is_absolute() || !m.to.is_absolute()) return std::nullopt;
    const auto dev = doc->find("to_dev"), ino = doc->find("to_ino");
    if ((dev == doc->end()) != (ino == doc->end())) return std::nullopt;
    if (dev != doc->end()) {
        if (!dev->is_number_unsigned() || !ino->is_number_unsigned()) return std::nullopt;
        m.to_id = fs_guard::FileId{static_cast<dev_t>(dev->get<std::uint64_t>()),
                                   static_cast<ino_t>(ino->get<std::uint64_t>())};
    }
    return m;
}

fs::path record_path(const fs::path& path) { return real(path).lexically_normal(); }

std::expected<void, std::string> write_move_record(const fs::path& record, const MoveRecord& m) {
    std::error_code ec;
    const bool had_folder = fs::is_directory(record.parent_path(), ec);
    const MoveRecord kept{record_path(m.from), record_path(m.to), m.copied, m.to_id};
    if (auto w = common::write_atomic(record, move_record_text(kept)); !w) return w;
    // A new records folder needs its own entry on disk for the record to count.
    if (!had_folder && !flush_path(record.parent_path().parent_path()))
        return std::unexpected(record.parent_path().parent_path().string() + ": " + errno_text(errno));
    return {};
}

std::optional<MoveRecord> read_move_record(const fs::path& record) {
    fs_guard::RegularFileStream in(record, kRecordLimit + 1);
    if (!in) return std::nullopt;
    std::string text(kRecordLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    auto m = parse_move_record(text);
    if (!m) return m;
    // Records of older versions kept the paths as they were spelled.
    return MoveRecord{record_path(m->from), record_path(m->to), m->copied, m->to_id};
}

std::expected<void, std::string> move_root(const fs_guard::StoredRoot& root, const fs::path& to,
                                           const fs::path& record, const std::vector<fs::path>& app_roots,
                                           fs_guard::StoredRoot* moved_to) {
    const fs::path& from = root.path;
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return std::unexpected(std::string("root_missing"));
    // Held for the whole move: the copy reads beneath it, so a name swapped
    // meanwhile leads the copy nowhere else.
    auto opened = fs_guard::open_root(root, app_roots);
    if (!opened) return std::unexpected(fs_guard::root_changed_text(from));
    // The old folder's parent, where its name must still hold that folder.
    auto from_parent = fs_guard::ReadFile::open(from.parent_path(), app_roots);
    if (!from_parent || !from_parent->is_folder()) return std::unexpected(fs_guard::root_changed_text(from));
    const std::string from_name = from.filename().string();
    // Everything at the new place happens beneath its parent's descriptor:
    // the emptiness test, the removal of an empty folder, the rename and the
    // copy; a name swapped for a link meanwhile leads none of them elsewhere.
    const std::string name = to.filename().string();
    if (name.empty() || name == "." || name == "..") return std::unexpected("io: " + failed_at(to, EINVAL));
    fs::path parent_path;
    auto made_parent = open_new_parent(to.parent_path(), app_roots, parent_path);
    if (!made_parent) return std::unexpected("io: " + made_parent.error());
    const int parent = *made_parent;
    Closer parent_closer{parent};
    if (auto clear = clear_target(parent, name.c_str()); !clear) return std::unexpected(clear.error());
    // The record stands, on disk, before anything of the old folder changes:
    // a restart finishes or undoes the move from it instead of syncing a
    // half-emptied folder.
    if (auto r = write_move_record(record, {from, to, false, std::nullopt}); !r) return std::unexpected("io: " + r.error());
    common::step(kStepMoveRecorded);
    auto holds_root = [&](int dir, const char* entry) {
        struct stat st {};
        return ::fstatat(dir, entry, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
               fs_guard::FileId{st.st_dev, st.st_ino} == root.id;
    };
    if (!holds_root(from_parent->fd(), from_name.c_str())) {
        fs::remove(record, ec);
        return std::unexpected(fs_guard::root_changed_text(from));
    }
    if (rename_no_replace(from_parent->fd(), from_name.c_str(), parent, name.c_str())) {
        // What was renamed must be the folder that was opened, not another
        // folder swapped in for it since the test; anything else goes back.
        if (!holds_root(parent, name.c_str())) {
            if (::renameat(parent, name.c_str(), from_parent->fd(), from_name.c_str()) == 0) fs::remove(record, ec);
            return std::unexpected(fs_guard::root_changed_text(from));
        }
        (void)::fsync(parent);
        (void)::fsync(from_parent->fd());
        if (moved_to) *moved_to = {parent_path / name, root.id};
        common::step(kStepMoveRenamed);
        return {};
    }
    // The new folder is made, and filled, beneath its parent's descriptor;
    // the undo removes only the folder made here.
    std::optional<fs_guard::FileId> made;
    auto undo = [&](std::string text) -> std::expected<void, std::string> {
        std::error_code ignored;
        if (made) (void)fs_guard::remove_tree_at(parent, name, made);
        fs::remove(record, ignored);
        return std::unexpected(std::move(text));
    };
    if (::mkdirat(parent, name.c_str(), 0700) != 0) return undo("copy_failed: " + failed_at(to, errno));
    auto target = fs_guard::open_beneath(parent, name, O_RDONLY | O_DIRECTORY);
    struct stat made_st {};
    if (!target || ::fstat(*target, &made_st) != 0) {
        const int err = target ? errno : target.error().code;
        if (target) ::close(*target);
        return undo("copy_failed: " + failed_at(to, err));
    }
    made = fs_guard::FileId{made_st.st_dev, made_st.st_ino};
    if (auto r = write_move_record(record, {from, to, false, made}); !r) {
        ::close(*target);
        return undo("io: " + r.error());
    }
    common::step(kStepMoveMade);
    auto copied = copy_tree::copy_beneath(opened->fd(), opened->path(), *target, to, opened->root_ids());
    ::close(*target);
    if (!copied) return undo("copy_failed: " + copied.error());
    if (::fsync(parent) != 0) return undo("copy_failed: " + failed_at(to.parent_path(), errno));
    common::step(kStepMoveCopied);
    if (auto r = write_move_record(record, {from, to, true, made}); !r) return undo("io: " + r.error());
    common::step(kStepMoveCopyRecorded);
    if (moved_to) *moved_to = {parent_path / name, *made};
    if (auto removed = remove_old_folder(from, root.id); !removed)
        return std::unexpected("old_folder_left: " + removed.error());
    return {};
}

std::expected<void, std::string> move_root(const fs::path& from, const fs::path& to, const fs::path& record) {
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return std::unexpected(std::string("root_missing"));
    auto root = fs_guard::choose_root(from, {});
    if (!root) return std::unexpected(std::string("root_missing"));
    return move_root(*root, to, record, {});
}

std::expected<void, std::string> remove_old_folder(const fs::path& from, std::optional<fs_guard::FileId> id) {
    common::step(kStepMoveRemoving);
    if (auto removed = fs_guard::remove_tree(from, id); !removed) return std::unexpected(removed.error().text);
    (void)flush_path(from.parent_path());
    return {};
}

}  // namespace quorvy::team_drive::place
