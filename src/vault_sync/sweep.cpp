/*
 * Re-seals rows still held under an older vault key, queues them in the outbox, and offers the
 * steps to the sync engine as hooks. ready picks the scope and epoch, queue takes the listed rows
 * through parsing, filtering and sealing to the insert, and cleanup runs the grace-period step.
 * The mark_done hook writes SWEPT, which ready reads to stay quiet after a finished sweep. The
 * functions that need both take the vault state lock before the database; taking them in the
 * opposite order elsewhere could deadlock.
 */
#include "vault_sync/sweep.hpp"

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/remote_apply.hpp"
#include "sync/engine/vault_parked.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/lock.hpp"
#include "vault/rekey.hpp"
#include "vault_core/rekey.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/sql.hpp"

namespace quorvy::vault_sync::sweep {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
namespace vr = sync::vault_records;

auto log() { return common::logger("quorvy::vault_sync"); }

constexpr std::string_view kInsert =
    "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at)\n"
    "         VALUES (?1, ?2, ?3, 'upsert', ?4, ?5, ?6)";

// A missing member and one of another type both give none, so callers cannot tell the two apart.
std::optional<std::string> text_member(const Json& row, std::string_view key) {
    auto it = row.find(key);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The outbox entry's fields: payload, vault id and key epoch under "set", nothing under "unset",
// and a "sweep" flag that tells the entry from an ordinary edit.
std::expected<std::string, std::string> fields_of(const std::string& payload, std::string_view vault_id,
                                                  std::uint64_t epoch) {
    Json set = Json::object();
    set["payload"] = payload;
    set["vault_id"] = std::string(vault_id);
    set["key_epoch"] = epoch;
    Json fields = Json::object();
    fields["set"] = std::move(set);
    fields["unset"] = Json::array();
    fields["sweep"] = true;
    return common::json::write_compact(fields);
}

// One listing, inside the caller's transaction; the number re-sealed.
std::expected<std::int64_t, std::string> reseal_listing(vault::Connection& conn, std::string_view scope,
                                                        const std::string& vault_id,
                                                        const vault_core::rekey::KeyRing& ring,
                                                        const std::vector<Json>& rows) {
    // The first ring entry supplies the epoch recorded with every re-sealed payload, so the ring
    // must not be empty.
    const std::uint64_t epoch = ring.entries.front().first;
    std::int64_t count = 0;
    for (const Json& listed : rows) {
        auto row = stale_row_of(listed);
        if (!row) continue;
        if (row->uid == vr::kMetaItemId) continue;
        // Only a different vault id excludes a row; one that carries no id as text is taken as
        // belonging to this vault.
        if (row->vault_id && *row->vault_id != vault_id) continue;
        const std::string& uid = row->uid;
        auto pending = sync::remote::entity_has_pending(conn, scope, vr::kEntityType, uid);
        if (!pending) return Err(pending.error());
        // An item with a change already in the outbox is left alone, since the listed payload may
        // be older than that waiting change.
        if (*pending) continue;

        // Both nonces are drawn anew for each row. If the random source fails, the listing ends
        // with an error instead of sealing with the initial values.
        vault_core::rekey::SweepRow input{uid, row->payload, {}, {}};
        if (auto r = vault_key::random_bytes(input.data_nonce); !r) return Err(r.error());
        if (auto r = vault_key::random_bytes(input.envelope_nonce); !r) return Err(r.error());
        // Batches of one row, so that a row that cannot be re-sealed is skipped without taking the
        // others with it.
        auto batch = vault_core::rekey::sweep_batch(vault_id, ring, {input});
        if (!batch) {
            log()->warn("vault-sweep: {} not swept ({})", uid, batch.error());
            continue;
        }
        // No error but also no new payload: the row is neither queued nor counted.
        if (batch->empty() || !batch->front()) continue;
        const std::string& resealed = *batch->front();
        // A payload of exactly kPayloadCap bytes is still queued. The count below goes up either
        // way.
        if (resealed.size() <= vr::kPayloadCap) {
            auto fields = fields_of(resealed, vault_id, epoch);
            if (!fields) return Err(fields.error());
            // The version from the listing becomes base_version, which ties the queued change to
            // the copy the service listed.
            if (auto r = sql::run(conn, kInsert, scope, vr::kEntityType, uid, *fields, row->version,
                                  vault::now_unix_millis());
                !r)
                return Err(r.error());
        }
        ++count;
    }
    return count;
}

}  // namespace

std::optional<StaleRow> stale_row_of(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    auto uid = text_member(row, "uid");
    auto payload = text_member(row, "payload");
    auto version = row.find("version");
    if (!uid || !payload || version == row.end()) return std::nullopt;
    // Fractions and negatives do not count.
    auto v = common::json::as_i64(*version);
    if (!v || *v < 0) return std::nullopt;
    return StaleRow{std::move(*uid), std::move(*payload), *v, text_member(row, "vault_id")};
}

std::optional<Target> ready(framework::AppHandle& app) {
    auto* db = app.try_state<sync::SyncDb>();
    vault::SharedVault* shared = vault::vault_of(app);
    if (!db || !shared) return std::nullopt;
    // Holds the vault state until the function returns, so the vault stays unlocked while the
    // scope and epoch are read.
    auto guard = shared->try_lock();
    if (!guard || !(*guard)->unlocked()) return std::nullopt;
    auto found = db->with_conn([](vault::Connection& conn) -> std::expected<std::optional<Target>, std::string> {
        const std::string scope = scope_of(conn);
        auto waiting = vr::waiting_count(conn);
        if (!waiting) return Err(waiting.error());
        // Rows still waiting mean no sweep yet. This is a success without a target, which the
        // check after the call treats the same as an error.
        if (*waiting > 0) return std::optional<Target>{};
        auto epoch = vr::current_key_epoch(conn, scope);
        if (!epoch) return Err(epoch.error());
        return std::optional<Target>(Target{scope, *epoch});
    });
    if (!found || !*found) return std::nullopt;
    Target target = std::move(**found);
    // Only the same scope and epoch are kept quiet; a new epoch may sweep at once. A sweep
    // finished at 1,000,000 allows the next one from 1,086,400.
    if (auto last = SWEPT.get(); last && last->scope == target.scope && last->key_epoch == target.key_epoch &&
                                  vault::now_unix() - last->finished_at < kQuietSeconds)
        return std::nullopt;
    // Epochs 0 and 1 give no target; a sweep first becomes possible at epoch 2.
    if (target.key_epoch <= 1) return std::nullopt;
    return target;
}

std::expected<std::int64_t, std::string> queue(framework::AppHandle& app, std::string_view scope,
                                               const std::vector<Json>& rows) {
    auto* db = app.try_state<sync::SyncDb>();
    vault::SharedVault* shared = vault::vault_of(app);
    if (!db || !shared) return Err(std::string(vault::kVaultLocked));
    // Waits for the lock, unlike ready and cleanup, and keeps it through the commit, so the vault
    // state cannot change while rows are sealed with the copied key.
    auto guard = lock_vault(*shared);
    if (!guard) return Err(guard.error());
    if (!(*guard)->dek) return Err(std::string(vault::kVaultLocked));
    const vault::Dek key = *(*guard)->dek;
    return db->with_conn([&](vault::Connection& conn) -> std::expected<std::int64_t, std::string> {
        auto meta = vault::get_vault_meta(conn, scope);
        if (!meta) return Err(meta.error());
        if (!*meta) return Err(std::string("vault_not_protected"));
        auto ring = rekey::local_ring(conn, scope, key);
        if (!ring) return Err(ring.error());
        // Each early return from here on leaves the transaction uncommitted: if the fifth row
        // meets a database error, the four before it are not queued either.
        auto tx = sync::store::Transaction::begin(conn);
        if (!tx) return Err(tx.error());
        auto count = reseal_listing(conn, scope, (*meta)->vault_id, *ring, rows);
        if (!count) return Err(count.error());
        if (auto c = tx->commit(); !c) return Err(c.error());
        return *count;
    });
}

bool cleanup(framework::AppHandle& app, std::string_view scope) {
    auto* db = app.try_state<sync::SyncDb>();
    vault::SharedVault* shared = vault::vault_of(app);
    if (!db || !shared) return false;
    // A busy lock or a locked vault returns false, which the caller sees just as it sees a
    // clean-up that was not due.
    auto guard = shared->try_lock();
    if (!guard || !(*guard)->dek) return false;
    const vault::Dek key = *(*guard)->dek;
    auto done = db->with_conn([&](vault::Connection& conn) {
        return vault_rekey::cleanup_if_due(conn, scope, key, vault::now_unix(), true);
    });
    if (!done) {
        log()->warn("vault: grace-period cleanup skipped ({})", done.error());
        return false;
    }
    return *done;
}

void install(framework::AppHandle& app) {
    // The hooks capture nothing and are given the app on each call, so they hold no reference that
    // could outlive it.
    sync::neighbours::VaultSweepHooks hooks;
    hooks.ready = [](framework::AppHandle& a) -> std::optional<sync::neighbours::SweepTarget> {
        auto t = ready(a);
        if (!t) return std::nullopt;
        return sync::neighbours::SweepTarget{std::move(t->scope), t->key_epoch};
    };
    hooks.queue = [](framework::AppHandle& a, std::string_view scope, const std::vector<Json>& rows) {
        return queue(a, scope, rows);
    };
    hooks.cleanup = [](framework::AppHandle& a, std::string_view scope) { return cleanup(a, scope); };
    // The time must be in unix seconds, because ready subtracts it from now_unix.
    hooks.mark_done = [](std::string_view scope, std::uint64_t epoch, std::int64_t at) {
        SWEPT.set(Swept{std::string(scope), epoch, at});
    };
    app.manage(std::move(hooks));
}

}  // namespace quorvy::vault_sync::sweep
