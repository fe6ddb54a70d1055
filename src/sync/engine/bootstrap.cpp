#include "sync/engine/bootstrap.hpp"

#include <algorithm>

#include "framework/app_handle.hpp"
#include "sync/engine/access_rows.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine_commands.hpp"
#include "sync/engine/engine_tasks.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/records/notify.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/remote_apply.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::remote {

namespace {

std::expected<void, std::string> step(Statement& stmt) {
    if (auto r = stmt.step(); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::expected<void, std::string> mark_migrated(Connection& conn, std::string_view workspace_id) {
    auto stmt = Statement::prepare(
        conn, "INSERT OR REPLACE INTO workspace_migrations (workspace_id, schema_version, migrated_at) VALUES (?1, 1, ?2)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return b;
    if (auto b = stmt->bind(2, neighbours::now_unix_millis()); !b) return b;
    return step(*stmt);
}

std::expected<BroadcastResult, std::string> apply_broadcast(Connection& conn, std::string_view scope_id,
                                                            std::string_view target,
                                                            const std::vector<RemoteChange>& changes) {
    auto cursor = get_pull_cursor(conn, scope_id, target);
    if (!cursor) return std::unexpected(cursor.error());
    std::optional<std::int64_t> lowest;
    for (const auto& change : changes)
        if (change.server_seq) lowest = lowest ? std::min(*lowest, *change.server_seq) : *change.server_seq;
    // A gap between the cursor and the batch: the pull fetches it all.
    if (static_cast<__int128>(*cursor) + 1 < lowest.value_or(0)) return BroadcastResult{{}, true};

    auto folded = fold_changes(conn, scope_id, *cursor, changes);
    if (!folded) return std::unexpected(folded.error());
    if (folded->watermark > *cursor)
        if (auto r = set_pull_cursor(conn, scope_id, target, folded->watermark); !r) return std::unexpected(r.error());
    return BroadcastResult{std::move(folded->applied), folded->deferred};
}

}  // namespace quorvy::sync::remote

namespace quorvy::sync::engine {

namespace {

struct Family {
    std::string_view key;
    const std::vector<Json>* rows;
};

std::expected<void, std::string> upsert_workspace_row(Connection& conn, std::string_view id, std::string_view name) {
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO workspaces (id, name, updated_at, version) VALUES (?1, ?2, ?3, 1) "
                                   "ON CONFLICT(id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, id); !b) return b;
    if (auto b = stmt->bind(2, name); !b) return b;
    if (auto b = stmt->bind(3, neighbours::now_unix_millis()); !b) return b;
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

std::expected<void, std::string> link_server_workspace(Connection& conn, std::string_view workspace_id,
                                                       std::string_view server_id, std::string_view uid) {
    auto stmt = Statement::prepare(conn,
                                   "INSERT OR REPLACE INTO device_prefs (workspace_id, key, value) VALUES "
                                   "(?1, 'cloud_server_id', ?2), (?1, 'cloud_workspace_uid', ?3)");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return b;
    if (auto b = stmt->bind(2, server_id); !b) return b;
    if (auto b = stmt->bind(3, uid); !b) return b;
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::expected<Json, std::string> store_bootstrap(Connection& conn, std::string_view workspace_id,
                                                 std::string_view server_workspace_id,
                                                 const BootstrapAnswer& answer) {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The wipe runs as a savepoint of this transaction.
    if (auto r = store::wipe_workspace_rows(conn, workspace_id, false); !r) return std::unexpected(r.error());
    if (auto r = upsert_workspace_row(conn, workspace_id, answer.workspace_name); !r) return std::unexpected(r.error());

    const Family families[] = {{"collections", &answer.collections},
                               {"requests", &answer.requests},
                               {"environments", &answer.environments},
                               {"variable_scopes", &answer.variable_scopes},
                               {"schema_nodes", &answer.schema_nodes},
                               {"extension_documents", &answer.extension_documents}};
    Json counts = Json::object();
    for (const auto& family : families) {
        counts[std::string(family.key)] = family.rows->size();
        for (const Json& row : *family.rows) {
            auto change = read_remote_change(row);
            if (!change) return std::unexpected("bad bootstrap entry: " + change.error());
            if (auto r = remote::apply_remote_change(conn, workspace_id, *change); !r) return std::unexpected(r.error());
        }
    }
    if (auto r = remote::set_pull_cursor(conn, workspace_id, remote::kCloudTarget, answer.max_seq); !r)
        return std::unexpected(r.error());
    if (auto r = link_server_workspace(conn, workspace_id, server_workspace_id, answer.workspace_id); !r)
        return std::unexpected(r.error());
    if (auto r = remote::mark_migrated(conn, workspace_id); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return counts;
}

std::expected<Json, std::string> sync_bootstrap_cloud(framework::AppHandle& app, EngineState& state,
                                                      const std::string& workspace_id,
                                                      const std::string& server_workspace_id,
                                                      const std::optional<std::string>& mode) {
    auto auth = state.auth();
    if (!auth) return std::unexpected(std::string(kNotAuthenticated));
    const CloudTarget target = CloudTarget::new_workspace(std::move(*auth), server_workspace_id, "");
    auto fetched = target.bootstrap();
    if (!fetched) return std::unexpected(fetched.error().display());
    auto answer = read_bootstrap_answer(*fetched);
    if (!answer) return std::unexpected(TargetError::server("bad response body: " + answer.error()).display());

    auto counts = engine_db(app).with_conn(
        [&](Connection& conn) { return store_bootstrap(conn, workspace_id, server_workspace_id, *answer); });
    if (!counts) return std::unexpected(counts.error());
    if (auto r = sync_register_workspace(app, state, workspace_id, server_workspace_id, mode); !r)
        return std::unexpected(r.error());
    return *counts;
}

std::expected<bool, std::string> sync_apply_broadcast(framework::AppHandle& app, const std::string& workspace_id,
                                                      const std::vector<Json>& changes) {
    const Json raw(changes);
    const auto marks = access_rows::marks_of(raw);
    std::vector<RemoteChange> decoded;
    decoded.reserve(changes.size());
    for (const Json& element : changes) {
        auto change = read_remote_change(element);
        if (!change) return std::unexpected("bad sync_delta change: " + change.error());
        decoded.push_back(std::move(*change));
    }

    auto applied = engine_db(app).with_conn([&](Connection& conn) -> std::expected<remote::BroadcastResult, std::string> {
        auto result = remote::apply_broadcast(conn, workspace_id, remote::kCloudTarget, decoded);
        if (!result) return result;
        if (auto r = access_rows::after_apply(conn, workspace_id, marks); !r) return std::unexpected(r.error());
        return result;
    });
    if (!applied) return std::unexpected(applied.error());
    emit_remote_applied(app, workspace_id, applied->applied);
    if (applied->needs_pull) notify_outbox(app, workspace_id);
    return !applied->needs_pull;
}

}  // namespace quorvy::sync::engine
