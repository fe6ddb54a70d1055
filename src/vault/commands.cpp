/*
 * Binds the vault's front-end commands and does the work for status, settings and activity. Each
 * wrapper unpacks the framework handles and runs its function so that an exception becomes an
 * error string. Code that needs both the shared state and the database takes the state lock first,
 * and new code must keep that order to avoid a deadlock. A settings write passes from patch to
 * row, sync queue and snapshot, and reaches the in-memory state last.
 */
#include "vault/commands.hpp"

#include <exception>

#include "command/command_table.hpp"
#include "framework/state.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/export.hpp"
#include "vault/item_commands.hpp"
#include "vault/secure_storage.hpp"
#include "vault/lock.hpp"
#include "vault/master_commands.hpp"
#include "vault/rows.hpp"
#include "vault/settings.hpp"
#include "vault/snapshot.hpp"
#include "vault/status.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using Vault = command::State<framework::Shared<VaultState>>;
using Db = command::State<sync::SyncDb>;

// A fault inside a body fails its command the vault's way.
template <class F>
auto guarded_task(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::exception& e) {
        return Err("vault task failed: " + std::string(e.what()));
    } catch (...) {
        return Err(std::string("vault task failed: unknown fault"));
    }
}

std::expected<Json, std::string> status_cmd(Vault vault, Db db) {
    return guarded_task([&] { return vault_status(*vault.value, db.value); });
}
std::expected<Json, std::string> settings_get_cmd(Vault vault, Db db) {
    return guarded_task([&] { return vault_settings_get(*vault.value, db.value); });
}
std::expected<Json, std::string> settings_set_cmd(Vault vault, Db db, Json patch) {
    return guarded_task([&] { return vault_settings_set(*vault.value, db.value, patch); });
}
std::expected<void, std::string> touch_cmd(Vault vault) {
    return guarded_task([&] { return vault_touch_activity(*vault.value); });
}
std::expected<void, std::string> lock_cmd(Vault vault) {
    return guarded_task([&] { return vault_lock(*vault.value); });
}

}  // namespace

std::expected<Json, std::string> vault_status(SharedVault& shared, sync::SyncDb& db) {
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    // The guard lives until the return, so the state cannot change while the status is put
    // together from it and the database.
    const VaultState& state = **guard;
    return db.with_conn([&](Connection& conn) -> std::expected<Json, std::string> {
        return status_of(state, conn, scope_of(conn)).to_json();
    });
}

std::expected<Json, std::string> vault_settings_get(SharedVault& shared, sync::SyncDb& db) {
    {
        // Reading the settings counts as activity. The lock is dropped at the closing brace,
        // before the database is used.
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        (*guard)->touch();
    }
    return db.with_conn([](Connection& conn) -> std::expected<Json, std::string> {
        auto meta = get_vault_meta(conn, scope_of(conn));
        if (!meta) return Err(meta.error());
        // With no stored row the defaults are returned, and no row is created for them.
        return settings_out(*meta ? settings_of(**meta) : default_settings());
    });
}

std::expected<Json, std::string> vault_settings_set(SharedVault& shared, sync::SyncDb& db, const Json& patch) {
    // Parsed before the lock is taken, so a malformed patch fails without touching state or
    // database.
    auto parsed = parse_patch(patch);
    if (!parsed) return Err(parsed.error());
    // Held to the end, so the lock state tested below cannot change before the commit.
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    VaultState& state = **guard;
    auto saved = db.with_conn([&](Connection& conn) -> std::expected<VaultSettings, std::string> {
        const std::string scope = scope_of(conn);
        auto row = ensure_vault_meta_row(conn, scope);
        if (!row) return Err(row.error());
        const VaultSettings current = settings_of(*row);
        const VaultSettings next = patched(current, *parsed);
        // A locked vault still accepts settings that are equally strict or stricter; only a
        // loosening change needs it unlocked.
        if (!state.unlocked() && loosens(current, next)) return Err(std::string(kLooseningRefused));
        apply_settings_to_meta(next, *row);
        row->updated_at = now_unix_millis();
        // The synced stamp moves only if a synced setting differs, so a purely local change does
        // not pass for a newer synced one.
        if (syncable_settings(next) != syncable_settings(current)) set_synced_settings_stamp(*row, row->updated_at);
        // Counts saves, not differences: a patch that changes nothing still takes rev from 4 to 5.
        row->rev += 1;
        {
            auto tx = sync::store::Transaction::begin(conn);
            // The row and its queued sync record share one transaction; every error return below
            // leaves before commit, so neither is committed alone.
            if (!tx) return Err(tx.error());
            if (auto w = upsert_vault_meta(conn, *row); !w) return Err(w.error());
            // The sync record needs the key in memory. Without it, or without a kdf on the row,
            // the change is saved locally and nothing is queued here.
            if (row->kdf && state.dek)
                if (auto q = enqueue_meta_wire_db(conn, scope, row->vault_id, *state.dek, *row); !q)
                    return Err(q.error());
            if (auto c = tx->commit(); !c) return Err(c.error());
        }
        refresh_snapshot_for_conn(conn, scope);
        return next;
    });
    if (!saved) return Err(saved.error());
    // Done after the commit, so a failed save leaves the old lock timeout in force.
    state.mirror_lock_settings(saved->lock_timeout_minutes, saved->lock_timeout_chosen);
    return settings_out(*saved);
}

std::expected<void, std::string> vault_touch_activity(SharedVault& shared) {
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    (*guard)->touch();
    return {};
}

void register_commands(command::CommandTable& table) {
    // The listed names pair by position with the handler's parameters, so a changed signature
    // needs the same change in its list.
    table.bind_fn("vault_status", &status_cmd, {"state", "db"});
    table.bind_fn("vault_settings_get", &settings_get_cmd, {"state", "db"});
    table.bind_fn("vault_settings_set", &settings_set_cmd, {"state", "db", "patch"});
    table.bind_fn("vault_touch_activity", &touch_cmd, {"state"});
    table.bind_fn("vault_lock", &lock_cmd, {"state"});
    register_master_commands(table);
    register_item_commands(table);
    vault_export_ticket::register_commands(table);
    secure_storage::register_commands(table);
}

}  // namespace quorvy::vault
