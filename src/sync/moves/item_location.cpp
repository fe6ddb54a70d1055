/*
 * Gathers an item with one recursive query and supplies the checks and scope names that moves
 * build on. collect_item_rows is the base: its root-first order is what require_top_level depends
 * on, and pending_ops_in_scope counts queued ops over its result. Failures come back as short
 * codes or as the database's own message, and nothing here writes to the database.
 */
#include "sync/moves/item_location.hpp"

#include "common/json_canonical.hpp"

namespace quorvy::sync::item_location {
namespace {

// Tree by parent_id, plus rows attached by "$.scope_id" and "::body"
// companions of tree rows; json_extract runs only on valid JSON.
constexpr std::string_view kCollectHead = R"sql(
WITH RECURSIVE tree(id) AS (
    SELECT id FROM extension_documents WHERE id = ?1 AND workspace_id = ?2 AND extension_id = ?3
    UNION
    SELECT e.id FROM extension_documents e JOIN tree t ON e.parent_id = t.id
    WHERE e.workspace_id = ?2 AND e.extension_id = ?3
)
SELECT id, record_type, parent_id, sort_key, data, version, updated_at, deleted
FROM extension_documents
WHERE workspace_id = ?2 AND extension_id = ?3)sql";

// Attached rows and companions are matched against the tree only, so their own children are not
// followed. The 6 is the length of "::body": "n1::body" is looked up as "n1". For invalid JSON the
// CASE gives NULL, which matches nothing. The ordering puts the root first whatever its id.
constexpr std::string_view kCollectTail = R"sql(
  AND (id IN (SELECT id FROM tree)
       OR (CASE WHEN json_valid(data) THEN json_extract(data, '$.scope_id') END) IN (SELECT id FROM tree)
       OR (id LIKE '%::body' AND substr(id, 1, length(id) - 6) IN (SELECT id FROM tree)))
ORDER BY CASE WHEN id = ?1 THEN 0 ELSE 1 END, id)sql";

}  // namespace

// Reads by position, so the column order must stay in step with the select list in kCollectHead.
// Data that does not parse becomes null instead of an error, so one unreadable row does not stop
// the collection.
ItemRow read_item_row(const Statement& stmt) {
    ItemRow row;
    row.id = stmt.column_text(0);
    row.record_type = stmt.column_text(1);
    // A NULL parent stays absent, which is what require_top_level tests; an empty text would count
    // as a parent.
    if (!stmt.column_is_null(2)) row.parent_id = stmt.column_text(2);
    row.sort_key = stmt.column_text(3);
    auto data = common::json::read(stmt.column_text(4));
    row.data = data ? std::move(*data) : Json(nullptr);
    row.version = stmt.column_int(5);
    row.updated_at = stmt.column_int(6);
    row.deleted = stmt.column_int(7) != 0;
    return row;
}

std::string cloud_scope(std::string_view user_id) { return "personal:" + std::string(user_id); }
std::string device_scope(std::string_view user_id) { return "device:" + std::string(user_id); }
std::string team_scope(std::string_view team_id) { return "team:" + std::string(team_id); }

std::expected<std::vector<ItemRow>, std::string> collect_item_rows(Connection& conn, std::string_view scope_id,
                                                                   std::string_view extension_id,
                                                                   std::string_view root_id,
                                                                   bool include_tombstones) {
    std::string sql(kCollectHead);
    // The filter applies to the outer select and not to the tree, so a live record below a deleted
    // parent is still found. When the root itself is deleted, its live children come back without
    // it, and require_top_level answers "not_found".
    if (!include_tombstones) sql += " AND deleted = 0";
    sql += kCollectTail;
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(root_id, scope_id, extension_id)))
        return std::unexpected(b.error());
    std::vector<ItemRow> rows;
    while (true) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        rows.push_back(read_item_row(*stmt));
    }
    return rows;
}

// Looking at the first row is enough only for lists ordered as collect_item_rows orders them.
std::expected<void, std::string> require_top_level(const std::vector<ItemRow>& rows, std::string_view root_id) {
    if (rows.empty() || rows.front().id != root_id) return std::unexpected(std::string(kNotFound));
    if (rows.front().parent_id) return std::unexpected(std::string(kNotTopLevel));
    return {};
}

records::RecordInput record_input(const ItemRow& row) {
    return records::RecordInput{row.id, row.record_type, row.parent_id, row.sort_key, row.data};
}

std::expected<engine::AuthCfg, std::string> signed_in_as(engine::EngineState& engine, std::string_view user_id) {
    auto cfg = engine.auth();
    if (!cfg) return std::unexpected(std::string(kSignedOut));
    // Settings that carry no user id count as the wrong account, not as signed out.
    if (!cfg->user_id || *cfg->user_id != user_id) return std::unexpected(std::string(kWrongAccount));
    return std::move(*cfg);
}

std::expected<std::int64_t, std::string> pending_ops_in_scope(Connection& conn, std::string_view scope_id,
                                                              std::string_view extension_id,
                                                              std::string_view root_id) {
    // Ops queued for the item's tombstones are not counted, because only live rows are walked. An
    // unknown root gives 0, not an error.
    auto rows = collect_item_rows(conn, scope_id, extension_id, root_id, false);
    if (!rows) return std::unexpected(rows.error());
    auto stmt = Statement::prepare(
        conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3");
    if (!stmt) return std::unexpected(stmt.error());
    std::int64_t total = 0;
    for (const auto& row : *rows) {
        std::expected<void, std::string> b;
        if (!(b = stmt->reset()) || !(b = stmt->bind_all(scope_id, kEntityType, row.id)))
            return std::unexpected(b.error());
        auto r = stmt->step();
        if (!r) return std::unexpected(r.error());
        if (*r) total += stmt->column_int(0);
    }
    return total;
}

}  // namespace quorvy::sync::item_location
