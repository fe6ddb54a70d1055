/*
 * Runs SQL with a list of typed parameters and returns how many rows it changed. execute prepares
 * a statement for one use, rerun takes one that is already prepared, and both bind through
 * bind_params.
 */
#include "sync/engine/remote_apply_sql.hpp"

#include <sqlite3.h>

namespace quorvy::sync::remote::sql {

namespace {

std::expected<void, std::string> bind_params(Statement& stmt, const std::vector<Param>& params) {
    // SQLite numbers parameters from 1, so the first entry fills ?1 and the list must follow the
    // order in the SQL.
    int i = 1;
    for (const auto& p : params) {
        std::expected<void, std::string> b;
        switch (p.kind) {
            case Param::Kind::Text: b = stmt.bind(i, p.text); break;
            case Param::Kind::Int: b = stmt.bind(i, p.number); break;
            case Param::Kind::Null: b = stmt.bind_null(i); break;
        }
        if (!b) return b;
        ++i;
    }
    return {};
}

}  // namespace

std::expected<std::int64_t, std::string> rerun(Connection& conn, Statement& stmt, const std::vector<Param>& params) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    if (auto r = stmt.reset(); !r) return std::unexpected(r.error());
    if (auto b = bind_params(stmt, params); !b) return std::unexpected(b.error());
    if (auto r = stmt.step(); !r) return std::unexpected(r.error());
    return sqlite3_changes64(conn.handle());
}

std::expected<std::int64_t, std::string> execute(Connection& conn, std::string_view sql,
                                                 const std::vector<Param>& params) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = bind_params(*stmt, params); !b) return std::unexpected(b.error());
    if (auto r = stmt->step(); !r) return std::unexpected(r.error());
    // The count belongs to the connection's latest write, so it is read right after the step; an
    // update that matched no row gives 0.
    return sqlite3_changes64(conn.handle());
}

}  // namespace quorvy::sync::remote::sql
