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

// Copies one regular file's bytes, mode and times from the descriptor; a
// failed read names the source, a failed write (a full disk) the copy.
std::expected<void, std::string> copy_file(int in, const fs::path& from, const fs::path& to, const struct stat& st) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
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

// The folder's mode and times, set once its entries are in.
struct FolderStamp {
    fs::path to;
    struct stat st;
};

void stamp_folder(const FolderStamp& f) {
    (void)::chmod(f.to.c_str(), f.st.st_mode & 07777);
    const struct timespec times[2] = {f.st.st_atim, f.st.st_mtim};
    (void)::utimensat(AT_FDCWD, f.to.c_str(), times, AT_SYMLINK_NOFOLLOW);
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

// Every file and folder of the copy on disk before the originals may go.
std::expected<void, std::string> flush_tree(const fs::path& folder, int depth) {
    if (depth > 4096) return std::unexpected(folder.string() + ": too deep");
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto type = it->symlink_status(ec).type();
        if (ec) break;
        if (type == fs::file_type::directory) {
            if (auto r = flush_tree(it->path(), depth + 1); !r) return r;
        } else if (type == fs::file_type::regular && !flush_path(it->path())) {
            return std::unexpected(it->path().string() + ": " + errno_text(errno));
        }
    }
    if (ec) return std::unexpected(folder.string() + ": " + ec.message());
    if (!flush_path(folder)) return std::unexpected(folder.string() + ": " + errno_text(errno));
    return {};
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
    std::optional<fs_guard::FileId> made;
    auto undo = [&](std::string text) -> std::expected<void, std::string> {
        std::error_code ignored;
        if (made) (void)fs_guard::remove_tree(to, made);
        fs::remove(record, ignored);
        return std::unexpected(std::move(text));
    };
    fs::create_directories(to, ec);
    if (ec) return undo("copy_failed: " + to.string() + ": " + ec.message());
    if (struct stat st {}; ::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) made = fs_guard::FileId{st.st_dev, st.st_ino};
    if (auto copied = copy_tree(*opened, to); !copied) return undo("copy_failed: " + copied.error());
    if (auto flushed = flush_tree(to, 0); !flushed) return undo("copy_failed: " + flushed.error());
    if (!flush_path(to.parent_path())) return undo("copy_failed: " + to.parent_path().string() + ": " + errno_text(errno));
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
    std::vector<FolderStamp> folders{{to, from.stat()}};
    std::optional<std::string> failure;
    auto walked = fs_guard::walk_beneath(from, [&](const fs_guard::WalkEntry& e) {
        const fs::path src = from.path() / e.relative;
        const fs::path dst = to / e.relative;
        if (S_ISDIR(e.st.st_mode)) {
            if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST) {
                failure = failed_at(dst, errno);
                return fs_guard::WalkStep::Stop;
            }
            folders.push_back({dst, e.st});
        } else if (S_ISREG(e.st.st_mode)) {
            auto in = fs_guard::open_entry(e);
            if (!in) {
                failure = src.string() + ": " + in.error().text;
                return fs_guard::WalkStep::Stop;
            }
            auto copied = copy_file(*in, src, dst, e.st);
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
            if (::symlink(target.data(), dst.c_str()) != 0) {
                failure = failed_at(dst, errno);
                return fs_guard::WalkStep::Stop;
            }
            const struct timespec times[2] = {e.st.st_atim, e.st.st_mtim};
            (void)::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        return fs_guard::WalkStep::Next;
    });
    if (failure) return std::unexpected(*failure);
    if (!walked) return std::unexpected((from.path() / walked.error().relative).string() + ": " + walked.error().error.text);
    // Deepest first, so that setting a folder's times is not undone by its children.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) stamp_folder(*it);
    return {};
}

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
    auto opened = fs_guard::ReadFile::open(from, {});
    if (!opened) return std::unexpected(opened.error());
    if (!opened->is_folder()) return std::unexpected(from.string() + ": " + errno_text(ENOTDIR));
    return copy_tree(*opened, to);
}

}  // namespace quorvy::team_drive::place
