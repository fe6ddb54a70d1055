#pragma once
// The sorted directory walker: depth first, a folder before its contents, the
// entries of a folder in byte order of their names, symbolic links never
// followed (folders are opened with O_DIRECTORY | O_NOFOLLOW), and a filter
// that runs before a folder is entered.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvy::agent_code::walk {

enum class Kind { File, Dir, Symlink, Other };

struct Entry {
    // The start as given, then "/" and the names below it; kept as text, as a
    // path object would split every entry into components.
    std::string path;
    std::size_t depth = 0;  // 0 for the starting point
    Kind kind = Kind::Other;
    bool via_link = false;  // reached through a followed link; never, as links are not followed

    std::string_view name() const {
        const std::size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    }
};

// Refusing an entry leaves it out and, for a folder, keeps the walk out of it.
using Filter = std::function<bool(const Entry&)>;
// Answers false to end the walk.
using Visit = std::function<bool(const Entry&)>;

// Yields the start (depth 0) and then everything kept down to max_depth levels
// below it; entries that cannot be read are skipped. The start is an open file
// or folder (opened beneath a code root's descriptor) whose path text is start:
// nothing is opened by name, so a name on the way swapped for a link cannot
// lead the walk elsewhere. The descriptor stays the caller's and is read
// through a descriptor of its own.
void walk_from(int fd, const std::string& start, std::size_t max_depth, const Filter& keep, const Visit& visit);

}  // namespace quorvy::agent_code::walk
