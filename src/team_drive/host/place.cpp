#include "team_drive/host/place.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvy::team_drive::place {

namespace fs = std::filesystem;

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

std::expected<void, std::string> move_root(const fs::path& from, const fs::path& to) {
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
    fs::rename(from, to, ec);
    if (!ec) return {};
    if (auto copied = copy_tree(from, to); !copied) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        return std::unexpected("copy_failed: " + copied.error());
    }
    fs::remove_all(from, ec);
    if (ec) return std::unexpected("old_folder_left: " + ec.message());
    return {};
}

std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) { return copy_into(from, to, 0); }

}  // namespace quorvy::team_drive::place
