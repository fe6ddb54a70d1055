/*
 * Carries import statements to a pooled SQLite connection and also chooses the target for
 * whichever engine an import names. The session holds the lease for its lifetime and runs text
 * either directly or with bound values, keeping one prepared statement between bound runs.
 * Failures come back as text read from the connection itself. One-off statements sent through the
 * target are screened before they reach the shared pooled implementation.
 */
#include <sqlite3.h>

#include "db_csv_import/target.hpp"
#include "db_sqlite/db_sqlite.hpp"

namespace quorvy::db_csv_import::target {
namespace {

std::string error_text(sqlite3* db) {
    return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
           sqlite3_errmsg(db);
}

class SqliteSession final : public Session {
public:
    // A local file: its statements need no deadline.
    SqliteSession(db_sqlite::SqlitePool::Lease lease, const Limits&) : lease_(std::move(lease)) {}
    // The body runs before the members are destroyed, so the statement is finalised ahead of the
    // lease's destructor; a null statement is a no-op.
    ~SqliteSession() override { sqlite3_finalize(stmt_); }
    std::expected<void, std::string> exec(std::string_view sql) override {
        sqlite3* db = lease_.get();
        if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(error_text(db));
        return {};
    }
    // The last statement stays prepared: full batches repeat the same text.
    std::expected<void, std::string> exec_bound(const std::string& sql, const Values& values) override {
        sqlite3* db = lease_.get();
        if (!stmt_ || sql != prepared_sql_) {
            sqlite3_finalize(stmt_);
            stmt_ = nullptr;
            // Cleared together with the pointer, so after a failed prepare the next call prepares
            // again instead of matching a stale text.
            prepared_sql_.clear();
            if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
                return std::unexpected(error_text(db));
            prepared_sql_ = sql;
        }
        // A failed bind returns early and leaves earlier values bound, so each run starts from a
        // reset, empty statement.
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // SQLite numbers parameters from 1: values[0] goes to parameter 1.
            const int at = static_cast<int>(i + 1);
            // SQLITE_STATIC makes no copy, so the caller's strings must stay unchanged until the
            // bindings are cleared. An absent value becomes NULL, while an empty string stays
            // empty text.
            const int rc = *values[i] ? sqlite3_bind_text64(stmt_, at, (*values[i])->data(), (*values[i])->size(),
                                                            SQLITE_STATIC, SQLITE_UTF8)
                                      : sqlite3_bind_null(stmt_, at);
            if (rc != SQLITE_OK) return std::unexpected(error_text(db));
        }
        int rc;
        // Rows are stepped over and dropped; only SQLITE_DONE counts as success.
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
        }
        const bool ok = rc == SQLITE_DONE;
        // The message describes the connection's latest call, so it is copied before the calls
        // below.
        std::string error = ok ? std::string() : error_text(db);
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);  // the bound texts belong to the caller
        if (!ok) return std::unexpected(std::move(error));
        return {};
    }
    void discard() override { lease_.discard(); }

private:
    db_sqlite::SqlitePool::Lease lease_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string prepared_sql_;
};

class SqliteTarget final : public PooledTarget<db_sqlite::PoolHandle, SqliteSession> {
public:
    using PooledTarget::PooledTarget;
    // The same screen as every statement of an extension's SQLite connection.
    std::expected<void, std::string> run_once(std::string_view sql) override {
        // A refused text returns here and never reaches the base class.
        if (auto allowed = db_sqlite::reject_confinement_escapes(sql); !allowed) return allowed;
        return PooledTarget::run_once(sql);
    }
};

}  // namespace

std::unique_ptr<Target> sqlite_target(std::string_view extension_id, std::string_view conn_id, const Limits& limits) {
    return target_over<SqliteTarget>(db_sqlite::pool_for(extension_id, conn_id), limits);
}

std::unique_ptr<Target> find(insert_sql::Engine engine, std::string_view extension_id, std::string_view conn_id,
                             const Limits& limits) {
    switch (engine) {
        case insert_sql::Engine::mysql: return mysql_target(extension_id, conn_id, limits);
        case insert_sql::Engine::postgres: return postgres_target(extension_id, conn_id, limits);
        case insert_sql::Engine::sqlite: return sqlite_target(extension_id, conn_id, limits);
    }
    // Reached only by a value outside the three enumerators; the caller then gets a null target.
    return nullptr;
}

}  // namespace quorvy::db_csv_import::target
