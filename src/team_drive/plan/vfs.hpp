#pragma once
// The planner's simulation of the local tree: where each item is now, looked
// up by folded path, with whole subtrees moved at once.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvy::team_drive::vfs {

using ItemIndex = std::uint64_t;

class Vfs {
public:
    // The folded path now names the item; an earlier path of the item keeps
    // its folded entry.
    void add(ItemIndex item, const std::string& path);
    // Forgets the item's path, and its folded entry while that still names
    // it (handing the entry to another item still recorded there).
    void remove(ItemIndex item);
    std::optional<ItemIndex> at(std::string_view path) const;
    // The item recorded under exactly this text, if any.
    std::optional<ItemIndex> at_exact(const std::string& path) const;
    // Moves the item and everything below its folded path to the new path;
    // descendants keep their own text below the moved folder. An entry whose
    // folder is recorded under its own exact text as another item stays.
    void mv(ItemIndex item, const std::string& new_path);
    // The item's present path, exactly as recorded.
    std::optional<std::string> path_of(ItemIndex item) const;
    // The same without a copy; valid until the item's path changes.
    const std::string* present(ItemIndex item) const;
    // Room for items 0 to count - 1.
    void reserve(std::size_t count);

private:
    void forget_exact(ItemIndex item, const std::string& path);
    // Drops the item's folded entry; another item still at that folded path
    // takes it over.
    void release_key(ItemIndex item, const std::string& folded);
    // The folded entry now names the item.
    void take_key(std::string folded, ItemIndex item);
    std::set<std::pair<std::string, ItemIndex>>& all();

    // Paths by item: items are the planner's dense indices.
    std::vector<std::optional<std::string>> paths_;
    std::unordered_map<std::string, ItemIndex> keys_;
    // Exact path to item: on a case-sensitive disk "A" and "a" are two
    // folders, and a move of one must not take the other's entries along.
    std::unordered_map<std::string, ItemIndex> exact_;
    // Every item by folded path, also those whose folded path a later item
    // took over in keys_: a folder move carries them all. Made from paths_
    // at the first move, or at the first release of a folded entry once two
    // items have shared one (until then no other item can be at it).
    std::optional<std::set<std::pair<std::string, ItemIndex>>> all_;
    bool shared_ = false;
};

// Number of '/'-separated components; 0 for the empty path.
std::size_t depth(std::string_view path);

}  // namespace quorvy::team_drive::vfs
