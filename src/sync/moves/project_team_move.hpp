#pragma once
// Whole projects between the personal scope and a team: the project record,
// its side records (links, document spaces and their members, work logs,
// agent skills and memories), its member boards and documents, and the
// repositories it links to. One transaction, no service call.
#include <expected>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::project_team_move {

using Json = common::json::Json;

inline constexpr std::string_view kProjectsExtension = "projects";

// One "projects" row of a scope.
struct Side {
    std::string id;
    std::string record_type;
    Json data;  // null when the stored text is not JSON
};

// "project:<P>|contains|": the id of each of P's links is this plus the target.
std::string link_prefix(std::string_view project_id);
// "<P>|": the id of each document-space member of P begins with this.
std::string member_prefix(std::string_view project_id);

// Every "projects" row of the scope, tombstones too, in the database's order.
std::expected<std::vector<Side>, std::string> read_side_records(Connection& conn, std::string_view scope_id);

// Whether a docspace, work log, agent skill or agent memory belongs to P.
bool tied_by_data(const Side& side, std::string_view project_id);

// Moves each id from one scope to the other with its queued ops; a
// tombstone loses its server order.
std::expected<void, std::string> rehome_ids(Connection& conn, const std::vector<std::string>& ids,
                                            std::string_view from, std::string_view to, std::int64_t stamp);

// Empties the scope's cloud pull cursor; no row, no change.
std::expected<void, std::string> rewind_cursor(Connection& conn, std::string_view scope_id);

// Whether the root row in `scope` has a parent that is not in the moved set.
std::expected<bool, std::string> parent_stays_behind(Connection& conn, std::string_view scope,
                                                     std::string_view root_id,
                                                     const std::unordered_set<std::string>& moved);

// Personal scope to "team:<team id>", inside the caller's transaction;
// answers the moved ids (member rows and repositories, then the project's
// own records). No project record P: an empty list, nothing written.
std::expected<std::vector<std::string>, std::string> move_project_to_team_local_in(
    Connection& conn, std::string_view user_id, std::string_view team_id, std::string_view project_id,
    const std::vector<std::string>& member_ids, bool rewind_team);

}  // namespace quorvy::sync::project_team_move
