#pragma once
// The planner's simulation of the local tree: where each item is now, looked
// up by folded path, with whole subtrees moved at once.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvy::team_drive::vfs {

using ItemIndex = std::uint64_t;

class Vfs {
public:
    // The folded path now names the item; an earlier path of the item keeps
    // its folded entry.
    void add(ItemIndex item, const std::string& path);
    // Forgets the item's path, and its folded entry while that still names it.
    void remove(ItemIndex item);
    std::optional<ItemIndex> at(std::string_view path) const;
    // Moves the item and everything below its folded path to the new path;
    // descendants keep their own text below the moved folder.
    void mv(ItemIndex item, const std::string& new_path);
    // The item's present path, exactly as recorded.
    std::optional<std::string> path_of(ItemIndex item) const;

private:
    std::unordered_map<ItemIndex, std::string> paths_;
    std::map<std::string, ItemIndex> keys_;
};

// Number of '/'-separated components; 0 for the empty path.
std::size_t depth(std::string_view path);

}  // namespace quorvy::team_drive::vfs
