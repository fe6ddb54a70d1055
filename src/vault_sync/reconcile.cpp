/*
 * Closes gaps between the vault's rows and the push queue, at unlock or on request. on_unlock
 * first moves a vault stranded in the local scope to the account's, then drains incoming rows,
 * then runs reconcile. That queues the meta row and the items that have neither a server_seq nor
 * an outbox entry, and sweeps tombstones afterwards. reconcile needs the vault key, so it refuses
 * a locked vault. In on_unlock a failing heal, drain or reconcile is logged and does not stop the
 * unlock.
 */
#include "vault_sync/reconcile.hpp"

#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "mcp_client/mcp_client.hpp"
#include "sync/engine/remote_apply.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault_sync/drain.hpp"
#include "vault_sync/enroll.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/sql.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
namespace vr = sync::vault_records;

auto log() { return common::logger("quorvy::vault_sync"); }

// True for a protected vault whose meta row is neither queued nor numbered by the server. With a
// key block and nothing pending, an empty server_seq gives true and a server_seq of 5 gives false.
std::expected<bool, std::string> meta_needs_queueing(vault::Connection& conn, std::string_view scope,
                                                     const vault::VaultMetaRow& meta) {
    if (!meta.kdf) return false;
    auto pending = sync::remote::entity_has_pending(conn, scope, vr::kEntityType, vr::kMetaItemId);
    // A failed lookup counts as a need to queue, so the error does not leave the meta row unsent.
    if (!pending) return true;
    if (*pending) return false;
    return !meta.server_seq.has_value();
}

// Detects an enrolled vault of which nothing has reached the server or the queue. Twelve live
// items with none acknowledged and an empty outbox give true; a single acknowledged row gives
// false, and never_acknowledged then finds the others one by one.
std::expected<bool, std::string> needs_full_requeue(vault::Connection& conn, std::string_view scope) {
    auto enrolled = vr::device_get(conn, "scope_id");
    if (!enrolled) return Err(enrolled.error());
    if (!*enrolled) return false;
    auto live = sql::count(conn, "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND deleted = 0", scope);
    if (!live) return Err(live.error());
    if (*live == 0) return false;
    auto acked = sql::count(conn, "SELECT COUNT(*) FROM vault_items WHERE workspace_id = ?1 AND server_seq IS NOT NULL",
                            scope);
    if (!acked) return Err(acked.error());
    // Counts each vault entry of the scope, the meta row's included, so one queued record of any
    // kind is enough to rule out the full pass.
    auto queued = sql::count(conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2", scope,
                             vr::kEntityType);
    if (!queued) return Err(queued.error());
    return *acked == 0 && *queued == 0;
}

std::expected<std::vector<std::string>, std::string> never_acknowledged(vault::Connection& conn,
                                                                        std::string_view scope) {
    // Items with any outbox entry are left out, so one already waiting is not queued again by a
    // second run. sync_mode is not looked at here; the caller filters on it.
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT id FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 "
                                         "AND server_seq IS NULL AND NOT EXISTS (SELECT 1 FROM outbox "
                                         "WHERE outbox.workspace_id = vault_items.workspace_id "
                                         "AND outbox.entity_type = ?2 AND outbox.entity_id = vault_items.id)");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind_all(scope, vr::kEntityType); !b) return Err(b.error());
    std::vector<std::string> ids;
    // All ids are collected before the caller writes, so the select is not running while its own
    // tables change.
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err(row.error());
        if (!*row) return ids;
        ids.push_back(stmt->column_text(0));
    }
}

}  // namespace

Json ReconcileReport::to_json() const {
    Json o = Json::object();
    o["repaired"] = repaired;
    o["tombstoned"] = tombstoned;
    o["orphans"] = orphans;
    o["swept"] = swept;
    o["republished"] = republished;
    return o;
}

// Moves the local vault only if it has a key block and the account's scope has none. The local
// scope itself, or a local vault without a key block, needs no healing and returns success.
std::expected<void, std::string> heal_orphaned_meta_scope(vault::Connection& conn, std::string_view scope) {
    if (scope == vault::kLocalScope) return {};
    auto local = vault::get_vault_meta(conn, vault::kLocalScope);
    if (!local) return Err(local.error());
    if (!*local || !(*local)->kdf) return {};
    auto account = vault::get_vault_meta(conn, scope);
    if (!account) return Err(account.error());
    // Two protected vaults cannot share one scope, and moving either would displace the other, so
    // this is logged and treated as success.
    if (*account && (*account)->kdf) {
        log()->warn("vault-sync: {} and vault:local both hold a protected vault_meta                  ({} vs {}); "
                    "leaving both alone",
                    scope, (*account)->vault_id, (*local)->vault_id);
        return {};
    }
    // An account row without a key block gives way, so that the local meta row can take over its
    // scope.
    if (*account)
        if (auto r = sql::run(conn, "DELETE FROM vault_meta WHERE workspace_id = ?1", scope); !r) return r;
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto r = vr::restamp_scope_in(conn, vault::kLocalScope, scope); !r) return r;
    if (auto c = tx->commit(); !c) return c;
    log()->info("vault-sync: rescued vault {} from vault:local into {}", (*local)->vault_id, scope);
    return {};
}

std::expected<ReconcileReport, std::string> reconcile(vault::Connection& conn, const vault::VaultState& state) {
    if (!state.dek) return Err(std::string(vault::kVaultLocked));
    const vault::Dek key = *state.dek;
    const std::string scope = scope_of(conn);
    auto meta_read = vault::get_vault_meta(conn, scope);
    if (!meta_read) return Err(meta_read.error());
    if (!*meta_read) return Err(std::string(kNotMigrated));
    const vault::VaultMetaRow meta = std::move(**meta_read);

    ReconcileReport report;
    auto repair_meta = meta_needs_queueing(conn, scope, meta);
    if (!repair_meta) return Err(repair_meta.error());
    // Both checks run before anything is queued. Asked after the meta repair, this one would find
    // that new outbox entry and wrongly rule out the full pass.
    auto full = needs_full_requeue(conn, scope);
    if (!full) return Err(full.error());

    {
        // The meta repair and the item requeue commit together, so an error in either returns
        // before the commit.
        auto tx = sync::store::Transaction::begin(conn);
        if (!tx) return Err(tx.error());
        if (*repair_meta) {
            if (auto r = vault::enqueue_meta_wire_db(conn, scope, meta.vault_id, key, meta); !r) return Err(r.error());
            report.repaired = 1;
        }
        if (*full) {
            auto n = enqueue_all_in_db(conn, scope, meta, key);
            if (!n) return Err(n.error());
            report.republished = *n;
        } else {
            auto ids = never_acknowledged(conn, scope);
            if (!ids) return Err(ids.error());
            for (const auto& id : *ids) {
                auto row = vault::get_item_row(conn, scope, id);
                if (!row) return Err(row.error());
                // Items held back on this device also lack a server_seq and an outbox entry, so
                // the query returns them on each run. item_syncs is what keeps them from being
                // queued.
                if (!*row || !item_syncs(**row, meta)) continue;
                // The row is written back unchanged; passing the key is what gets it queued.
                if (auto w = vault::upsert_item_row(conn, **row, &key); !w) return Err(w.error());
                ++report.republished;
            }
        }
        if (auto c = tx->commit(); !c) return Err(c.error());
    }

    auto swept = vr::sweep_tombstones(conn, scope, vault::now_unix_millis() - kTombstoneRetentionMs);
    if (!swept) return Err(swept.error());
    report.swept = static_cast<std::uint64_t>(*swept);
    // Stamped last, so a run that fails earlier leaves the previous time in place.
    if (auto r = vr::device_set(conn, "last_reconcile_at", std::to_string(vault::now_unix_millis())); !r)
        return Err(r.error());
    return report;
}

std::expected<Json, std::string> vault_sync_reconcile(vault::SharedVault& shared, sync::SyncDb& db) {
    // The guard outlives the database call, which keeps the state reference and its key valid
    // throughout.
    auto guard = lock_vault(shared);
    if (!guard) return Err(guard.error());
    const vault::VaultState& state = **guard;
    return db.with_conn([&](vault::Connection& conn) -> std::expected<Json, std::string> {
        auto report = reconcile(conn, state);
        if (!report) return Err(report.error());
        return report->to_json();
    });
}

// The caller supplies the vault state, so no lock is taken here. The token flush comes before the
// key check and runs even without a key.
void on_unlock(framework::AppHandle& app, vault::VaultState& state) {
    // Sign-ins of outside MCP servers kept in memory while the vault was locked.
    mcp_client::flush_held_tokens_soon(app);
    if (!state.dek) return;
    auto* db = app.try_state<sync::SyncDb>();
    if (!db) return;
    // The grace-period clean-up of a device-only vault follows in the vault's
    // own unlock step; an enrolled one drops old keys on the sync cycle.
    auto done = db->with_conn([&](vault::Connection& conn) -> std::expected<void, std::string> {
        const std::string scope = scope_of(conn);
        // Must come before the meta read below, which looks only in the current scope and would
        // miss a vault still stored under the local one.
        if (auto h = heal_orphaned_meta_scope(conn, scope); !h)
            log()->warn("vault-sync: meta-scope heal skipped ({})", h.error());
        auto drained = drain_incoming(conn, state);
        if (!drained)
            log()->warn("vault-sync: drain skipped ({})", drained.error());
        else if (*drained != DrainReport{})
            log()->info("vault-sync: drained {}", drained->log_form());
        // Read after the heal and the drain so that it reflects what they changed. A vault without
        // a key block does not sync, so it ends here without an error.
        auto meta = vault::get_vault_meta(conn, scope);
        if (!meta) return Err(meta.error());
        if (!*meta || !(*meta)->kdf) return {};
        if (auto r = reconcile(conn, state); !r) log()->warn("vault-sync: reconcile skipped ({})", r.error());
        return {};
    });
    if (!done) log()->warn("vault-sync: unlock hook skipped ({})", done.error());
}

}  // namespace quorvy::vault_sync
