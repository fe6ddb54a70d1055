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

// Copies one regular file's bytes, mode and times.
std::expected<void, std::string> copy_file(const fs::path& from, const fs::path& to, const struct stat& st) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(from.string() + ": " + ec.message());
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected(to.string() + ": " + errno_text(errno));
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(to.string() + ": " + errno_text(errno));
    return {};
}

std::expected<void, std::string> copy_into(const fs::path& from, const fs::path& to, int depth) {
    // Only real folders are entered, so the depth is bounded by the tree itself;
    // the limit guards against a tree that grows while it is copied.
    if (depth > 4096) return std::unexpected(from.string() + ": too deep");
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(to.string() + ": " + ec.message());
    fs::directory_iterator it(from, ec);
    if (ec) return std::unexpected(from.string() + ": " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(from.string() + ": " + ec.message());
        const auto src = it->path();
        const auto dst = to / src.filename();
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) return std::unexpected(src.string() + ": " + errno_text(errno));
        if (S_ISREG(st.st_mode)) {
            if (auto r = copy_file(src, dst, st); !r) return r;
        } else if (S_ISDIR(st.st_mode)) {
            if (auto r = copy_into(src, dst, depth + 1); !r) return r;
        } else if (S_ISLNK(st.st_mode)) {
            auto target = fs::read_symlink(src, ec);
            if (ec) return std::unexpected(src.string() + ": " + ec.message());
            fs::create_symlink(target, dst, ec);
            if (ec) return std::unexpected(dst.string() + ": " + ec.message());
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            (void)::utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
    }
    if (ec) return std::unexpected(from.string() + ": " + ec.message());
    struct stat st {};
    if (::stat(from.c_str(), &st) == 0) {
        (void)::chmod(to.c_str(), st.st_mode & 07777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        (void)::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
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

std::expected<void, std::string> move_root(const fs::path& from, const fs::path& to, const fs::path& record) {
    std::error_code ec;
    if (!fs::is_directory(from, ec)) return std::unexpected(std::string("root_missing"));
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
        (void)flush_path(to.parent_path());
        (void)flush_path(from.parent_path());
        return {};
    }
    auto undo = [&](std::string text) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        fs::remove(record, ignored);
        return std::unexpected(std::move(text));
    };
    if (auto copied = copy_tree(from, to); !copied) return undo("copy_failed: " + copied.error());
    if (auto flushed = flush_tree(to, 0); !flushed) return undo("copy_failed: " + flushed.error());
    if (!flush_path(to.parent_path())) return undo("copy_failed: " + to.parent_path().string() + ": " + errno_text(errno));
    common::step(kStepMoveCopied);
    if (auto r = write_move_record(record, {from, to, true}); !r) return undo("io: " + r.error());
    common::step(kStepMoveCopyRecorded);
    if (auto removed = remove_old_folder(from); !removed) return std::unexpected("old_folder_left: " + removed.error());
    return {};
}

std::expected<void, std::string> remove_old_folder(const fs::path& from) {
    std::error_code ec;
    bool first = true;
    fs::directory_iterator it(from, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path entry = it->path();
        fs::remove_all(entry, ec);
        if (ec) return std::unexpected(ec.message());
        if (first) common::step(kStepMoveRemoving);
        first = false;
    }
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    fs::remove(from, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
    (void)flush_path(from.parent_path());
    return {};
}

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) { return copy_into(from, to, 0); }

}  // namespace quorvy::team_drive::place
