#pragma once
// The team's node tree as team storage reports it: change-feed pages and
// nodes, and how a missing feed is told apart from a missing team.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "team_files/transfer/error.hpp"
#include "team_files/transfer/wire.hpp"

namespace quorvy::team_files::transfer::nodes {

struct WireNode {
    std::string id;
    bool deleted = false;
    bool access_lost = false;
    std::optional<std::string> parent_id;
    std::optional<std::string> kind;
    std::optional<std::string> name;
    std::optional<std::string> permission;
    std::optional<wire::VersionInfo> current_version;
    std::optional<std::uint64_t> seq;
};

struct ChangesPage {
    std::vector<WireNode> changes;
    std::uint64_t max_seq = 0;
    bool has_more = false;
    std::optional<std::int64_t> access_rev;
    bool reset = false;
};

wire::Read<WireNode> read_wire_node(const wire::Json& v);
wire::Read<ChangesPage> read_changes_page(const wire::Json& v);

// The error of a 404 answer of the feed (its body when it could be read).
TransferError feed_not_found(const std::optional<std::string>& body);

}  // namespace quorvy::team_files::transfer::nodes
