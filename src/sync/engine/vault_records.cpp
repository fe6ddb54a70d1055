#include "sync/engine/vault_records.hpp"

#include <sqlite3.h>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/records/store.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::sync::vault_records {
namespace {

using Err = std::unexpected<std::string>;

std::expected<Statement, std::string> prepare_bound(Connection& conn, std::string_view sql,
                                                    std::initializer_list<std::string_view> texts) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return stmt;
    int i = 1;
    for (auto t : texts)
        if (auto b = stmt->bind(i++, t); !b) return Err(b.error());
    return stmt;
}

std::expected<void, std::string> run_sql(Connection& conn, std::string_view sql,
                                         std::initializer_list<std::string_view> texts) {
    auto stmt = prepare_bound(conn, sql, texts);
    if (!stmt) return Err(stmt.error());
    return stmt->run();
}

std::expected<std::int64_t, std::string> int_of(Connection& conn, std::string_view sql,
                                                std::initializer_list<std::string_view> texts) {
    auto stmt = prepare_bound(conn, sql, texts);
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    return *row ? stmt->column_int(0) : 0;
}

std::expected<void, std::string> store_oversize(Connection& conn, const Json& record) {
    auto text = common::json::write_compact(record);
    if (!text) return Err(text.error());
    return device_set(conn, kOversizeKey, *text);
}

// Removes a member by moving the last member into its place.
Json swap_remove(const Json& object, std::string_view key) {
    Json out = Json::object();
    const std::size_t n = object.size();
    std::size_t pos = 0;
    bool found = false;
    for (auto it = object.begin(); it != object.end(); ++it, ++pos)
        if (it.key() == key) {
            found = true;
            break;
        }
    if (!found) return object;
    std::size_t i = 0;
    auto last = std::prev(object.end());
    for (auto it = object.begin(); it != object.end(); ++it, ++i) {
        if (i == n - 1) break;
        if (i == pos)
            out[last.key()] = last.value();
        else
            out[it.key()] = it.value();
    }
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> device_get(Connection& conn, std::string_view key) {
    auto stmt = prepare_bound(conn, "SELECT value FROM vault_device WHERE key = ?1", {key});
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row || stmt->column_is_null(0)) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_text(0));
}

std::expected<void, std::string> device_set(Connection& conn, std::string_view key, std::string_view value) {
    return run_sql(conn,
                   "INSERT INTO vault_device (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   {key, value});
}

std::expected<Json, std::string> oversize_map(Connection& conn) {
    auto value = device_get(conn, kOversizeKey);
    if (!value) return Err(value.error());
    if (!*value) return Json::object();
    auto parsed = common::json::read(**value, {.refuse_duplicates = false});
    if (!parsed || !parsed->is_object()) return Json::object();
    return std::move(*parsed);
}

std::expected<std::uint64_t, std::string> current_key_epoch(Connection& conn, std::string_view scope_id) {
    auto stmt = prepare_bound(conn, "SELECT kdf FROM vault_meta WHERE workspace_id = ?1", {scope_id});
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row || stmt->column_is_null(0)) return 1;
    auto parsed = common::json::read(stmt->column_text(0), {.refuse_duplicates = false});
    if (!parsed) return 1;
    auto block = vault_core::keyblock::VaultKdf::parse(*parsed);
    if (!block || !*block) return 1;
    return (*block)->effective_epoch();
}

std::expected<void, std::string> enqueue(Connection& conn, std::string_view scope_id, std::string_view item_id,
                                         std::string_view op, std::string_view vault_id, std::string_view payload,
                                         std::optional<std::int64_t> base_version) {
    if (payload.size() > kPayloadCap) {
        common::logger("quorvy::sync::vault_records")
            ->error(
                "vault-sync: {} is {} bytes, over the server's {}-byte cap \u2014 not queued. It stays in vault.json "
                "and on this device; the rest of the vault syncs.",
                item_id, payload.size(), kPayloadCap);
        auto record = oversize_map(conn);
        if (!record) return Err(record.error());
        (*record)[std::string(item_id)] = payload.size();
        return store_oversize(conn, *record);
    }
    auto record = oversize_map(conn);
    if (!record) return Err(record.error());
    if (record->contains(std::string(item_id)))
        if (auto r = store_oversize(conn, swap_remove(*record, item_id)); !r) return r;

    auto delete_queued = int_of(conn,
                                "SELECT EXISTS(SELECT 1 FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 "
                                "AND entity_id = ?3 AND op = 'delete')",
                                {scope_id, kEntityType, item_id});
    if (!delete_queued) return Err(delete_queued.error());

    if (op == "upsert" && *delete_queued == 0) {
        auto oldest = prepare_bound(conn,
                                    "SELECT base_version FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 "
                                    "AND entity_id = ?3 AND op = 'upsert' ORDER BY seq LIMIT 1",
                                    {scope_id, kEntityType, item_id});
        if (!oldest) return Err(oldest.error());
        auto row = oldest->step();
        if (!row) return Err(row.error());
        if (*row) {
            base_version = oldest->column_is_null(0) ? std::nullopt : std::optional(oldest->column_int(0));
            if (auto r = run_sql(conn,
                                 "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND entity_id = ?3 "
                                 "AND op = 'upsert'",
                                 {scope_id, kEntityType, item_id});
                !r)
                return r;
        }
    }

    std::string fields = "null";
    if (op != "delete") {
        Json set = Json::object();
        set["payload"] = std::string(payload);
        set["vault_id"] = std::string(vault_id);
        if (item_id != kMetaItemId) {
            auto epoch = current_key_epoch(conn, scope_id);
            if (!epoch) return Err(epoch.error());
            set["key_epoch"] = *epoch;
        }
        Json body = Json::object();
        body["set"] = std::move(set);
        body["unset"] = Json::array();
        auto text = common::json::write_compact(body);
        if (!text) return Err(text.error());
        fields = std::move(*text);
    }
    auto ins = prepare_bound(conn,
                             "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, "
                             "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                             {scope_id, kEntityType, item_id, op, fields});
    if (!ins) return Err(ins.error());
    auto b = base_version ? ins->bind(6, *base_version) : ins->bind_null(6);
    if (!b) return b;
    if (b = ins->bind(7, neighbours::now_unix_millis()); !b) return b;
    return ins->run();
}

std::expected<void, std::string> adopt_bookkeeping(Connection& conn, std::string_view item_id,
                                                   std::optional<std::int64_t> version,
                                                   std::optional<std::int64_t> server_seq) {
    auto stmt = Statement::prepare(conn,
                                   "UPDATE vault_items SET version = COALESCE(?1, version), "
                                   "server_seq = COALESCE(?2, server_seq) WHERE id = ?3");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind_all(version, server_seq, item_id); !b) return b;
    return stmt->run();
}

std::expected<std::int64_t, std::string> mirror_count(Connection& conn, std::string_view scope_id) {
    return int_of(conn, "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0", {scope_id});
}

std::expected<std::int64_t, std::string> staged_count(Connection& conn) {
    return int_of(conn, "SELECT COUNT(*) FROM vault_incoming", {});
}

std::expected<std::optional<std::int64_t>, std::string> staged_oldest_received_at(Connection& conn) {
    auto stmt = Statement::prepare(conn, "SELECT MIN(received_at) FROM vault_incoming");
    if (!stmt) return Err(stmt.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    if (!*row || stmt->column_is_null(0)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(stmt->column_int(0));
}

std::expected<std::vector<std::string>, std::string> staged_item_ids(Connection& conn) {
    auto stmt = Statement::prepare(conn, "SELECT item_id FROM vault_incoming GROUP BY item_id ORDER BY MIN(seq)");
    if (!stmt) return Err(stmt.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err(row.error());
        if (!*row) return ids;
        ids.push_back(stmt->column_text(0));
    }
}

std::expected<std::vector<StagedChange>, std::string> staged_for(Connection& conn, std::string_view item_id) {
    auto stmt = prepare_bound(conn,
                              "SELECT seq, item_id, source, deleted, data, vault_id, version, server_seq, updated_at "
                              "FROM vault_incoming WHERE item_id = ?1 ORDER BY seq",
                              {item_id});
    if (!stmt) return Err(stmt.error());
    auto opt_int = [&](int col) {
        return stmt->column_is_null(col) ? std::nullopt : std::optional(stmt->column_int(col));
    };
    std::vector<StagedChange> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err(row.error());
        if (!*row) return rows;
        rows.push_back({stmt->column_int(0), stmt->column_text(1), stmt->column_text(2), stmt->column_int(3) != 0,
                        stmt->column_text(4),
                        stmt->column_is_null(5) ? std::nullopt : std::optional(stmt->column_text(5)), opt_int(6),
                        opt_int(7), stmt->column_int(8)});
    }
}

std::expected<void, std::string> clear_staged(Connection& conn, const std::vector<std::int64_t>& seqs) {
    return run_for_each(conn, "DELETE FROM vault_incoming WHERE seq = ?1", seqs);
}

std::expected<std::int64_t, std::string> sweep_tombstones(Connection& conn, std::string_view scope_id,
                                                          std::int64_t cutoff_ms) {
    auto stmt = prepare_bound(conn,
                              "DELETE FROM vault_items WHERE workspace_id = ?1 AND deleted = 1 AND updated_at < ?2 "
                              "AND server_seq IS NOT NULL AND NOT EXISTS (SELECT 1 FROM outbox o WHERE "
                              "o.workspace_id = vault_items.workspace_id AND o.entity_type = 'vault_records' AND "
                              "o.entity_id = vault_items.id)",
                              {scope_id});
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind(2, cutoff_ms); !b) return Err(b.error());
    if (auto r = stmt->run(); !r) return Err(r.error());
    return static_cast<std::int64_t>(sqlite3_changes(conn.handle()));
}

std::expected<void, std::string> invalidate(Connection& conn, std::string_view scope_id) {
    auto tx = store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto r = run_sql(conn, "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = 'vault_records'",
                         {scope_id});
        !r)
        return r;
    if (auto r = conn.exec("DELETE FROM vault_incoming"); !r) return r;
    if (auto r = run_sql(conn, "DELETE FROM sync_state WHERE workspace_id = ?1", {scope_id}); !r) return r;
    if (auto r = conn.exec("DELETE FROM vault_device WHERE key IN ('migrated_from', 'migrated_at')"); !r) return r;
    return tx->commit();
}

std::expected<void, std::string> restamp_scope_in(Connection& conn, std::string_view old_scope,
                                                  std::string_view new_scope) {
    if (old_scope == new_scope) return {};
    for (std::string_view sql : {
             "UPDATE vault_meta SET workspace_id = ?2 WHERE workspace_id = ?1",
             "UPDATE vault_items SET workspace_id = ?2 WHERE workspace_id = ?1",
             "UPDATE outbox SET workspace_id = ?2 WHERE workspace_id = ?1 AND entity_type = 'vault_records'",
             "UPDATE sync_state SET workspace_id = ?2 WHERE workspace_id = ?1",
         })
        if (auto r = run_sql(conn, sql, {old_scope, new_scope}); !r) return r;
    return {};
}

}  // namespace quorvy::sync::vault_records
