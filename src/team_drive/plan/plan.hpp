#pragma once
// Plan emission: the decided sync items become one ordered list of actions,
// every path in it read from a simulation of the local tree as the earlier
// actions leave it. Also the orders and the destination check that
// reconciliation and emission share.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "team_drive/plan/actions.hpp"
#include "team_drive/plan/items.hpp"

namespace quorvy::team_drive::plan {

using items::Index;

struct PlanContext {
    std::string label;  // already made safe
    std::string today;  // "YYYY-MM-DD"
    bool root_writable = true;
    bool leaving = false;
    std::uint8_t name_rules = 0;
};

// The hidden folder into which plans move sync items out of the way.
inline constexpr std::string_view kMovingDir = ".quorvy/moving";

// (depth, path) of the item's path in the map (the empty path when absent).
std::pair<std::size_t, std::string> parent_first_key(const std::unordered_map<Index, std::string>& paths, Index item);
// (rank, local path, index) inside a group of items that land on one folded
// path: rank 0 keeps its place in storage, 1 exists in storage, 2 is local
// only; no local entry sorts before any path.
std::tuple<int, std::optional<std::string>, Index> collision_key(const std::vector<items::Item>& items, Index item);

// Whether a new node may be written below the folder item `from` (none: the
// drive root): the nearest ancestor that is in storage gives its edit right,
// a gone or left-alone one gives no, the root gives root_writable.
bool writable_from(const std::vector<items::Item>& items, std::optional<Index> from, bool root_writable);

actions::Plan emit(const std::vector<items::Item>& items,
                   const std::vector<std::pair<std::string, std::string>>& cant_sync, const PlanContext& ctx);

}  // namespace quorvy::team_drive::plan
