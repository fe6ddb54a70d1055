// What the signed-out database can offer an account, and how to hand it over.
#include "device_migration/device_migration.hpp"
#include "device_migration/sql_value.hpp"

namespace quorvy::device_migration {

// Adds only the conditions the query asks for. With table requests, scope column workspace_id, a
// bind value and deleted column deleted, selecting id gives "SELECT id FROM requests WHERE
// workspace_id = ?1 AND deleted = 0". A scope column without a bind value adds no condition. Names
// go into the text as they are, so they must come from code and not from data.
std::string scope_sql(std::string_view select_list, const ScopeQuery& q) {
    std::string sql = "SELECT " + std::string(select_list) + " FROM " + q.table;
    std::vector<std::string> conditions;
    if (q.scope_column && q.bind) conditions.push_back(*q.scope_column + " = ?1");
    if (q.deleted_column) conditions.push_back(*q.deleted_column + " = 0");
    if (!conditions.empty()) sql += " WHERE " + detail::join(conditions, " AND ");
    return sql;
}

// Builds one query per hand-off table and attaches the ids that the adoption state rules out. The
// exclusions are not part of the SQL: callers have to test q.exclude themselves for each row.
std::expected<std::vector<ScopeQuery>, std::string> wired_scope_queries(Connection& source, Connection& second,
                                                                        std::string_view user_id) {
    auto state = read_adoption_state(source, "", &second, "", user_id);
    if (!state) return std::unexpected(state.error());
    std::vector<ScopeQuery> out;
    for (std::string_view table : handoff_tables()) {
        ScopeQuery q;
        q.table = std::string(table);
        q.exclude = state->exclude_ids(table);
        out.push_back(std::move(q));
    }
    return out;
}

namespace {

// Returns the statement bound but not stepped. A query that sets bind must also set scope_column;
// otherwise the SQL has no ?1 and the bind fails.
std::expected<detail::Stmt, std::string> run_scope(Connection& conn, std::string_view select, const ScopeQuery& q) {
    auto st = detail::Stmt::prepare(conn, scope_sql(select, q));
    if (!st) return st;
    if (q.bind)
        if (auto b = st->bind_text(1, *q.bind); !b) return std::unexpected(b.error());
    return st;
}

// Collects the ids in a set for quick membership tests. An error partway discards what was
// gathered, so a caller never sees a partial set.
std::expected<std::set<std::string>, std::string> scope_ids(Connection& conn, const ScopeQuery& q) {
    auto st = run_scope(conn, q.id_column, q);
    if (!st) return std::unexpected(st.error());
    std::set<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        out.insert(st->column(0).bytes);
    }
}

}  // namespace

// Maps each id to its updated value. A value that is not stored as an integer fails the whole
// read, with table and column named in the error, and is not treated as zero.
std::expected<std::map<std::string, std::int64_t>, std::string> scope_rows(Connection& conn, const ScopeQuery& q) {
    auto st = run_scope(conn, q.id_column + ", " + q.updated_column, q);
    if (!st) return std::unexpected(st.error());
    std::map<std::string, std::int64_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        const detail::Value updated = st->column(1);
        if (updated.kind != detail::Value::Kind::Integer)
            return std::unexpected(q.table + "." + q.updated_column + " is not an integer: " + updated.describe());
        out[st->column(0).bytes] = updated.integer;
    }
}

// Loads the account's ids of a table into a set, then streams the local rows against it and stops
// at the first that qualifies. It therefore costs less than count_movable_rows when only a yes or
// no is needed.
std::expected<bool, std::string> any_movable_rows(Connection& local, Connection& account, std::string_view user_id) {
    auto queries = wired_scope_queries(local, account, user_id);
    if (!queries) return std::unexpected(queries.error());
    for (const auto& q : *queries) {
        auto dest = scope_ids(account, q);
        if (!dest) return std::unexpected(dest.error());
        auto st = run_scope(local, q.id_column, q);
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            const std::string id = st->column(0).bytes;
            // A row is on offer only if it is neither claimed already nor present in the account
            // under the same id.
            if (q.exclude.contains(id) || dest->contains(id)) continue;
            return true;
        }
    }
    return false;
}

// Applies the same test as any_movable_rows but reads both sides completely. Because it goes
// through scope_rows, it also fails on a non-integer updated value, which any_movable_rows never
// looks at.
std::expected<std::uint64_t, std::string> count_movable_rows(Connection& local, Connection& account,
                                                             std::string_view user_id) {
    auto queries = wired_scope_queries(local, account, user_id);
    if (!queries) return std::unexpected(queries.error());
    std::uint64_t count = 0;
    for (const auto& q : *queries) {
        auto mine = scope_rows(local, q);
        if (!mine) return std::unexpected(mine.error());
        auto theirs = scope_rows(account, q);
        if (!theirs) return std::unexpected(theirs.error());
        // With local ids a, b and c, a excluded and b already in the account, only c is counted.
        for (const auto& [id, _] : *mine)
            if (!q.exclude.contains(id) && !theirs->contains(id)) ++count;
    }
    return count;
}

// Stops at the first table with a row. A table that cannot be read gives an error and not "empty",
// so a failed query cannot be taken as leave to replace the file. A new table that holds user work
// has to be added to the list and to its size.
std::expected<bool, std::string> dest_is_empty(Connection& account, std::string_view) {
    // Replacing the account file deletes whatever it holds, so every table a
    // user's work lands in counts, in any scope.
    static constexpr std::array<std::string_view, 12> tables = {
        "workspaces",     "collections",  "requests",            "environments", "variable_scopes", "schema_folders",
        "schema_items",   "extension_documents", "vault_meta",   "vault_items",  "outbox",          "device_prefs"};
    for (std::string_view table : tables) {
        // There is no filter on scope or deletion, so even a tombstone makes the account count as
        // not empty.
        auto n = account.query_int("SELECT COUNT(*) FROM " + std::string(table));
        if (!n) return std::unexpected(n.error());
        if (*n > 0) return false;
    }
    return true;
}

// An entry in adopted whose list is empty does not count; at least one actual claim is needed.
std::expected<bool, std::string> has_prior_adoption(Connection& local, Connection& account, std::string_view user_id) {
    auto state = read_adoption_state(local, "", &account, "", user_id);
    if (!state) return std::unexpected(state.error());
    if (!state->js_claims.empty()) return true;
    for (const auto& [_, ids] : state->adopted)
        if (!ids.empty()) return true;
    return false;
}

// The order of the tests matters. A missing owner is an error whatever the other flags say, and
// with nothing to move the state of the destination is irrelevant. First needs both an empty
// destination and no prior adoption: an empty account with an earlier claim still gets Merge.
std::expected<HandoffAction, std::string> handoff_target_action(const std::optional<std::string>& owner,
                                                                bool dest_empty, bool any_movable,
                                                                bool prior_adoption) {
    if (!owner) return std::unexpected(std::string(kAcceptSignedOut));
    if (!any_movable) return HandoffAction{HandoffAction::Kind::Nothing, {}};
    if (!dest_empty || prior_adoption) return HandoffAction{HandoffAction::Kind::Merge, *owner};
    return HandoffAction{HandoffAction::Kind::First, *owner};
}

// Looks for documents still stamped with the signed-out personal scope; one such row is enough for
// true.
std::expected<bool, std::string> has_unrestamped_personal_local_docs(Connection& conn) {
    auto n = conn.query_int("SELECT EXISTS(SELECT 1 FROM extension_documents WHERE workspace_id = 'personal:local')");
    if (!n) return std::unexpected(n.error());
    return *n != 0;
}

}  // namespace quorvy::device_migration
