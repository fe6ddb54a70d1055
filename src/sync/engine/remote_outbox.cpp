/*
 * Reads queued mutations from the outbox in seq order, fills in columns their diffs lack, and
 * settles them afterwards. Mutation::seq ties the steps together: deletion and parking both find a
 * row by the seq that pending_outbox_except read. carry_pull_members edits the batch in memory, so
 * the outbox rows keep their stored fields, and a batch parked later is copied from the table
 * without the added members. Parking opens its own transaction and reuses delete_outbox_rows
 * inside it; the other functions open none here.
 */
#include "sync/engine/remote_outbox.hpp"

#include <sqlite3.h>

#include <set>
#include <utility>

#include "common/json_canonical.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/push_budget.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::remote {
namespace {

using Err = std::unexpected<std::string>;

// Per table: the SELECT of the row and the member each column travels as.
struct Carried {
    std::string_view entity_type;
    std::string_view sql;
    // Matched to the SELECT's columns by position, so a column added to `sql` needs its member at
    // the same index. The two names may differ: parent_id travels as parent_uid.
    std::vector<std::string_view> members;
};

const std::vector<Carried>& carried_tables() {
    // Static, so the pointer carry_pull_members takes into this list stays valid.
    static const std::vector<Carried> tables = {
        {"collections", "SELECT sort_key FROM collections WHERE id = ?1 AND workspace_id = ?2", {"sort_key"}},
        {"environments", "SELECT sort_key FROM environments WHERE id = ?1 AND workspace_id = ?2", {"sort_key"}},
        {"schema_folders", "SELECT sort_key FROM schema_folders WHERE id = ?1 AND workspace_id = ?2", {"sort_key"}},
        {"schema_items", "SELECT sort_key FROM schema_items WHERE id = ?1 AND workspace_id = ?2", {"sort_key"}},
        {"requests",
         "SELECT sort_key, collection_id FROM requests WHERE id = ?1 AND workspace_id = ?2",
         {"sort_key", "collection_id"}},
        {"variable_scopes", "SELECT scope FROM variable_scopes WHERE id = ?1 AND workspace_id = ?2", {"scope"}},
        {"extension_documents",
         "SELECT extension_id, record_type, parent_id, sort_key FROM extension_documents WHERE id = ?1 AND "
         "workspace_id = ?2",
         {"extension_id", "record_type", "parent_uid", "sort_key"}},
    };
    return tables;
}

}  // namespace

std::expected<std::vector<Mutation>, std::string> pending_outbox_except(Connection& conn,
                                                                        std::string_view workspace_id,
                                                                        std::uint32_t limit,
                                                                        std::string_view excluded_ids) {
    // The size is measured on a BLOB cast because length() of a text counts characters, not bytes.
    // Exclusion goes by entity_id alone, whatever the entity_type. A JSON null among the excluded
    // ids would make NOT IN yield null for ids that do not match, and so return no rows.
    auto stmt = Statement::prepare(conn,
                                   "SELECT seq, workspace_id, entity_type, entity_id, op, fields, base_version, "
                                   "created_at, length(CAST(fields AS BLOB)) FROM outbox WHERE workspace_id = ?1 "
                                   "AND entity_id NOT IN (SELECT value FROM json_each(?3)) ORDER BY seq LIMIT ?2");
    if (!stmt) return Err(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, limit, excluded_ids)))
        return Err(b.error());
    std::vector<Mutation> batch;
    push_budget::Budget budget;
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err(row.error());
        if (!*row) break;
        const std::optional<std::int64_t> bytes =
            stmt->column_is_null(8) ? std::nullopt : std::optional(stmt->column_int(8));
        // The first row the budget turns down ends the batch instead of being skipped, so a
        // smaller later row cannot overtake it in the queue.
        if (!budget.take(bytes)) break;
        Mutation m;
        m.seq = stmt->column_int(0);
        m.workspace_id = stmt->column_text(1);
        m.entity_type = stmt->column_text(2);
        m.entity_id = stmt->column_text(3);
        m.op = stmt->column_text(4);
        if (!stmt->column_is_null(5)) {
            auto parsed = common::json::read(stmt->column_text(5), {.refuse_duplicates = false});
            // Fields that do not parse become a JSON null and the row stays in the batch;
            // carry_pull_members then passes over it because it is not an object.
            m.fields = parsed ? std::move(*parsed) : Json(nullptr);
        }
        if (!stmt->column_is_null(6)) m.base_version = stmt->column_int(6);
        m.created_at = stmt->column_int(7);
        batch.push_back(std::move(m));
    }
    return batch;
}

std::expected<void, std::string> carry_pull_members(Connection& conn, std::vector<Mutation>& batch) {
    for (auto& m : batch) {
        if (m.op != "upsert" || !m.fields.is_object()) continue;
        auto set = m.fields.find("set");
        if (set == m.fields.end() || !set->is_object()) continue;
        const Carried* table = nullptr;
        for (const auto& t : carried_tables())
            if (t.entity_type == m.entity_type) table = &t;
        if (!table) continue;
        // The local row is read only when at least one member is missing. A request whose set has
        // sort_key but not collection_id is looked up, and only collection_id is added.
        bool all_there = true;
        for (auto member : table->members) all_there = all_there && set->contains(member);
        if (all_there) continue;
        auto cached = conn.cached(table->sql);
        if (!cached) return Err(cached.error());
        Statement* stmt = *cached;
        if (auto b = stmt->bind_all(m.entity_id, m.workspace_id); !b) return Err(b.error());
        auto row = stmt->step();
        if (!row) return Err(row.error());
        // Without a local row there is nothing to add, and the mutation stays in the batch as
        // queued.
        if (!*row) continue;
        for (std::size_t i = 0; i < table->members.size(); ++i) {
            const std::string member(table->members[i]);
            // A null column is left out rather than sent as an empty text.
            if (set->contains(member) || stmt->column_is_null(static_cast<int>(i))) continue;
            (*set)[member] = stmt->column_text(static_cast<int>(i));
        }
        (void)stmt->reset();
    }
    return {};
}

std::expected<void, std::string> delete_outbox_rows(Connection& conn, const std::vector<std::int64_t>& seqs) {
    return run_for_each(conn, "DELETE FROM outbox WHERE seq = ?1", seqs);
}

std::expected<void, std::string> set_last_acked(Connection& conn, std::string_view workspace_id,
                                                std::string_view target, std::int64_t seq) {
    // The stored mark moves only upwards, while the time is stamped either way. With 40 stored, a
    // late call with 35 leaves 40 and still updates last_push_at.
    auto stmt = Statement::prepare(
        conn,
        "INSERT INTO sync_state (workspace_id, target, last_acked_outbox_seq, last_push_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(workspace_id, target) DO UPDATE SET last_acked_outbox_seq = "
        "MAX(sync_state.last_acked_outbox_seq, excluded.last_acked_outbox_seq), last_push_at = excluded.last_push_at");
    if (!stmt) return Err(stmt.error());
    std::expected<void, std::string> b;
    if (!(b = stmt->bind_all(workspace_id, target, seq, neighbours::now_unix_millis())))
        return Err(b.error());
    return stmt->run();
}

std::expected<std::vector<rejection::RejectedOp>, std::string> park_outbox_batch(Connection& conn,
                                                                                 const std::vector<Mutation>& batch,
                                                                                 std::uint16_t http_status,
                                                                                 std::string_view reason) {
    // Copy and delete share this transaction, and the commit comes only after both have succeeded
    // for the whole batch.
    auto tx = store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    const std::int64_t parked_at = neighbours::now_unix_millis();
    auto stmt = Statement::prepare(conn,
                                   "INSERT INTO outbox_parked (seq, workspace_id, entity_type, entity_id, op, fields, "
                                   "base_version, created_at, parked_at, http_status, reason) SELECT seq, "
                                   "workspace_id, entity_type, entity_id, op, fields, base_version, created_at, ?2, "
                                   "?3, ?4 FROM outbox WHERE seq = ?1");
    if (!stmt) return Err(stmt.error());
    std::vector<std::int64_t> seqs;
    seqs.reserve(batch.size());
    for (const auto& m : batch) {
        std::expected<void, std::string> b;
        // The one statement serves every row, and SQLite refuses new bindings on a statement that
        // has been stepped and not reset.
        if (!(b = stmt->reset()) || !(b = stmt->bind_all(m.seq, parked_at, http_status, reason)))
            return Err(b.error());
        if (auto r = stmt->run(); !r) return Err(r.error());
        // An INSERT ... SELECT that finds no source row succeeds with zero changes, so the count
        // is the only sign that the row has gone. It must be read before another statement changes
        // it.
        if (sqlite3_changes(conn.handle()) != 1)
            return Err("park: outbox row seq " + std::to_string(m.seq) + " vanished before parking");
        seqs.push_back(m.seq);
    }
    if (auto r = delete_outbox_rows(conn, seqs); !r) return Err(r.error());
    std::vector<rejection::RejectedOp> refused;
    // Views into `batch`, which outlives the set. Changes to entities A, B and A again park three
    // rows but give two refused ops, A then B.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    for (const auto& m : batch)
        if (seen.emplace(m.entity_type, m.entity_id).second)
            refused.push_back(rejection::RejectedOp::make(m.entity_id, m.entity_type, reason));
    if (auto r = tx->commit(); !r) return Err(r.error());
    return refused;
}

}  // namespace quorvy::sync::remote
