#include "sync/engine/engine_commands.hpp"

#include "framework/app_handle.hpp"
#include "command/command_table.hpp"
#include "sync/engine/account_switch.hpp"
#include "sync/engine/bootstrap.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/pull.hpp"
#include "sync/records/notify.hpp"

namespace quorvy::sync::engine {

namespace {

using Json = common::json::Json;

std::expected<bool, std::string> revoked_mark(Connection& conn, std::string_view scope_id) {
    auto stmt = Statement::prepare(conn, "SELECT COUNT(*) FROM device_prefs WHERE workspace_id = ?1 AND key = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, scope_id); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, kRevokedPref); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row && stmt->column_int(0) > 0;
}

}  // namespace

bool is_vault_scope(std::string_view scope_id) { return scope_id.starts_with("vault:"); }

namespace {

// Outbox writes wake the registered tasks through the records' wakers.
void connect_outbox_wakers(framework::AppHandle& app, EngineState& state) {
    if (!app.try_state<OutboxWakers>()) app.manage_emplace<OutboxWakers>();
    auto* wakers = app.try_state<OutboxWakers>();
    if (!wakers || state.outbox_connected.exchange(true)) return;
    wakers->set_scope_waker([&state](std::string_view scope_id) { state.wake(scope_id); });
}

}  // namespace

std::expected<void, std::string> register_scope_task(framework::AppHandle& app, EngineState& state, ScopeTask task,
                                                     const TaskOptions& options) {
    connect_outbox_wakers(app, state);
    auto tasks = state.tasks.lock("tasks");
    if (!tasks) return std::unexpected(std::string(kTasksPoisoned));
    auto& registry = **tasks;
    if (registry.contains(task.scope_id)) return {};
    std::string scope = task.scope_id;
    registry.emplace(std::move(scope), start_workspace_task(app, std::move(task), options));
    return {};
}

std::expected<void, std::string> sync_register_personal(framework::AppHandle& app, EngineState& state,
                                                        const std::string& scope_id) {
    if (is_vault_scope(scope_id)) return std::unexpected(std::string(kVaultScopeOwned));
    ScopeTask task;
    task.scope_id = scope_id;
    task.personal = true;
    return register_scope_task(app, state, std::move(task));
}

std::expected<void, std::string> sync_register_team(framework::AppHandle& app, EngineState& state,
                                                    const std::string& scope_id, const std::string& team_id) {
    if (is_vault_scope(scope_id)) return std::unexpected(std::string(kVaultScopeOwned));
    ScopeTask task;
    task.scope_id = scope_id;
    task.team_id = team_id;
    task.quick_debounce = true;
    return register_scope_task(app, state, std::move(task));
}

std::expected<void, std::string> sync_register_vault(framework::AppHandle& app, EngineState& state,
                                                     const std::string& scope_id) {
    if (!is_vault_scope(scope_id)) return std::unexpected(std::string(kVaultScopePrefix));
    ScopeTask task;
    task.scope_id = scope_id;
    task.vault = true;
    return register_scope_task(app, state, std::move(task));
}

std::expected<void, std::string> sync_register_workspace(framework::AppHandle& app, EngineState& state,
                                                         const std::string& workspace_id,
                                                         const std::string& server_workspace_id,
                                                         const std::optional<std::string>& mode) {
    if (is_vault_scope(workspace_id)) return std::unexpected(std::string(kVaultScopeOwned));
    ScopeTask task;
    task.scope_id = workspace_id;
    task.server_workspace_id = server_workspace_id;
    task.quick_debounce = mode && *mode == "team";
    return register_scope_task(app, state, std::move(task));
}

std::expected<void, std::string> sync_unregister_workspace(EngineState& state, const std::string& workspace_id) {
    std::optional<TaskHandle> removed;
    {
        auto tasks = state.tasks.lock("tasks");
        if (!tasks) return std::unexpected(std::string(kTasksPoisoned));
        auto node = (**tasks).extract(workspace_id);
        if (!node) return {};
        node.mapped().join.cancel();
        removed.emplace(std::move(node.mapped()));
    }
    // Dropping the handle closes the channel; the task is not waited for.
    return {};
}

std::expected<void, std::string> sync_pull_now(EngineState& state, const std::string& workspace_id) {
    auto tasks = state.tasks.lock("tasks");
    if (!tasks) return std::unexpected(std::string(kTasksPoisoned));
    auto it = (**tasks).find(workspace_id);
    if (it == (**tasks).end()) return std::unexpected(std::string(kNotRegistered));
    it->second.wake.send();
    return {};
}

void sync_set_active(EngineState& state, bool active) {
    state.active.store(active);
    if (!active) return;
    auto tasks = state.tasks.lock("tasks");
    if (!tasks) return;
    for (auto& [scope, handle] : **tasks) handle.wake.send();
}

std::expected<Json, std::string> sync_status(SyncDb& db, const std::string& workspace_id) {
    return db.with_conn([&](Connection& conn) -> std::expected<Json, std::string> {
        auto pending = remote::count_pending(conn, workspace_id);
        if (!pending) return std::unexpected(pending.error());
        auto cursor = remote::get_pull_cursor(conn, workspace_id, remote::kCloudTarget);
        if (!cursor) return std::unexpected(cursor.error());
        auto parked = remote::count_parked(conn, workspace_id);
        if (!parked) return std::unexpected(parked.error());
        auto last_pull = remote::get_last_pull_at(conn, workspace_id, remote::kCloudTarget);
        if (!last_pull) return std::unexpected(last_pull.error());
        auto revoked = revoked_mark(conn, workspace_id);
        if (!revoked) return std::unexpected(revoked.error());
        Json status = Json::object();
        status["pending"] = *pending;
        status["pullCursor"] = *cursor;
        status["parked"] = *parked;
        status["lastPullAt"] = *last_pull ? Json(**last_pull) : Json(nullptr);
        status["deviceRevoked"] = *revoked;
        return status;
    });
}

namespace {

using command::State;
using App = framework::AppHandle*;

std::expected<void, std::string> register_personal_cmd(App app, State<EngineState> state, std::string scope_id) {
    return sync_register_personal(*app, state.value, scope_id);
}
std::expected<void, std::string> register_team_cmd(App app, State<EngineState> state, std::string scope_id,
                                                   std::string team_id) {
    return sync_register_team(*app, state.value, scope_id, team_id);
}
std::expected<void, std::string> register_vault_cmd(App app, State<EngineState> state, std::string scope_id) {
    return sync_register_vault(*app, state.value, scope_id);
}
std::expected<void, std::string> register_workspace_cmd(App app, State<EngineState> state, std::string workspace_id,
                                                        std::string server_workspace_id,
                                                        std::optional<std::string> mode) {
    return sync_register_workspace(*app, state.value, workspace_id, server_workspace_id, mode);
}
std::expected<void, std::string> unregister_cmd(State<EngineState> state, std::string workspace_id) {
    return sync_unregister_workspace(state.value, workspace_id);
}
std::expected<void, std::string> pull_now_cmd(State<EngineState> state, std::string workspace_id) {
    return sync_pull_now(state.value, workspace_id);
}
void set_active_cmd(State<EngineState> state, bool active) { sync_set_active(state.value, active); }
std::expected<Json, std::string> status_cmd(State<SyncDb> db, std::string workspace_id) {
    return sync_status(db.value, workspace_id);
}
std::expected<void, std::string> set_auth_cmd(App app, State<EngineState> state, std::optional<std::string> token,
                                              std::optional<std::string> base_url, std::optional<std::string> client_id,
                                              std::optional<std::string> user_id) {
    auto r = sync_set_auth(*app, state.value, token, base_url, client_id, user_id);
    if (token) common::wipe(token->data(), token->size());
    return r;
}
std::expected<Json, std::string> bootstrap_cmd(App app, State<EngineState> state, std::string workspace_id,
                                               std::string server_workspace_id, std::optional<std::string> mode) {
    return sync_bootstrap_cloud(*app, state.value, workspace_id, server_workspace_id, mode);
}
std::expected<bool, std::string> broadcast_cmd(App app, std::string workspace_id, std::vector<Json> changes) {
    return sync_apply_broadcast(*app, workspace_id, changes);
}

}  // namespace

void register_engine_commands(command::CommandTable& table) {
    table.bind_fn("sync_register_personal", &register_personal_cmd, {"app", "state", "scopeId"});
    table.bind_fn("sync_register_team", &register_team_cmd, {"app", "state", "scopeId", "teamId"});
    table.bind_fn("sync_register_vault", &register_vault_cmd, {"app", "state", "scopeId"});
    table.bind_fn("sync_register_workspace", &register_workspace_cmd,
                  {"app", "state", "workspaceId", "serverWorkspaceId", "mode"});
    table.bind_fn("sync_unregister_workspace", &unregister_cmd, {"state", "workspaceId"});
    table.bind_fn("sync_pull_now", &pull_now_cmd, {"state", "workspaceId"});
    table.bind_fn("sync_set_active", &set_active_cmd, {"state", "active"});
    table.bind_fn("sync_status", &status_cmd, {"db", "workspaceId"});
    table.bind_fn("sync_set_auth", &set_auth_cmd, {"app", "state", "token", "baseUrl", "clientId", "userId"});
    table.bind_fn("sync_bootstrap_cloud", &bootstrap_cmd, {"app", "state", "workspaceId", "serverWorkspaceId", "mode"});
    table.bind_fn("sync_apply_broadcast", &broadcast_cmd, {"app", "workspaceId", "changes"});
}

}  // namespace quorvy::sync::engine
