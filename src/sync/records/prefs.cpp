/*
 * Reads and writes single device_prefs rows, keyed by workspace and key, with an empty optional
 * standing for a row that does not exist.
 */
#include "sync/records/store.hpp"

namespace quorvy::sync::store {

std::expected<std::optional<std::string>, std::string> get_device_pref(Connection& conn,
                                                                        std::string_view workspace_id,
                                                                        std::string_view key) {
    auto stmt = Statement::prepare(conn, "SELECT value FROM device_prefs WHERE workspace_id = ?1 AND key = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, key))) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // No row is a normal answer, while a row holding NULL is an error, so nullopt means only that
    // the preference is not set.
    if (!*row) return std::nullopt;
    if (stmt->column_is_null(0)) return std::unexpected(std::string("Invalid column type Null at index: 0, name: value"));
    return stmt->column_text(0);
}

std::expected<void, std::string> set_device_pref(Connection& conn, std::string_view workspace_id,
                                                 std::string_view key, const std::optional<std::string>& value) {
    // Both statements number the workspace as ?1 and the key as ?2, so one bind call serves
    // either; ?3 exists only in the upsert and is bound only when there is a value. Deleting a key
    // that has no row succeeds too.
    auto stmt = Statement::prepare(conn, value ? "INSERT INTO device_prefs (workspace_id, key, value) VALUES (?1, ?2, ?3)\n"
                                                 "             ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value"
                                               : "DELETE FROM device_prefs WHERE workspace_id = ?1 AND key = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, key))) return std::unexpected(b.error());
    if (value)
        if (!(b = stmt->bind(3, *value))) return std::unexpected(b.error());
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    return {};
}

}  // namespace quorvy::sync::store
