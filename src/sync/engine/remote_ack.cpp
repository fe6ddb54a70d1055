/*
 * Settles the local side of a pushed op: the entity's row, its queued outbox ops and the pull
 * cursor. Both entry points ask entity_has_pending first, because queued local edits change what
 * may be written and which ops need a new base version. They share one mark, server_seq 0, which
 * apply_remote_change sees as older than any positive order number, so the next pulled copy gets
 * through. Vault data is staged here, not merged into its row. A failed statement returns at once
 * and leaves the earlier writes to the caller's transaction.
 */
#include "sync/engine/remote_ack.hpp"

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/pull.hpp"
#include "sync/engine/remote_apply.hpp"
#include "sync/engine/vault_records.hpp"

namespace quorvy::sync::remote {
namespace {

using Json = common::json::Json;
using Err = std::unexpected<std::string>;

constexpr std::string_view kExtensionTable = "extension_documents";

// " WHERE id = ?n", plus the scope for extension records, whose ids are per scope.
std::string row_key(std::string_view table, int first) {
    // With first = 3, an extension record gives " WHERE id = ?3 AND workspace_id = ?4", while
    // other tables stop at ?3. bind_key must get the same table and first, or the numbers no
    // longer match.
    std::string sql = " WHERE id = ?" + std::to_string(first);
    if (table == kExtensionTable) sql += " AND workspace_id = ?" + std::to_string(first + 1);
    return sql;
}

std::expected<void, std::string> bind_key(Statement& stmt, std::string_view table, int first, std::string_view id,
                                          std::string_view scope_id) {
    if (auto b = stmt.bind(first, id); !b) return b;
    if (table == kExtensionTable) return stmt.bind(first + 1, scope_id);
    return {};
}

// Overlays the merged fields on the row's JSON. A field replaces the local member whole, nested
// objects included, and members the merge does not name stay. False means nothing was written: no
// row, NULL or unreadable data, or fields that are already equal.
std::expected<bool, std::string> merge_into_row(Connection& conn, std::string_view table, std::string_view scope_id,
                                                std::string_view entity_id, const Json& merge) {
    auto read = Statement::prepare(conn, "SELECT data FROM " + std::string(table) + row_key(table, 1));
    if (!read) return Err(read.error());
    if (auto b = bind_key(*read, table, 1, entity_id, scope_id); !b) return Err(b.error());
    auto row = read->step();
    if (!row) return Err(row.error());
    if (!*row || read->column_is_null(0)) return false;
    auto local = common::json::read(read->column_text(0), {.refuse_duplicates = false});
    if (!local || !local->is_object()) return false;
    bool same = true;
    // Stops at the first difference. Leaving out an equal merge keeps updated_at as it was and
    // lets apply_ack report that no data was rewritten.
    for (auto it = merge.begin(); it != merge.end() && same; ++it) {
        auto found = local->find(it.key());
        same = found != local->end() && common::json::deep_equal(*found, it.value());
    }
    if (same) return false;
    for (auto it = merge.begin(); it != merge.end(); ++it) (*local)[it.key()] = it.value();
    auto text = common::json::write_compact(*local);
    if (!text) return Err(text.error());
    auto write = Statement::prepare(conn, "UPDATE " + std::string(table) + " SET data = ?1, updated_at = ?2" +
                                              row_key(table, 3));
    if (!write) return Err(write.error());
    std::expected<void, std::string> b;
    if (!(b = write->bind_all(*text, neighbours::now_unix_millis())) ||
        !(b = bind_key(*write, table, 3, entity_id, scope_id)))
        return Err(b.error());
    if (auto r = write->run(); !r) return Err(r.error());
    return true;
}

}  // namespace

std::expected<bool, std::string> apply_ack(Connection& conn, std::string_view scope_id, std::string_view entity_type,
                                           std::string_view entity_id, std::optional<std::int64_t> base_version,
                                           std::int64_t version, std::optional<std::int64_t> server_seq,
                                           const std::optional<Json>& merged_fields) {
    const std::string_view table = client_table_for(entity_type);
    // This looks at all outbox rows of the entity, so an accepted op still in the outbox would
    // count as a queued one.
    auto pending = entity_has_pending(conn, scope_id, entity_type, entity_id);
    if (!pending) return Err(pending.error());
    const Json* merge = (merged_fields && merged_fields->is_object() && !merged_fields->empty()) ? &*merged_fields
                                                                                                  : nullptr;
    // With base 4, version 5 means nothing came between and the row equals the service's copy;
    // version 7 means other versions lie between that this row may lack. Without a base there is
    // nothing to compare, so only merged fields make the ack not clean.
    const bool clean = !merge && (!base_version || version == *base_version + 1);
    const bool vault = entity_type == vault_records::kEntityType;

    bool changed = false;
    if (vault) {
        if (merge) {
            auto payload = merge->find("payload");
            // Only a non-empty string payload is staged. It goes without an order number, and
            // `changed` stays false because the vault row's data is not touched.
            if (payload != merge->end() && payload->is_string() && !payload->get_ref<const std::string&>().empty()) {
                auto vid = merge->find("vault_id");
                std::optional<std::string> vault_id;
                if (vid != merge->end() && vid->is_string()) vault_id = vid->get<std::string>();
                if (auto r = stage_incoming(conn, entity_id, "ack", false, payload->get_ref<const std::string&>(),
                                            vault_id, version, std::nullopt, neighbours::now_unix_millis());
                    !r)
                    return Err(r.error());
            }
        }
    } else if (merge && !*pending) {
        // Reached only without queued ops: otherwise the row holds newer local edits that the
        // merged fields would overwrite. In that case the mark set below leaves the service's copy
        // to a later pull.
        auto merged = merge_into_row(conn, table, scope_id, entity_id, *merge);
        if (!merged) return Err(merged.error());
        changed = *merged;
    }

    // Only a clean ack goes this way; an ack of the same item that is not clean updates the table
    // below.
    if (clean && vault && entity_id == vault_records::kMetaItemId) {
        if (auto r = neighbours::adopt_meta_bookkeeping(conn, scope_id, version, server_seq); !r) return Err(r.error());
    } else {
        // A not-clean ack leaves the service's copy to the pull; the row is marked stale (order number 0) so
        // that a clean ack of a later op, pushed before that pull ran, cannot adopt an order number that would
        // make the pull skip the copy with the other writes.
        const std::string seq_of_clean = vault ? "COALESCE(?2, server_seq)"
                                               : "CASE WHEN server_seq = 0 THEN 0 ELSE COALESCE(?2, server_seq) END";
        // The numbering differs: a clean update has the order number at ?2 and its key from ?3,
        // the other two have their key from ?2. COALESCE keeps the stored number when the service
        // sent none.
        const std::string sql = clean ? "UPDATE " + std::string(table) + " SET version = ?1, server_seq = " +
                                            seq_of_clean + row_key(table, 3)
                                : vault ? "UPDATE " + std::string(table) + " SET version = ?1" + row_key(table, 2)
                                        : "UPDATE " + std::string(table) + " SET version = ?1, server_seq = 0" +
                                              row_key(table, 2);
        auto cached = conn.cached(sql);
        if (!cached) return Err(cached.error());
        Statement* stmt = *cached;
        std::expected<void, std::string> b = stmt->bind(1, version);
        if (b && clean) b = server_seq ? stmt->bind(2, *server_seq) : stmt->bind_null(2);
        if (b) b = bind_key(*stmt, table, clean ? 3 : 2, entity_id, scope_id);
        if (!b) return Err(b.error());
        if (auto r = stmt->run(); !r) return Err(r.error());
    }

    // Moves the queued ops onto the version just given. If that is 5, the next op has base 5 and
    // an ack with version 6 is clean; with the old base 4 the same ack would not be.
    if (*pending) {
        auto stmt = conn.cached(
            "UPDATE outbox SET base_version = ?1 WHERE workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4");
        if (!stmt) return Err(stmt.error());
        if (auto b = (*stmt)->bind_all(version, scope_id, entity_type, entity_id); !b) return Err(b.error());
        if (auto r = (*stmt)->run(); !r) return Err(r.error());
    }
    return changed;
}

std::expected<void, std::string> mark_stale_and_rewind(Connection& conn, std::string_view scope_id,
                                                       std::string_view entity_type, std::string_view entity_id,
                                                       std::optional<std::int64_t> base_version) {
    // The row holds the refused write either way: it is stale also while later ops are queued, whose ack then
    // keeps the mark (apply_ack), so that the pull brings the service's copy once they are through.
    auto pending = entity_has_pending(conn, scope_id, entity_type, entity_id);
    if (!pending) return Err(pending.error());
    // Vault rows keep their own order through vault sync's staging: a queued op leaves them as they are.
    if (*pending && entity_type == vault_records::kEntityType) return {};
    if (*pending) {
        auto stmt = conn.cached(
            "UPDATE outbox SET base_version = ?1 WHERE workspace_id = ?2 AND entity_type = ?3 AND entity_id = ?4");
        if (!stmt) return Err(stmt.error());
        if (auto b = (*stmt)->bind_all(base_version, scope_id, entity_type, entity_id); !b) return Err(b.error());
        if (auto r = (*stmt)->run(); !r) return Err(r.error());
    }
    const std::string_view table = client_table_for(entity_type);
    // Read before the mark below overwrites it, as the rewind needs the old number.
    auto read = Statement::prepare(conn, "SELECT server_seq FROM " + std::string(table) + row_key(table, 1));
    if (!read) return Err(read.error());
    if (auto b = bind_key(*read, table, 1, entity_id, scope_id); !b) return Err(b.error());
    auto row = read->step();
    if (!row) return Err(row.error());
    if (!*row || read->column_is_null(0)) return {};
    const std::int64_t seq = read->column_int(0);
    // 0 is the mark itself, so a second refusal for the same entity leaves row and cursor alone.
    if (seq <= 0) return {};
    auto mark = Statement::prepare(conn, "UPDATE " + std::string(table) + " SET server_seq = 0" + row_key(table, 1));
    if (!mark) return Err(mark.error());
    if (auto b = bind_key(*mark, table, 1, entity_id, scope_id); !b) return Err(b.error());
    if (auto r = mark->run(); !r) return Err(r.error());
    auto cursor = get_pull_cursor(conn, scope_id, "cloud");
    if (!cursor) return Err(cursor.error());
    // With seq 42 and the cursor at 50, the cursor goes back to 41 so that 42 lies ahead of it
    // again; a cursor at 40 has yet to reach 42 and stays.
    if (*cursor >= seq)
        if (auto r = rewind_pull_cursor(conn, scope_id, seq - 1); !r) return Err(r.error());
    return {};
}

}  // namespace quorvy::sync::remote
