#pragma once
// One-time import of legacy workspaces: the marker, and the readable summary
// of a failed check.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::migrate {

using Json = common::json::Json;

std::expected<bool, std::string> is_workspace_migrated(Connection& conn, std::string_view workspace_id);
std::expected<void, std::string> mark_workspace_migrated(Connection& conn, std::string_view workspace_id);

// Replaces the workspace's rows by the snapshot as one unit; queues nothing.
std::expected<void, std::string> import_legacy_snapshot(Connection& conn, std::string_view workspace_id,
                                                        const Json& snapshot);
// Assembles the workspace and compares it with the snapshot.
std::expected<void, std::string> verify_legacy_snapshot(Connection& conn, std::string_view workspace_id,
                                                        const Json& snapshot);

// "verify mismatch — " and the differing top-level members.
std::string diff_summary(const Json& expected, const Json& actual);

}  // namespace quorvy::sync::migrate
