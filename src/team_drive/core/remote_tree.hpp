#pragma once
// The team's remote tree as the drive keeps it: live nodes by id and the ids
// that went out of sight, the changes a feed page carries, and how parent
// links become relative paths.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "team_drive/core/model.hpp"

namespace quorvy::team_drive::remote_tree {

// The node exists and is visible: new, changed, renamed or moved.
struct Node {
    model::RemoteNode node;
};
// The node was deleted.
struct Deleted {
    std::string node_id;
};
// The node left this user's view because access to it was lost.
struct AccessLost {
    std::string node_id;
};
using Change = std::variant<Node, Deleted, AccessLost>;

struct RemoteTree {
    std::map<std::string, model::RemoteNode> nodes;
    std::set<std::string> gone;

    // Makes `nodes` exactly the listing (a repeated id: the later node wins);
    // ids that dropped out join `gone`, listed ids leave it.
    void replace_with_listing(const std::vector<model::RemoteNode>& listing);
};

// Node id to (parent id or none for the top level, name).
using Links = std::map<std::string, std::pair<std::optional<std::string>, std::string>>;

struct Resolved {
    std::map<std::string, std::string> paths;
};

// Longest chain of parents a walk follows.
inline constexpr std::size_t kMaxDepth = 4096;

// The relative path of every node whose parents reach the top level; nodes
// under an unknown parent or a cycle get none. Names are used as they are.
Resolved resolve_paths(const Links& links);

}  // namespace quorvy::team_drive::remote_tree
