#pragma once
// The planner's simulation of the local tree: where each item is now, looked
// up by folded path, with whole subtrees moved at once. Every path text lives
// in one arena for the life of the simulation, so tables hold views and all of
// it is freed at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "team_drive/core/flat_index.hpp"

namespace quorvy::team_drive::vfs {

using ItemIndex = std::uint64_t;

class Vfs {
public:
    // The folded path now names the item; an earlier path of the item keeps
    // its folded entry.
    void add(ItemIndex item, std::string_view path);
    // Forgets the item's path, and its folded entry while that still names
    // it (handing the entry to another item still recorded there).
    void remove(ItemIndex item);
    std::optional<ItemIndex> at(std::string_view path) const;
    // The item recorded under exactly this text, if any.
    std::optional<ItemIndex> at_exact(std::string_view path) const;
    // What at() gives for the item's present path, without folding it again.
    std::optional<ItemIndex> at_own(ItemIndex item) const;
    // Moves the item and everything below its folded path to the new path;
    // descendants keep their own text below the moved folder. An entry whose
    // folder is recorded under its own exact text as another item stays.
    void mv(ItemIndex item, std::string_view new_path);
    // The item's present path, exactly as recorded; the text stays valid for
    // the life of the simulation.
    std::optional<std::string_view> present(ItemIndex item) const;
    std::optional<std::string> path_of(ItemIndex item) const;
    // The folded form of the same.
    std::optional<std::string_view> present_folded(ItemIndex item) const;
    // Room for items 0 to count - 1.
    void reserve(std::size_t count);

private:
    using Table = flat_index::FlatIndex<std::string_view>;
    struct Text {
        std::string_view text;
        std::size_t hash = 0;
    };
    struct Entry {
        Text path, folded;
        bool present = false;
    };

    Text keep(std::string_view text);
    Entry* entry(ItemIndex item);
    const Entry* entry(ItemIndex item) const;
    void forget_exact(ItemIndex item, const Text& path);
    // Drops the item's folded entry; another item still at that folded path
    // takes it over.
    void release_key(ItemIndex item, const Text& folded);
    // The folded entry now names the item.
    void take_key(const Text& folded, ItemIndex item);
    // Records the item at the path; its former texts are already forgotten.
    void place(ItemIndex item, const Text& path, const Text& folded);
    std::set<std::pair<std::string_view, ItemIndex>>& all();

    // Items by index: items are the planner's dense indices.
    std::vector<Entry> items_;
    Table keys_;
    // Exact path to item: on a case-sensitive disk "A" and "a" are two
    // folders, and a move of one must not take the other's entries along.
    Table exact_;
    // Every item by folded path, also those whose folded path a later item
    // took over in keys_: a folder move carries them all. Made from items_
    // at the first move, or at the first release of a folded entry once two
    // items have shared one (until then no other item can be at it).
    std::optional<std::set<std::pair<std::string_view, ItemIndex>>> all_;
    bool shared_ = false;
    // The arena: blocks that are only ever appended to.
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};

// Number of '/'-separated components; 0 for the empty path.
std::size_t depth(std::string_view path);

}  // namespace quorvy::team_drive::vfs
