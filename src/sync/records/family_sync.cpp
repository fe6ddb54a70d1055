/*
 * Makes the live rows of one workspace in one table match a given list. It loads the current rows,
 * works out a sort key for each list position, writes the items that are new or changed, and
 * tombstones the rows the list lacks. Each write can also append an outbox entry holding the field
 * changes, and the clock is read once so all rows share a timestamp. No transaction is opened
 * here, so a caller that needs all or nothing must hold one around the call.
 */
#include <sqlite3.h>

#include <unordered_map>
#include <unordered_set>

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "common/uuid.hpp"
#include "sync/records/fractional.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::store {
namespace {

// The row as last known in this call: loaded at the start, then brought up to date after each
// update so that later comparisons and versions stay right.
struct ExistingRow {
    Json data;
    std::string sort_key;
    std::optional<std::string> parent;
    std::int64_t version = 0;
};

// Stored text that cannot be parsed becomes null and does not stop the sync. Such a row then
// differs from any item with real data and is rewritten from the list.
Json parse_or_null(const std::string& text) {
    auto v = common::json::read(text, {.refuse_duplicates = false});
    return v ? std::move(*v) : Json(nullptr);
}

std::string table_text(Family f) { return std::string(f.table); }

}  // namespace

// items is changed in place: an item whose id is held by another workspace leaves with a fresh id,
// and remapped, when given, receives the pair. An empty list is valid and tombstones every live
// row of the workspace.
std::expected<void, std::string> sync_family(Connection& conn, Family family, std::string_view workspace_id,
                                             std::vector<FamilyItem>& items,
                                             std::optional<std::string_view> parent_column, bool record_outbox,
                                             WriteReport* report, IdRemap* remapped) {
    const std::string table = table_text(family);
    // 1. Live rows of the workspace.
    std::unordered_map<std::string, ExistingRow> existing;
    {
        // Table and column names cannot be bound as parameters, so they are joined into the SQL
        // text and must come from fixed names in code. The workspace id is bound.
        std::string sql = "SELECT id, data, sort_key, version";
        if (parent_column) sql += ", " + std::string(*parent_column);
        sql += " FROM " + table + " WHERE workspace_id = ?1 AND deleted = 0";
        auto stmt = Statement::prepare(conn, sql);
        if (!stmt) return std::unexpected(stmt.error());
        if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            ExistingRow e{parse_or_null(stmt->column_text(1)), stmt->column_text(2), std::nullopt, stmt->column_int(3)};
            if (parent_column && !stmt->column_is_null(4)) e.parent = stmt->column_text(4);
            existing.emplace(stmt->column_text(0), std::move(e));
        }
    }

    // 2. One clock reading for the whole call.
    const std::int64_t now = now_ms();

    // 3. Sort keys.
    std::vector<std::string> keys(items.size());
    bool any_known = false;
    for (const auto& item : items)
        if (existing.contains(item.id)) {
            any_known = true;
            break;
        }
    // With no known id there is no stored order to preserve, so evenly spaced keys are used.
    // Otherwise as many stored keys as possible are kept, which limits how many rows a reorder
    // rewrites.
    if (!any_known) {
        keys = fractional::spread_keys(items.size());
    } else {
        std::vector<fractional::KeyedItem> keyed;
        keyed.reserve(items.size());
        for (const auto& item : items) {
            auto it = existing.find(item.id);
            keyed.push_back({item.id, it == existing.end() ? std::nullopt : std::optional(it->second.sort_key)});
        }
        // The empty string is only a placeholder: an item without a stored key is never kept in
        // place by reassign_positions, so the next loop always gives it a real key.
        for (std::size_t i = 0; i < items.size(); ++i) keys[i] = keyed[i].key.value_or("");
        for (auto& [pos, key] : fractional::reassign_positions(keyed)) keys[pos] = std::move(key);
    }

    // Statements prepared once per call.
    std::string insert_sql = "INSERT INTO " + table + " (id, workspace_id, ";
    if (parent_column) insert_sql += std::string(*parent_column) + ", ";
    insert_sql += "data, sort_key, updated_at, version, deleted, server_seq) VALUES (?1, ?2, ";
    // The parent is parameter 6 although its column stands third. That leaves numbers 1 to 5 the
    // same with and without a parent column, so one bind_all call serves both forms.
    insert_sql += parent_column ? "?6, " : "";
    insert_sql +=
        "?3, ?4, ?5, 1, 0, NULL) ON CONFLICT(id) DO UPDATE SET data = excluded.data, sort_key = excluded.sort_key, ";
    if (parent_column) insert_sql += std::string(*parent_column) + " = excluded." + std::string(*parent_column) + ", ";
    // A conflict inside the same workspace revives a tombstoned row, or rewrites one inserted
    // earlier in this list, and raises its version. The WHERE clause stops the upsert from
    // overwriting a row of another workspace; in that case nothing changes and no error is raised.
    insert_sql += "updated_at = excluded.updated_at, deleted = 0, version = " + table +
                  ".version + 1 WHERE " + table + ".workspace_id = excluded.workspace_id";
    auto insert = Statement::prepare(conn, insert_sql);
    if (!insert) return std::unexpected(table + " insert failed: " + insert.error());

    std::string update_sql = "UPDATE " + table + " SET data = ?1, sort_key = ?2, updated_at = ?3, ";
    if (parent_column) update_sql += std::string(*parent_column) + " = ?5, ";
    update_sql += "version = version + 1, deleted = 0 WHERE id = ?4";
    auto update = Statement::prepare(conn, update_sql);
    if (!update) return std::unexpected(table + " update failed: " + update.error());

    // 4. Inserts and updates in list order.
    std::unordered_set<std::string> seen;
    seen.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        FamilyItem& item = items[i];
        seen.insert(item.id);
        auto it = existing.find(item.id);
        if (it == existing.end()) {
            // Up to four inserts are tried, the first with the item's own id and then three with
            // fresh ones. The data is serialised anew each time because a fresh id is also written
            // into it.
            for (int attempt = 0;; ++attempt) {
                auto data = common::json::write_compact(item.data);
                if (!data) return std::unexpected(table + " insert failed: " + data.error());
                auto fail = [&](const std::string& e) { return std::unexpected(table + " insert failed: " + e); };
                std::expected<void, std::string> b;
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so reset comes first on every use.
                if (!(b = insert->reset()) || !(b = insert->bind_all(item.id, workspace_id, *data, keys[i], now)))
                    return fail(b.error());
                if (parent_column)
                    if (!(b = item.parent ? insert->bind(6, *item.parent) : insert->bind(6, std::string_view("")))) 
                        return fail(b.error());
                if (auto r = insert->step(); !r) return fail(r.error());
                // Must be read before any other write on this connection, as append_outbox would
                // replace the count. Zero means the WHERE clause rejected the conflict.
                if (sqlite3_changes(conn.handle()) > 0) break;
                // The id belongs to a row of another workspace: store the item under a fresh id.
                if (attempt > 2) return fail("id " + item.id + " is taken");
                auto fresh = common::uuid_v7();
                if (!fresh) return fail(fresh.error());
                if (remapped) (*remapped)[item.id] = *fresh;
                // The id inside the document has to follow the row id, or the stored data would
                // name a different item.
                if (item.data.is_object()) item.data["id"] = *fresh;
                item.id = *fresh;
                seen.insert(item.id);
            }
            // The entry is written after the id is settled, so it carries the final one. There is
            // no base version, even for a revived row, because only live rows were loaded.
            if (record_outbox) {
                if (auto r = append_outbox(conn, workspace_id, family.entity_type, item.id, "upsert",
                                           field_diff(nullptr, item.data), std::nullopt, report);
                    !r)
                    return r;
            }
            continue;
        }
        ExistingRow& row = it->second;
        const bool same_data = common::json::deep_equal(row.data, item.data);
        const bool same_parent = !parent_column || row.parent == item.parent;
        // An unchanged item costs no write, no version step and no outbox entry, so repeating a
        // sync with the same list does not flood the outbox.
        if (same_data && same_parent && row.sort_key == keys[i]) continue;
        auto data = common::json::write_compact(item.data);
        if (!data) return std::unexpected(table + " update failed: " + data.error());
        auto fail = [&](const std::string& e) { return std::unexpected(table + " update failed: " + e); };
        std::expected<void, std::string> b;
        if (!(b = update->reset()) || !(b = update->bind_all(*data, keys[i], now, item.id)))
            return fail(b.error());
        if (parent_column)
            if (!(b = item.parent ? update->bind(5, *item.parent) : update->bind(5, std::string_view(""))))
                return fail(b.error());
        if (auto r = update->step(); !r) return fail(r.error());
        // A new sort key alone is a change too: the push carries the key itself.
        if (record_outbox && (!same_data || !same_parent || row.sort_key != keys[i])) {
            // Runs before row is overwritten below, since both the diff and the base version need
            // the earlier state. A row at version 4 is written as 5 while its entry carries 4.
            if (auto r = append_outbox(conn, workspace_id, family.entity_type, item.id, "upsert",
                                       field_diff(&row.data, item.data), row.version, report);
                !r)
                return r;
        }
        // A second occurrence of the id in the list compares against what was just written.
        row.data = item.data;
        row.sort_key = keys[i];
        row.parent = item.parent;
        // Mirrors the version + 1 done in SQL, so a repeated id or a later step sees the number
        // now in the table.
        row.version += 1;
    }

    // 5. Tombstones for the live rows the list no longer holds.
    auto tomb = Statement::prepare(conn, "UPDATE " + table + " SET deleted = 1, updated_at = ?1, version = version + 1 WHERE id = ?2");
    if (!tomb) return std::unexpected(table + " tombstone failed: " + tomb.error());
    // Walks a hash map, so the order of the delete entries is unspecified, but they all follow the
    // upserts. Ids that were replaced by a fresh one are in seen as well and do not affect this
    // pass.
    for (const auto& [id, row] : existing) {
        if (seen.contains(id)) continue;
        auto fail = [&](const std::string& e) { return std::unexpected(table + " tombstone failed: " + e); };
        std::expected<void, std::string> b;
        if (!(b = tomb->reset()) || !(b = tomb->bind_all(now, id))) return fail(b.error());
        if (auto r = tomb->step(); !r) return fail(r.error());
        if (record_outbox) {
            if (auto r = append_outbox(conn, workspace_id, family.entity_type, id, "delete", Json(nullptr),
                                       row.version, report);
                !r)
                return r;
        }
    }
    return {};
}

// Counts live rows only, so tombstones are left out. The table name is joined into the SQL and
// must be a fixed name from code.
std::expected<std::int64_t, std::string> family_count(Connection& conn, std::string_view table,
                                                      std::string_view workspace_id) {
    auto stmt =
        Statement::prepare(conn, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE workspace_id = ?1 AND deleted = 0");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, workspace_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_int(0) : 0;
}

}  // namespace quorvy::sync::store
