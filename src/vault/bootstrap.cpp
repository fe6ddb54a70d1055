// The first protection of a vault: a new vault id, data key and key block.
#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/master.hpp"
#include "vault/master_support.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/vault_key.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
using namespace master_support;

auto log() { return common::logger("quorvy::vault::bootstrap"); }

// The new vault's meta row: default settings, the bridge settings taken over.
VaultMetaRow bootstrap_row(std::string_view scope, const PendingMaster& op, std::string kdf_text,
                           const std::optional<VaultMetaRow>& existing) {
    VaultMetaRow row;
    row.workspace_id = std::string(scope);
    row.vault_id = op.vault_id;
    row.kdf = std::move(kdf_text);
    // A row without a key block may already hold these settings; without the copy the new row
    // would carry the defaults.
    if (existing) {
        row.bridge_enabled = existing->bridge_enabled;
        row.bridge_token_hash = existing->bridge_token_hash;
        row.passkeys_enabled = existing->passkeys_enabled;
    }
    row.version = 2;
    row.updated_at = now_unix_millis();
    row.rev = 0;
    row.version_ctr = 1;
    row.server_seq.reset();
    return row;
}

}  // namespace

Json PreparedMaster::to_json() const {
    Json o = Json::object();
    o["handle"] = handle;
    o["words"] = words;
    o["kdfMs"] = kdf_ms;
    return o;
}

// A vault may get its first key block when it has no meta row, or a row without a key block and no
// encrypted items. Encrypted items without a key block mean their key is missing, and a fresh data
// key could not open them, so that case is an error of its own.
std::expected<void, std::string> ensure_bootstrap_eligible(Connection& conn, std::string_view scope) {
    auto row = get_vault_meta(conn, scope);
    if (!row) return Err(row.error());
    if (!*row) return {};
    if ((*row)->kdf) return Err(std::string(kMasterAlreadySet));
    auto items = has_encrypted_items(conn, scope);
    if (!items) return Err(items.error());
    if (*items) return Err(std::string(kKeyMissing));
    return {};
}

// First of two steps: builds the key material and parks it in the shared state under a new handle,
// writing no meta row. master_bootstrap_commit later redeems the handle.
std::expected<PreparedMaster, std::string> master_bootstrap_prepare(SharedVault& shared, sync::SyncDb& db,
                                                                    std::string_view passphrase,
                                                                    std::string_view confirm,
                                                                    std::optional<std::string_view> local_part) {
    {
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        sweep_pending(**guard);
        // Fails early, before the passphrase work. The answer can be out of date by the time of
        // the commit, which therefore checks again.
        auto eligible = db.with_conn([](Connection& conn) -> std::expected<void, std::string> {
            return ensure_bootstrap_eligible(conn, scope_of(conn));
        });
        if (!eligible) return Err(eligible.error());
    }
    auto pass = checked_passphrase(passphrase, confirm, local_part);
    if (!pass) return Err(pass.error());
    auto vault_id = common::uuid_v4();
    if (!vault_id) return Err(vault_id.error());
    auto key = random_dek();
    if (!key) return Err(key.error());

    // The state lock is free from here until the block is built, so others need not wait for the
    // key derivation. The time reported covers the recovery words and the block.
    const auto start = std::chrono::steady_clock::now();
    auto words = vault_key::generate_recovery_words();
    if (!words) return Err(words.error());
    auto block = build_master_block(*vault_id, *key, pass->view(), *words, 1);
    if (!block) return Err(block.error());
    const std::uint32_t kdf_ms = kdf_ms_since(start);

    auto handle = common::uuid_v4();
    if (!handle) return Err(handle.error());
    // The lock was given up above, so it is taken anew and the pending entries are swept again
    // before another is parked.
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    sweep_pending(**guard);
    (*guard)->park_pending_master(*handle, PendingMaster::bootstrap(*vault_id, std::move(*block), std::move(*key)));
    // The caller gets the recovery words here; the parked entry is handed the vault id, the block
    // and the key, but not the words.
    return PreparedMaster{*handle, std::move(*words), kdf_ms};
}

std::expected<void, std::string> master_bootstrap_commit(SharedVault& shared, sync::SyncDb& db,
                                                         std::string_view scope, std::string_view handle) {
    // Declared outside the locked block because the check at the end still needs its key block.
    PendingMaster op;
    {
        // Held through the write so that no user of a held key sees the new block first.
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        VaultState& state = **guard;
        auto taken = take_pending(state, handle, PendingKind::bootstrap);
        if (!taken) return Err(taken.error());
        op = std::move(*taken);
        auto written = db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
            // The meta row, the migration mark and the queued sync entry belong to one
            // transaction, so the new key block is not committed without its sync entry. Each
            // failure returns before the commit.
            auto tx = sync::store::Transaction::begin(conn);
            if (!tx) return Err(tx.error());
            // Repeated inside the transaction: another bootstrap may have been committed since the
            // prepare step, and its key block must not be overwritten.
            if (auto ok = ensure_bootstrap_eligible(conn, scope); !ok) return ok;
            auto existing = get_vault_meta(conn, scope);
            if (!existing) return Err(existing.error());
            auto value = op.kdf.to_value();
            if (!value) return Err(value.error());
            auto text = common::json::write_compact(*value);
            if (!text) return Err(text.error());
            const VaultMetaRow row = bootstrap_row(scope, op, std::move(*text), *existing);
            if (auto w = upsert_vault_meta(conn, row); !w) return w;
            if (auto m = mark_migrated(conn, op.vault_id); !m) return m;
            if (auto q = enqueue_meta_wire_db(conn, scope, op.vault_id, op.dek, row); !q) return q;
            return tx->commit();
        });
        if (!written) return Err(written.error());
        // A key held now belongs to an earlier state and does not match the block just written.
        // Locking drops the session to a state where the new block has to be used to unlock.
        if (state.unlocked()) {
            log()->info("vault: a new key block was committed while another key was held; locking");
            lock_now(state);
        }
    }
    // Checks the stored block against the one prepared, after the commit and without the state
    // lock. An error from here does not undo the write.
    return db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
        return verify_kdf_block_in_db(conn, scope, op.kdf);
    });
}

}  // namespace quorvy::vault
