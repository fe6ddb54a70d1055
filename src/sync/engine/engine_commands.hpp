#pragma once
// The sync engine's front-end commands: scope registration, unregistration,
// pull on demand, the active flag, the scope status, the account switch,
// the cloud bootstrap and the broadcast apply.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/engine_tasks.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::sync {
class SyncDb;
}

namespace quorvy::sync::engine {

inline constexpr std::string_view kVaultScopeOwned = "a 'vault:' scope belongs to sync_register_vault";
inline constexpr std::string_view kVaultScopePrefix = "vault sync scope must start with 'vault:'";
inline constexpr std::string_view kTasksPoisoned = "tasks lock poisoned";
inline constexpr std::string_view kNotRegistered = "workspace not registered with the sync engine";

bool is_vault_scope(std::string_view scope_id);

// Starts the scope's task unless one is registered under its id (then
// nothing changes); the lookup, the start and the insert under one hold.
std::expected<void, std::string> register_scope_task(framework::AppHandle& app, EngineState& state, ScopeTask task,
                                                     const TaskOptions& options = {});

std::expected<void, std::string> sync_register_personal(framework::AppHandle& app, EngineState& state,
                                                        const std::string& scope_id);
std::expected<void, std::string> sync_register_team(framework::AppHandle& app, EngineState& state,
                                                    const std::string& scope_id, const std::string& team_id);
std::expected<void, std::string> sync_register_vault(framework::AppHandle& app, EngineState& state,
                                                     const std::string& scope_id);
std::expected<void, std::string> sync_register_workspace(framework::AppHandle& app, EngineState& state,
                                                         const std::string& workspace_id,
                                                         const std::string& server_workspace_id,
                                                         const std::optional<std::string>& mode);
std::expected<void, std::string> sync_unregister_workspace(EngineState& state, const std::string& workspace_id);
std::expected<void, std::string> sync_pull_now(EngineState& state, const std::string& workspace_id);
void sync_set_active(EngineState& state, bool active);
// {pending, pullCursor, parked, lastPullAt, deviceRevoked}
std::expected<common::json::Json, std::string> sync_status(SyncDb& db, const std::string& workspace_id);

// Binds every command above, with sync_set_auth, sync_bootstrap_cloud and sync_apply_broadcast.
void register_engine_commands(command::CommandTable& table);

}  // namespace quorvy::sync::engine
