#include "agent_code/files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::agent_code::walk {

namespace {

Kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Dir;
    if (S_ISLNK(mode)) return Kind::Symlink;
    return Kind::Other;
}

// One name of a folder: where it lies in the folder's name buffer, and its
// first eight bytes as a big-endian number, so most comparisons of a sort are
// one integer comparison.
struct Child {
    std::uint64_t key;
    std::size_t at;
    std::uint16_t size;  // a name has at most 255 bytes
    unsigned char type;
};

std::uint64_t key_of(std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i)
        key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
    return key;
}

// The names of one folder, their bytes (each ended by a NUL) and their order.
struct Names {
    std::string bytes;
    std::vector<Child> children;

    std::string_view name(const Child& c) const { return std::string_view(bytes).substr(c.at, c.size); }
    const char* c_str(const Child& c) const { return bytes.data() + c.at; }
};

class Walker {
public:
    Walker(std::size_t max_depth, const Filter& keep, const Visit& visit)
        : max_depth_(max_depth), keep_(keep), visit_(visit) {}

    // Walks the children of an open folder at depth; false once the visitor stopped.
    bool children(int dirfd, const std::string& dir, std::size_t depth) {
        // The names of each depth keep their buffers from folder to folder.
        if (levels_.size() < depth) levels_.resize(depth);
        if (!levels_[depth - 1]) levels_[depth - 1] = std::make_unique<Names>();
        Names& names = *levels_[depth - 1];
        read_names(dirfd, names);
        // One entry for the whole folder: its path keeps the folder's part from name to name.
        Entry entry;
        entry.path.assign(dir);
        if (entry.path.empty() || entry.path.back() != '/') entry.path += '/';
        const std::size_t base = entry.path.size();
        entry.depth = depth;
        for (const Child& child : names.children) {
            entry.path.resize(base);
            entry.path.append(names.name(child));
            switch (child.type) {
                case DT_REG:
                    entry.kind = Kind::File;
                    break;
                case DT_DIR:
                    entry.kind = Kind::Dir;
                    break;
                case DT_LNK:
                    entry.kind = Kind::Symlink;
                    break;
                case DT_UNKNOWN: {
                    struct stat st {};
                    if (::fstatat(dirfd, names.c_str(child), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
                    entry.kind = kind_of_mode(st.st_mode);
                    break;
                }
                default:
                    entry.kind = Kind::Other;
            }
            // A writer's temporary file is never listed; a dead writer's goes now.
            if (entry.kind == Kind::File && fs_guard::is_partial_name(names.name(child))) {
                fs_guard::clear_dead_partial(dirfd, names.c_str(child));
                continue;
            }
            if (!keep_(entry)) continue;
            if (!visit_(entry)) return false;
            if (entry.kind != Kind::Dir || depth >= max_depth_) continue;
            const int fd = ::openat(dirfd, names.c_str(child), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;  // unreadable, vanished or swapped for a link
            const bool go_on = children(fd, entry.path, depth + 1);
            ::close(fd);
            if (!go_on) return false;
        }
        return true;
    }

private:
    // The names of a folder, sorted by bytes; none when it cannot be read. The
    // folder's own descriptor is read, so no second descriptor is opened.
    void read_names(int dirfd, Names& names) {
        names.bytes.clear();
        names.children.clear();
        for (;;) {
            const ssize_t n = ::getdents64(dirfd, buffer_, sizeof buffer_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* d = reinterpret_cast<const dirent64*>(buffer_ + at);
                at += d->d_reclen;
                const std::string_view name(d->d_name);
                if (name == "." || name == "..") continue;
                names.children.push_back({key_of(name), names.bytes.size(),
                                          static_cast<std::uint16_t>(name.size()), d->d_type});
                names.bytes.append(name);
                names.bytes += '\0';
            }
        }
        std::sort(names.children.begin(), names.children.end(), [&](const Child& a, const Child& b) {
            if (a.key != b.key) return a.key < b.key;
            return names.name(a) < names.name(b);
        });
    }

private:
    std::size_t max_depth_;
    const Filter& keep_;
    const Visit& visit_;
    std::vector<std::unique_ptr<Names>> levels_;
    alignas(dirent64) char buffer_[32768];
};

}  // namespace

void walk_from(int fd, const std::string& start, std::size_t max_depth, const Filter& keep, const Visit& visit) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    Entry self{start, 0, kind_of_mode(st.st_mode), false};
    if (!keep(self) || !visit(self)) return;
    if (self.kind != Kind::Dir || max_depth == 0) return;
    // A description of its own: the names are read from its offset.
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own < 0) return;
    auto walker = std::make_unique<Walker>(max_depth, keep, visit);
    walker->children(own, self.path, 1);
    ::close(own);
}

}  // namespace quorvy::agent_code::walk
