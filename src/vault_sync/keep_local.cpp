/*
 * Holds never-pushed vault items back from sync and later releases them. A held item has sync_mode
 * 'off' and no server_seq; a list stored per scope remembers which ids were held through this
 * code, and kept_items trims that list against the rows before an upload or a count.
 * keep_on_device and upload_kept do the work on a connection. The two commands around them take
 * the vault lock first and the database second, refresh the snapshot, and announce the changed ids
 * once the lock is released.
 */
#include "vault_sync/keep_local.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "common/json_canonical.hpp"
#include "framework/app_handle.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/items.hpp"
#include "vault/passkey_store.hpp"
#include "vault/snapshot.hpp"
#include "vault_sync/enroll.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/sql.hpp"

namespace quorvy::vault_keep_local {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
namespace vr = sync::vault_records;

std::string key_of(std::string_view scope) { return "cap_kept:" + std::string(scope); }

// Sends one event per id. The database change is already committed by now, so a throwing emit is
// swallowed and costs only that id its event.
void announce(framework::AppHandle& app, const Ids& ids) {
    for (const auto& id : ids) {
        Json payload = Json::object();
        payload["id"] = id;
        payload["op"] = "sync";
        try {
            app.emit(std::string(vault::kChangedEvent), payload);
        } catch (...) {
        }
    }
}

}  // namespace

std::expected<Ids, std::string> read_kept(vault::Connection& conn, std::string_view scope) {
    auto value = vr::device_get(conn, key_of(scope));
    if (!value) return Err(value.error());
    if (!*value) return Ids{};
    auto json = common::json::read(**value);
    if (!json || !json->is_array()) return Ids{};
    Ids out;
    for (const auto& id : *json) {
        // One entry that is not a string empties the whole result: ["a",7] reads as no ids, not as
        // "a".
        if (!id.is_string()) return Ids{};
        out.push_back(id.get<std::string>());
    }
    return out;
}

std::expected<void, std::string> write_kept(vault::Connection& conn, std::string_view scope, const Ids& ids) {
    Json list = Json::array();
    for (const auto& id : ids) list.push_back(id);
    auto text = common::json::write_compact(list);
    if (!text) return Err(text.error());
    return vr::device_set(conn, key_of(scope), *text);
}

// Each id passes through four statements: switch the item off, drop its queued upsert, drop the
// queued upserts of its passkeys, switch those passkeys off. Only upserts leave the outbox; a
// queued operation of another kind stays. An error at any step returns before the commit.
std::expected<Ids, std::string> keep_on_device(vault::Connection& conn, std::string_view scope, const Ids& ids) {
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    Ids kept;
    for (const auto& id : ids) {
        if (auto r = vault_sync::sql::run(conn,
                                          "UPDATE vault_items SET sync_mode = 'off' WHERE workspace_id = ?1 AND id = ?2 "
                                          "AND deleted = 0 AND server_seq IS NULL",
                                          scope, id);
            !r)
            return Err(r.error());
        // No changed row means the id is unknown, deleted or already has a server_seq, so its
        // queue entries stay and it is left out of the result. SQLite counts matched rows, so an
        // item that was already 'off' still passes and joins the list. The count must be read
        // before the next statement replaces it.
        if (sqlite3_changes64(conn.handle()) == 0) continue;
        if (auto r = vault_sync::sql::run(conn,
                                          "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 "
                                          "AND entity_id = ?3 AND op = 'upsert'",
                                          scope, vr::kEntityType, id);
            !r)
            return Err(r.error());
        // Passkeys are separate rows that point at their login through loginId in the idx JSON.
        // Were their upserts left queued, the passkeys could still be pushed while the login stays
        // here.
        if (auto r = vault_sync::sql::run(
                conn,
                "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert' AND entity_id IN "
                "(SELECT id FROM vault_items WHERE workspace_id = ?1 AND item_type = 'passkey' AND server_seq IS NULL "
                "AND json_extract(idx, '$.loginId') = ?3)",
                scope, vr::kEntityType, id);
            !r)
            return Err(r.error());
        // The passkeys are switched off too, or a later requeue could pick them up again. Their
        // ids do not enter the kept list; they follow the login's id.
        if (auto r = vault_sync::sql::run(conn,
                                          "UPDATE vault_items SET sync_mode = 'off' WHERE workspace_id = ?1 "
                                          "AND item_type = 'passkey' AND deleted = 0 AND server_seq IS NULL "
                                          "AND json_extract(idx, '$.loginId') = ?2",
                                          scope, id);
            !r)
            return Err(r.error());
        kept.push_back(id);
    }
    auto list = read_kept(conn, scope);
    if (!list) return Err(list.error());
    // Merges without duplicates: a list of [a] and newly kept [a, b] gives [a, b]. The function
    // still returns only the ids held by this call.
    for (const auto& id : kept)
        if (std::ranges::find(*list, id) == list->end()) list->push_back(id);
    if (auto w = write_kept(conn, scope, *list); !w) return Err(w.error());
    if (auto c = tx->commit(); !c) return Err(c.error());
    return kept;
}

std::expected<Ids, std::string> kept_items(vault::Connection& conn, std::string_view scope) {
    auto list = read_kept(conn, scope);
    if (!list) return Err(list.error());
    Ids out;
    for (const auto& id : *list) {
        // The same conditions that define a held item. One that has since been pushed, deleted or
        // given another sync mode drops off the list.
        auto held = vault_sync::sql::count(conn,
                                           "SELECT EXISTS(SELECT 1 FROM vault_items WHERE workspace_id = ?1 AND id = ?2 "
                                           "AND deleted = 0 AND sync_mode = 'off' AND server_seq IS NULL)",
                                           scope, id);
        if (!held) return Err(held.error());
        if (*held) out.push_back(id);
    }
    // Filtering can only remove ids, so equal sizes mean nothing changed and the write is skipped.
    if (out.size() != list->size())
        if (auto w = write_kept(conn, scope, out); !w) return Err(w.error());
    return out;
}

std::expected<Ids, std::string> upload_kept(vault::Connection& conn, std::string_view scope, const vault::Dek& key) {
    auto ids = kept_items(conn, scope);
    if (!ids) return Err(ids.error());
    auto meta = vault::get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string(vault_sync::kNotMigrated));
    // "inherit" follows the vault's default, so a default other than "on", or a vault without a
    // key block, means the rows are rewritten with a null key and not queued.
    const bool queue = (*meta)->sync_default == "on" && (*meta)->kdf.has_value();
    Ids sent;
    {
        auto tx = sync::store::Transaction::begin(conn);
        if (!tx) return Err(tx.error());
        for (const auto& id : *ids) {
            auto row = vault::get_item_row(conn, scope, id);
            if (!row) return Err(row.error());
            // A row that is gone is passed over and not reported as sent; its id still leaves the
            // list below.
            if (!*row) continue;
            vault::VaultItemRow r = std::move(**row);
            r.sync_mode = "inherit";
            if (auto w = vault::upsert_item_row(conn, r, queue ? &key : nullptr); !w) return Err(w.error());
            sent.push_back(id);
        }
        // The list is emptied in the same transaction that resets the sync modes, so the two
        // cannot disagree after a failed commit.
        if (auto w = write_kept(conn, scope, {}); !w) return Err(w.error());
        if (auto c = tx->commit(); !c) return Err(c.error());
    }
    // keep_on_device switched the passkeys off with their login but recorded only the login's id,
    // so each login sent has to bring its passkeys along here.
    for (const auto& id : sent)
        if (auto f = vault::passkey_store::follow_sync_mode(conn, scope, (*meta)->vault_id, key, id, "inherit"); !f)
            return Err(f.error());
    return sent;
}

std::expected<Ids, std::string> vault_keep_on_device(framework::AppHandle& app, sync::SyncDb& db,
                                                     vault::SharedVault& shared, const Ids& ids) {
    Ids kept;
    {
        // The vault lock comes before the database connection, as in vault_upload_kept and
        // vault_sync_reconcile. Taking them the other way round elsewhere could deadlock. The
        // inner block ends the guard's life before any event goes out.
        auto guard = vault::lock_state(shared);
        if (!guard) return Err(guard.error());
        // An unlocked vault is required even though keep_on_device itself takes no key.
        if (!(*guard)->dek) return Err(std::string(vault::kVaultLocked));
        auto r = db.with_conn([&](vault::Connection& conn) -> std::expected<Ids, std::string> {
            const std::string scope = vault_sync::scope_of(conn);
            auto out = keep_on_device(conn, scope, ids);
            if (!out) return out;
            vault::refresh_snapshot_for_conn(conn, scope);
            return out;
        });
        if (!r) return Err(r.error());
        kept = std::move(*r);
    }
    announce(app, kept);
    return kept;
}

std::expected<Ids, std::string> vault_upload_kept(framework::AppHandle& app, sync::SyncDb& db,
                                                  vault::SharedVault& shared) {
    Ids sent;
    {
        auto guard = vault::lock_state(shared);
        if (!guard) return Err(guard.error());
        if (!(*guard)->dek) return Err(std::string(vault::kVaultLocked));
        const vault::Dek key = *(*guard)->dek;
        auto r = db.with_conn([&](vault::Connection& conn) -> std::expected<Ids, std::string> {
            const std::string scope = vault_sync::scope_of(conn);
            auto out = upload_kept(conn, scope, key);
            if (!out) return out;
            vault::refresh_snapshot_for_conn(conn, scope);
            return out;
        });
        if (!r) return Err(r.error());
        sent = std::move(*r);
    }
    announce(app, sent);
    // With an empty kept list nothing has changed, so the outbox notice is skipped.
    if (!sent.empty()) vault_sync::notify_vault_outbox(app);
    return sent;
}

// Needs no key and takes no vault lock, but is not a pure read: kept_items may store a shortened
// list on the way.
std::expected<std::size_t, std::string> vault_cap_kept_count(sync::SyncDb& db) {
    return db.with_conn([](vault::Connection& conn) -> std::expected<std::size_t, std::string> {
        auto ids = kept_items(conn, vault_sync::scope_of(conn));
        if (!ids) return Err(ids.error());
        return ids->size();
    });
}

}  // namespace quorvy::vault_keep_local
