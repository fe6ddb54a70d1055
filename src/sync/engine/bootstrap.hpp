#pragma once
// Two ways a workspace scope's rows are fed outside the sync cycle: the cloud
// bootstrap (the service's full copy replaces the local rows, in one
// transaction) and the apply of a live broadcast that follows on from the
// scope's pull cursor.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/db/connection.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::remote {

struct BroadcastResult {
    std::vector<std::string> applied;
    bool needs_pull = false;
};

// Applies changes that join the cursor (lowest server_seq <= cursor + 1) and
// moves the cursor up to the change before the first deferred one.
std::expected<BroadcastResult, std::string> apply_broadcast(Connection& conn, std::string_view scope_id,
                                                            std::string_view target,
                                                            const std::vector<RemoteChange>& changes);

// workspace_migrations row (schema_version 1, now).
std::expected<void, std::string> mark_migrated(Connection& conn, std::string_view workspace_id);

}  // namespace quorvy::sync::remote

namespace quorvy::sync::engine {

inline constexpr std::string_view kNotAuthenticated = "not authenticated (sync_set_auth first)";

// Replaces the workspace's rows with the answer's in one transaction: a
// failing row leaves the workspace as it was. Answers the per-family counts.
// Each row's data is moved into its change, never copied.
std::expected<Json, std::string> store_bootstrap(Connection& conn, std::string_view workspace_id,
                                                 std::string_view server_workspace_id, BootstrapAnswer answer);

std::expected<Json, std::string> sync_bootstrap_cloud(framework::AppHandle& app, EngineState& state,
                                                      const std::string& workspace_id,
                                                      const std::string& server_workspace_id,
                                                      const std::optional<std::string>& mode);

// True when the batch was applied in full; false when the scope's task was
// woken to pull instead.
std::expected<bool, std::string> sync_apply_broadcast(framework::AppHandle& app, const std::string& workspace_id,
                                                      const std::vector<Json>& changes);

}  // namespace quorvy::sync::engine
