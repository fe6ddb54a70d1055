/*
 * Moves a local vault into the scope of the signed-in account and queues its syncing items.
 * Enrolment checks the vault, the session and the server's meta record first, holding the vault
 * lock only for short reads, then repeats the vault checks and does all its writes in one
 * transaction. The lock generation noted at the start shows after the network request whether the
 * vault has been locked meanwhile. The helpers settle which items sync and whether the vault
 * counts as migrated.
 */
#include "vault_sync/enroll.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/notify.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault_sync/scope.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
namespace vr = sync::vault_records;

auto log() { return common::logger("quorvy::vault_sync"); }

// The pre-checks of enrolment, run before the request and again before its
// transaction: the current scope's protected, migrated meta row.
std::expected<vault::VaultMetaRow, std::string> enrollable_meta(vault::Connection& conn) {
    auto meta = vault::get_vault_meta(conn, scope_of(conn));
    if (!meta) return Err(meta.error());
    // A scope without a meta row is reported as a locked vault, ahead of the checks that need the
    // row.
    if (!*meta) return Err(std::string(vault::kVaultLocked));
    if (!(*meta)->kdf) return Err(std::string(kNotProtected));
    auto migrated = is_migrated(conn, (*meta)->vault_id);
    if (!migrated) return Err(migrated.error());
    if (!*migrated) return Err(std::string(kNotMigrated));
    return std::move(**meta);
}

}  // namespace

// Compares the stored id instead of testing for its presence, so a marker left by another vault
// does not count as migrated.
std::expected<bool, std::string> is_migrated(vault::Connection& conn, std::string_view vault_id) {
    auto value = vr::device_get(conn, "migrated_from");
    if (!value) return Err(value.error());
    return *value && **value == vault_id;
}

// The item's own mode beats the default: "on" syncs and "off" does not, whatever sync_default
// says, and any other mode follows the default. Without a key block nothing syncs.
bool item_syncs(const vault::VaultItemRow& row, const vault::VaultMetaRow& meta) {
    if (!meta.kdf) return false;
    if (row.sync_mode == "on") return true;
    return row.sync_mode != "off" && meta.sync_default == "on";
}

std::expected<void, std::string> invalidate_in(vault::Connection& conn) {
    return vr::invalidate(conn, scope_of(conn));
}

// Meant to run inside the caller's transaction: the rows are written one by one, and an error
// midway would otherwise leave some of them queued. Rows are found by scope, so they must carry it
// already.
std::expected<std::uint64_t, std::string> enqueue_all_in_db(vault::Connection& conn, std::string_view scope,
                                                            const vault::VaultMetaRow& meta, const vault::Dek& key) {
    // The ids are collected and the statement is closed before the first write, because the
    // upserts change the table it walks.
    std::vector<std::string> ids;
    {
        auto stmt = sync::Statement::prepare(conn, "SELECT id FROM vault_items WHERE workspace_id = ?1 AND deleted = 0");
        if (!stmt) return Err(stmt.error());
        if (auto b = stmt->bind_all(scope); !b) return Err(b.error());
        for (;;) {
            auto row = stmt->step();
            if (!row) return Err(row.error());
            if (!*row) break;
            ids.push_back(stmt->column_text(0));
        }
    }
    std::uint64_t queued = 0;
    for (const auto& id : ids) {
        auto row = vault::get_item_row(conn, scope, id);
        if (!row) return Err(row.error());
        if (!*row) continue;
        const bool on = item_syncs(**row, meta);
        // Items that do not sync are written as well, with a null key that leaves them unqueued.
        // Three live rows with one of them off give a count of 2.
        if (auto w = vault::upsert_item_row(conn, **row, on ? &key : nullptr); !w) return Err(w.error());
        if (on) ++queued;
    }
    return queued;
}

// Nothing means that enrolment may go on, which includes a record that does not say found: true. A
// found record without a usable id is refused as offline, another id as a conflict, and the same
// id with a newer build's payload as needing an update.
std::optional<std::string_view> enroll_vault_id_check(const Json& record, std::string_view vault_id) {
    if (!record.is_object()) return std::nullopt;
    auto found = record.find("found");
    if (found == record.end() || !found->is_boolean() || !found->get<bool>()) return std::nullopt;
    auto id = record.find("vault_id");
    if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) return kOffline;
    if (id->get_ref<const std::string&>() != vault_id) return kVaultIdConflict;
    auto payload = record.find("payload");
    if (payload != record.end() && payload->is_string() &&
        staged_payload_is_newer(true, payload->get_ref<const std::string&>()))
        return kUpdateRequired;
    return std::nullopt;
}

std::expected<Json, std::string> vault_sync_enroll(framework::AppHandle& app, sync::SyncDb& db,
                                                   vault::SharedVault& shared, sync::engine::EngineState& engine,
                                                   std::string_view user_id) {
    const std::string_view asked = common::trim_unicode_space(user_id);
    if (asked.empty()) return Err(std::string(kInvalidInput));

    std::uint64_t generation = 0;
    {
        auto guard = lock_vault(shared);
        if (!guard) return Err(guard.error());
        // Noted before the key is copied, so the later comparison covers the whole time from here
        // to the writes.
        generation = (*guard)->lock_generation;
    }
    std::optional<vault::Dek> key;
    {
        auto guard = lock_vault(shared);
        if (!guard) return Err(guard.error());
        if (!(*guard)->dek) return Err(std::string(vault::kVaultLocked));
        // A copy, so that the vault lock need not be held during the network request and the key
        // is still at hand for queueing.
        key = *(*guard)->dek;
    }

    auto checked = db.with_conn([](vault::Connection& conn) { return enrollable_meta(conn); });
    if (!checked) return Err(checked.error());
    const std::string vault_id = checked->vault_id;

    // The scope is the session's own account, never one the page names.
    auto auth = engine.auth();
    if (!auth || !auth->user_id) return Err(std::string(kOffline));
    const std::string session_user(common::trim_unicode_space(*auth->user_id));
    if (session_user.empty()) return Err(std::string(kOffline));
    // Both sides are trimmed before this comparison, so surrounding spaces alone do not cause a
    // refusal.
    if (asked != session_user) return Err(std::string(kNotSignedInUser));
    const std::string target = "vault:" + session_user;

    // Runs with neither the vault nor the database held. Both may change meanwhile, which is why
    // the lock generation and the meta row are checked again below.
    auto record = sync::CloudTarget::new_vault(*auth).fetch_meta();
    if (!record) return Err(std::string(kOffline));
    if (auto refused = enroll_vault_id_check(*record, vault_id)) return Err(std::string(*refused));

    {
        auto guard = lock_vault(shared);
        if (!guard) return Err(guard.error());
        if (auto still = vault::still_unlocked_since(**guard, generation); !still) return Err(still.error());
    }

    auto queued = db.with_conn([&](vault::Connection& conn) -> std::expected<std::uint64_t, std::string> {
        auto meta = enrollable_meta(conn);
        if (!meta) return Err(meta.error());
        auto tx = sync::store::Transaction::begin(conn);
        if (!tx) return Err(tx.error());
        // Has to come before the queueing, which selects rows by the target scope and would miss
        // those still under the local one. An error in any step returns before the commit, so
        // scope, device values and queue change together.
        if (auto r = vr::restamp_scope_in(conn, vault::kLocalScope, target); !r) return Err(r.error());
        if (auto r = vr::device_set(conn, "scope_id", target); !r) return Err(r.error());
        if (auto r = vr::device_set(conn, "enrolled_at", std::to_string(vault::now_unix_millis())); !r)
            return Err(r.error());
        auto n = enqueue_all_in_db(conn, target, *meta, *key);
        if (!n) return Err(n.error());
        if (auto c = tx->commit(); !c) return Err(c.error());
        return *n;
    });
    if (!queued) return Err(queued.error());
    log()->info("vault-sync: enrolled into {}, {} records queued", target, *queued);

    // Follows the commit, so that whoever is woken finds the queued records in place.
    sync::engine::notify_outbox(app, target);
    Json out = Json::object();
    out["scopeId"] = target;
    out["vaultId"] = vault_id;
    // A differing remote id was refused earlier, so the local id is the one that remains.
    out["adoptedRemoteVaultId"] = false;
    return out;
}

// Reads and writes nothing; enrolment relies on is_migrated and not on this answer.
Json vault_sync_migrate() {
    Json out = Json::object();
    out["state"] = "already";
    out["items"] = 0;
    out["tombstones"] = 0;
    out["backupPath"] = nullptr;
    return out;
}

}  // namespace quorvy::vault_sync
