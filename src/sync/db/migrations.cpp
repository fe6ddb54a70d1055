/*
 * Brings an account database up to the newest schema when it is opened. The table
 * schema_migrations holds a row for each applied version, and scripts found there are skipped.
 * Each remaining script runs in list order in its own transaction, together with the row that
 * records it, so both land or neither does. The first failure ends the run with a message that
 * tells which step failed.
 */
#include <chrono>

#include "sync/db/migration_scripts.hpp"
#include "sync/db/schema.hpp"

namespace quorvy::sync::schema {

namespace {

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

std::expected<bool, std::string> is_applied(Connection& conn, int version) {
    auto check = Statement::prepare(conn, "SELECT EXISTS(SELECT 1 FROM schema_migrations WHERE version = ?1)");
    if (!check) return std::unexpected(check.error());
    if (auto b = check->bind(1, std::int64_t{version}); !b) return std::unexpected(b.error());
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    // EXISTS yields a row holding 0 or 1, so the value decides, not the presence of a row.
    return *row && check->column_int(0) == 1;
}

}  // namespace

std::expected<void, std::string> apply_migrations(Connection& conn) {
    if (auto r = conn.exec("CREATE TABLE IF NOT EXISTS schema_migrations (\n"
                           "    version     INTEGER PRIMARY KEY,\n"
                           "    applied_at  INTEGER NOT NULL\n"
                           ");");
        !r)
        return std::unexpected("schema_migrations bootstrap failed: " + r.error());

    // If version 5 fails, versions 1 to 4 stay committed and the next open starts again at 5.
    for (const auto& script : migration_scripts()) {
        const std::string v = std::to_string(script.version);
        auto applied = is_applied(conn, script.version);
        if (!applied) return std::unexpected("migration check failed: " + applied.error());
        if (*applied) continue;

        if (auto r = conn.exec("BEGIN DEFERRED"); !r) return std::unexpected("migration " + v + " txn failed: " + r.error());
        const auto rollback = [&](std::string message) {
            (void)conn.exec("ROLLBACK");
            return std::unexpected(std::move(message));
        };
        // The script runs inside the transaction begun above, so a BEGIN or COMMIT in its own text
        // would break the pairing with the record.
        if (auto r = conn.exec(script.sql); !r) return rollback("migration " + v + " failed: " + r.error());

        auto record = Statement::prepare(conn, "INSERT INTO schema_migrations (version, applied_at) VALUES (?1, ?2)");
        if (!record) return rollback("migration " + v + " record failed: " + record.error());
        std::expected<void, std::string> recorded = record->bind_all(std::int64_t{script.version}, now_ms());
        if (recorded) {
            if (auto stepped = record->step(); !stepped) recorded = std::unexpected(stepped.error());
        }
        // Overwriting the expected destroys the Statement it holds, so the insert is no longer
        // open on the rollback path either.
        record = std::unexpected(std::string());  // finalise before COMMIT
        if (!recorded) return rollback("migration " + v + " record failed: " + recorded.error());

        if (auto r = conn.exec("COMMIT"); !r) {
            (void)conn.exec("ROLLBACK");
            return std::unexpected("migration " + v + " commit failed: " + r.error());
        }
    }
    return {};
}

}  // namespace quorvy::sync::schema
