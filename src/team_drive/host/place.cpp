#include "team_drive/host/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/json_read.hpp"
#include "common/step_hook.hpp"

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

// Copies one regular file's bytes, mode and times from the descriptor into a
// new file beneath the folder open at dir_fd; a failed read names the source,
// a failed write (a full disk) the copy.
std::expected<void, std::string> copy_file(int in, const fs::path& from, int dir_fd, const char* name,
                                           const fs::path& to, const struct stat& st) {
    const int out = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) return std::unexpected(failed_at(to, errno));
    auto fail = [&](const fs::path& p, int err) {
        ::close(out);
        return std::unexpected(failed_at(p, err));
    };
    std::vector<char> buffer(256 * 1024);
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(from, errno);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(to, errno);
            }
            done += w;
        }
    }
    if (::fchmod(out, st.st_mode & 07777) != 0) return fail(to, errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0) return fail(to, errno);
    if (::fsync(out) != 0) return fail(to, errno);
    if (::close(out) != 0) return std::unexpected(failed_at(to, errno));
    return {};
}

// A folder of the copy, open while its entries go in; closed with the mode
// and times of its source, and flushed.
struct CopyFolder {
    std::string relative;
    int fd;
    struct stat st;
};

std::expected<void, std::string> finish_folder(const CopyFolder& f, const fs::path& shown) {
    (void)::fchmod(f.fd, f.st.st_mode & 07777);
    const struct timespec times[2] = {f.st.st_atim, f.st.st_mtim};
    (void)::futimens(f.fd, times);
    const int rc = ::fsync(f.fd);
    const int err = errno;
    ::close(f.fd);
    if (rc != 0) return std::unexpected(failed_at(shown, err));
    return {};
}

// Copies what lies beneath the opened source into the folder open at to_fd
// (shown as `to`), creating every entry beneath it and never through a link;
// each file and folder is on disk when it answers success.
std::expected<void, std::string> copy_beneath(const fs_guard::ReadFile& from, int to_fd, const fs::path& to) {
    // The folders from the top down to the one being filled (the walk is depth first).
    std::vector<CopyFolder> open;
    std::optional<std::string> failure;
    // Finishes the folders below parent (all of them without one).
    auto close_to = [&](const std::optional<std::string>& parent) {
        while (!open.empty() && open.back().relative != parent) {
            if (auto done = finish_folder(open.back(), to / open.back().relative); !done && !failure)
                failure = done.error();
            open.pop_back();
        }
    };
    auto walked = fs_guard::walk_beneath(from, [&](const fs_guard::WalkEntry& e) {
        const auto slash = e.relative.rfind('/');
        close_to(slash == std::string::npos ? std::string() : e.relative.substr(0, slash));
        if (failure) return fs_guard::WalkStep::Stop;
        const int dir = open.empty() ? to_fd : open.back().fd;
        const fs::path src = from.path() / e.relative;
        const fs::path dst = to / e.relative;
        if (S_ISDIR(e.st.st_mode)) {
            if (::mkdirat(dir, e.name, 0700) != 0) {
                failure = failed_at(dst, errno);
                return fs_guard::WalkStep::Stop;
            }
            const int fd = ::openat(dir, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                failure = failed_at(dst, errno);
                return fs_guard::WalkStep::Stop;
            }
            open.push_back({e.relative, fd, e.st});
        } else if (S_ISREG(e.st.st_mode)) {
            auto in = fs_guard::open_entry(e);
            if (!in) {
                failure = src.string() + ": " + in.error().text;
                return fs_guard::WalkStep::Stop;
            }
            auto copied = copy_file(*in, src, dir, e.name, dst, e.st);
            ::close(*in);
            if (!copied) {
                failure = copied.error();
                return fs_guard::WalkStep::Stop;
            }
        } else if (S_ISLNK(e.st.st_mode)) {
            std::vector<char> target(static_cast<std::size_t>(PATH_MAX) + 1);
            const ssize_t n = ::readlinkat(e.folder_fd, e.name, target.data(), target.size());
            if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
                failure = failed_at(src, n < 0 ? errno : ENAMETOOLONG);
                return fs_guard::WalkStep::Stop;
            }
            target[static_cast<std::size_t>(n)] = '\0';
            if (::symlinkat(target.data(), dir, e.name) != 0) {
                failure = failed_at(dst, errno);
                return fs_guard::WalkStep::Stop;
            }
            const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
            (void)::utimensat(dir, e.name, times, AT_SYMLINK_NOFOLLOW);
        }
        return fs_guard::WalkStep::Next;
    });
    close_to(std::nullopt);
    if (failure) return std::unexpected(*failure);
    if (!walked) return std::unexpected((from.path() / walked.error().relative).string() + ": " + walked.error().error.text);
    const struct timespec times[2] = {from.stat().st_atim, from.stat().st_mtim};
    (void)::fchmod(to_fd, from.stat().st_mode & 07777);
    (void)::futimens(to_fd, times);
    if (::fsync(to_fd) != 0) return std::unexpected(failed_at(to, errno));
    return {};
}

// fsync of a file or folder; false with errno set when it fails.
bool flush_path(const fs::path& p) {
    const int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    errno = err;
    return rc == 0;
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
    MoveRecord m{from->get<std::string>(), to->get<std::string>(), copied->get<bool>()};
    if (!m.from.is_absolute() || !m.to.is_absolute()) return std::nullopt;
    return m;
}

std::expected<void, std::string> write_move_record(const fs::path& record, const MoveRecord& m) {
    std::error_code ec;
    const bool had_folder = fs::is_directory(record.parent_path(), ec);
    if (auto w = common::write_atomic(record, move_record_text(m)); !w) return w;
    // A new records folder needs its own entry on disk for the record to count.
    if (!had_folder && !flush_path(record.parent_path().parent_path()))
        return std::unexpected(record.parent_path().parent_path().string() + ": " + errno_text(errno));
    return {};
}

std::optional<MoveRecord> read_move_record(const fs::path& record) {
    std::ifstream in(record, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kRecordLimit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parse_move_record(text);
}

std::expected<void, std::string> move_root(const fs_guard::StoredRoot& root, const fs::path& to,
                                           const fs::path& record, const std::vector<fs::path>& app_roots) {
    const fs::path& from = root.path;
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return std::unexpected(std::string("root_missing"));
    // Held for the whole move: the copy reads beneath it, so a name swapped
    // meanwhile leads the copy nowhere else.
    auto opened = fs_guard::open_root(root, app_roots);
    if (!opened) return std::unexpected(fs_guard::root_changed_text(from));
    if (fs::exists(to, ec)) {
        if (!fs::is_directory(to, ec)) return std::unexpected(std::string("target_not_empty"));
        fs::directory_iterator it(to, ec);
        if (ec || it != fs::directory_iterator()) return std::unexpected(std::string("target_not_empty"));
        fs::remove(to, ec);
        if (ec) return std::unexpected("io: " + ec.message());
    }
    if (to.has_parent_path()) {
        fs::create_directories(to.parent_path(), ec);
        if (ec) return std::unexpected("io: " + ec.message());
    }
    // The record stands, on disk, before anything of the old folder changes:
    // a restart finishes or undoes the move from it instead of syncing a
    // half-emptied folder.
    if (auto r = write_move_record(record, {from, to, false}); !r) return std::unexpected("io: " + r.error());
    common::step(kStepMoveRecorded);
    fs::rename(from, to, ec);
    if (!ec) {
        // What was renamed must be the folder that was opened, not a link or
        // another folder swapped in for it; anything else goes back.
        struct stat st {};
        if (::lstat(to.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || fs_guard::FileId{st.st_dev, st.st_ino} != root.id) {
            std::error_code back;
            fs::rename(to, from, back);
            if (!back) fs::remove(record, back);
            return std::unexpected(fs_guard::root_changed_text(from));
        }
        (void)flush_path(to.parent_path());
        (void)flush_path(from.parent_path());
        return {};
    }
    // The new folder is made, and filled, beneath its parent's descriptor:
    // a name swapped for a link meanwhile leads no write elsewhere, and the
    // undo removes only the folder made here.
    const int parent = ::open(to.has_parent_path() ? to.parent_path().c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        const int err = errno;
        fs::remove(record, ec);
        return std::unexpected("copy_failed: " + failed_at(to.parent_path(), err));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } parent_closer{parent};
    const std::string name = to.filename().string();
    std::optional<fs_guard::FileId> made;
    auto undo = [&](std::string text) -> std::expected<void, std::string> {
        std::error_code ignored;
        if (made) (void)fs_guard::remove_tree_at(parent, name, made);
        fs::remove(record, ignored);
        return std::unexpected(std::move(text));
    };
    if (::mkdirat(parent, name.c_str(), 0700) != 0) return undo("copy_failed: " + failed_at(to, errno));
    const int target = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made_st {};
    if (target < 0 || ::fstat(target, &made_st) != 0) {
        const int err = errno;
        if (target >= 0) ::close(target);
        return undo("copy_failed: " + failed_at(to, err));
    }
    made = fs_guard::FileId{made_st.st_dev, made_st.st_ino};
    auto copied = copy_beneath(*opened, target, to);
    ::close(target);
    if (!copied) return undo("copy_failed: " + copied.error());
    if (::fsync(parent) != 0) return undo("copy_failed: " + failed_at(to.parent_path(), errno));
    common::step(kStepMoveCopied);
    if (auto r = write_move_record(record, {from, to, true}); !r) return undo("io: " + r.error());
    common::step(kStepMoveCopyRecorded);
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

std::expected<void, std::string> copy_tree(const fs_guard::ReadFile& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(to.string() + ": " + ec.message());
    const int target = ::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target < 0) return std::unexpected(failed_at(to, errno));
    auto copied = copy_beneath(from, target, to);
    ::close(target);
    return copied;
}

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
    auto opened = fs_guard::ReadFile::open(from, {});
    if (!opened) return std::unexpected(opened.error());
    if (!opened->is_folder()) return std::unexpected(from.string() + ": " + errno_text(ENOTDIR));
    return copy_tree(*opened, to);
}

}  // namespace quorvy::team_drive::place
