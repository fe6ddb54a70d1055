#include "agent_code/files/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvy::agent_code::walk {

namespace {

Kind kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Dir;
    if (S_ISLNK(mode)) return Kind::Symlink;
    return Kind::Other;
}

struct Child {
    std::string name;
    unsigned char type;
};

// The names of a folder, sorted by bytes; empty when it cannot be read.
std::vector<Child> read_names(int dirfd) {
    std::vector<Child> names;
    const int fd = ::dup(dirfd);
    if (fd < 0) return names;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return names;
    }
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back({std::string(n), e->d_type});
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
    return names;
}

class Walker {
public:
    Walker(std::size_t max_depth, const Filter& keep, const Visit& visit)
        : max_depth_(max_depth), keep_(keep), visit_(visit) {}

    // Walks the children of an open folder at depth; false once the visitor stopped.
    bool children(int dirfd, const std::string& dir, std::size_t depth) {
        const bool slashed = !dir.empty() && dir.back() == '/';
        // One entry for the whole folder: its path keeps its buffer from name to name.
        Entry entry;
        for (const auto& child : read_names(dirfd)) {
            entry.path.assign(dir);
            if (!slashed) entry.path += '/';
            entry.path += child.name;
            entry.depth = depth;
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
                    if (::fstatat(dirfd, child.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
                    entry.kind = kind_of_mode(st.st_mode);
                    break;
                }
                default:
                    entry.kind = Kind::Other;
            }
            if (!keep_(entry)) continue;
            if (!visit_(entry)) return false;
            if (entry.kind != Kind::Dir || depth >= max_depth_) continue;
            const int fd = ::openat(dirfd, child.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;  // unreadable, vanished or swapped for a link
            const bool go_on = children(fd, entry.path, depth + 1);
            ::close(fd);
            if (!go_on) return false;
        }
        return true;
    }

private:
    std::size_t max_depth_;
    const Filter& keep_;
    const Visit& visit_;
};

}  // namespace

void walk(const std::filesystem::path& start, std::size_t max_depth, const Filter& keep, const Visit& visit) {
    struct stat st {};
    if (::lstat(start.c_str(), &st) != 0) return;
    Entry self{start.native(), 0, kind_of_mode(st.st_mode), false};
    if (!keep(self) || !visit(self)) return;
    if (self.kind != Kind::Dir || max_depth == 0) return;
    const int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    Walker(max_depth, keep, visit).children(fd, self.path, 1);
    ::close(fd);
}

}  // namespace quorvy::agent_code::walk
