#pragma once
// The projects home view in one read: per workspace, the documents that carry
// an agent state with the records scoped to each, the latest work-log entries
// of every project and the project repositories.
#include <expected>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::projects_home {

inline constexpr int kWorkLogsPerProject = 10;

// {"scopes":{"<workspace id>":{"state_docs":[[...]],"work_logs":[...],"repos":[...]}}},
// one member per distinct workspace id in the order of first appearance.
std::expected<common::json::Json, std::string> read_home(Connection& conn, const std::vector<std::string>& workspaces);

}  // namespace quorvy::sync::projects_home
