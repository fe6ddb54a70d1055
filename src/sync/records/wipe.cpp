/*
 * Deletes one workspace's rows table by table in a single transaction. A failing statement returns
 * before the commit, so the deletes made before it are rolled back.
 */
#include "sync/records/store.hpp"

namespace quorvy::sync::store {
namespace {

// Runs one statement whose only parameter, ?1, is the workspace id. The SQL is joined from table
// names, so these must come from the code itself. Matching no row is a success.
std::expected<void, std::string> run(Connection& conn, const std::string& sql, std::string_view workspace_id) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace

std::expected<void, std::string> wipe_workspace_rows(Connection& conn, std::string_view workspace_id, bool full) {
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    for (std::string_view table :
         {"collections", "requests", "environments", "variable_scopes", "schema_folders", "schema_items"})
        if (auto r = run(conn, "DELETE FROM " + std::string(table) + " WHERE workspace_id = ?1", workspace_id); !r)
            return r;
    if (auto r = run(conn, "DELETE FROM workspaces WHERE id = ?1", workspace_id); !r) return r;
    // Both forms drop the queued ops, so changes still waiting in the outbox are lost with the
    // rows they describe.
    if (auto r = run(conn, "DELETE FROM outbox WHERE workspace_id = ?1", workspace_id); !r) return r;
    if (!full) {
        // The documents stay, but without the sequence number they had from the server.
        if (auto r = run(conn, "UPDATE extension_documents SET server_seq = NULL WHERE workspace_id = ?1", workspace_id); !r)
            return r;
    } else {
        if (auto r = run(conn, "DELETE FROM extension_documents WHERE workspace_id = ?1", workspace_id); !r) return r;
        // The sync engine's scope take-over stash.
        if (auto r = run(conn, "DELETE FROM scope_takeover_stash WHERE workspace_id = ?1", workspace_id); !r) return r;
        for (std::string_view table : {"sync_state", "device_prefs", "workspace_migrations"})
            if (auto r = run(conn, "DELETE FROM " + std::string(table) + " WHERE workspace_id = ?1", workspace_id); !r)
                return r;
    }
    return tx->commit();
}

}  // namespace quorvy::sync::store
