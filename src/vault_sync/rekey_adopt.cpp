// Adopting a re-key made on another device with the user's typed secret.
#include <sqlite3.h>

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/key_block.hpp"
#include "vault/rekey.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/wrap.hpp"
#include "vault_sync/drain_meta.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/sql.hpp"

namespace quorvy::vault_sync::rekey {
namespace {

using Err = std::unexpected<std::string>;
using vault_core::keyblock::VaultKdf;
using sync::vault_records::StagedChange;
namespace vr = sync::vault_records;

auto log() { return common::logger("quorvy::vault_sync"); }

// Returned when the typed secret opens the remote block but the vault's current key is not held,
// and the two blocks look related. Holding the old key is what lets the descent be checked.
constexpr std::string_view kUnlockOldFirst = "vault_rekey_unlock_old_first";

// Runs before the pending ids are read, so an item queued only by a sweep is not queued again
// after adoption. Rows whose fields are not valid JSON stay.
constexpr std::string_view kDropSweeps =
    "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert'\n"
    "            AND json_valid(fields) AND json_extract(fields, '$.sweep') = 1";
// DISTINCT makes an item with several queued upserts appear once. The meta row is excluded because
// adopt handles it separately.
constexpr std::string_view kPendingItems =
    "SELECT DISTINCT entity_id FROM outbox\n"
    "                  WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert' AND entity_id != ?3";
// Touches upserts only; a queued deletion of the same entity stays in the outbox.
constexpr std::string_view kDropPending =
    "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert' AND entity_id = ?3";

std::string check_of(std::string_view vault_id, const Dek& key) { return vault_core::wrap::key_check(vault_id, key); }

// What adoption found in the staged meta rows.
struct Staged {
    // Holds the deleted changes too, since adoption clears every one of them.
    std::vector<StagedChange> rows;
    // Points into rows, so it is set only after rows has its final contents; adding to rows or
    // copying the struct would leave it pointing at the wrong place.
    const StagedChange* latest = nullptr;
};

std::expected<std::vector<std::string>, std::string> pending_item_ids(Connection& conn, std::string_view scope) {
    auto stmt = sync::Statement::prepare(conn, kPendingItems);
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind_all(scope, vr::kEntityType, vr::kMetaItemId); !b) return Err(b.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err(row.error());
        if (!*row) return ids;
        ids.push_back(stmt->column_text(0));
    }
}

// The remote ring's first entry, its other entries, then the local ring's
// keys that the remote ring does not hold (this device's own unacknowledged
// re-key among them); none unless the remote block links from the local
// ring's previous key.
std::expected<std::optional<KeyRing>, std::string> sibling_ring(Connection& conn, std::string_view scope,
                                                                std::string_view vault_id, const Dek& held,
                                                                const VaultKdf& remote, const KeyRing& remote_ring) {
    auto local = local_ring(conn, scope, held);
    if (!local) return Err(local.error());
    // Two re-keys made at the same time share a parent, which is the second local entry. If this
    // device went from epoch 2 to 3 and the remote block did the same, the local ring starts 3, 2
    // and the remote link must start from the key at 2. A ring of one key has no parent to test.
    if (local->entries.size() < 2) return std::optional<KeyRing>{};
    const auto& [prev_epoch, prev_key] = local->entries[1];
    const Dek& newest = remote_ring.entries.front().second;
    if (!vault_core::rekey::direct_link_from_held(vault_id, prev_key.bytes(), prev_epoch, remote, newest.bytes()))
        return std::optional<KeyRing>{};
    log()->warn("vault-sync: another device re-keyed at the same time and the server took its key; adopting it");
    KeyRing ring;
    // The remote key goes in first because adopt takes the front entry as the new vault key.
    ring.entries.push_back(remote_ring.entries.front());
    for (std::size_t i = 1; i < remote_ring.entries.size(); ++i)
        ring = KeyRing::with_older(std::move(ring), remote_ring.entries[i].first, remote_ring.entries[i].second);
    for (const auto& [epoch, key] : local->entries) {
        const std::string check = check_of(vault_id, key);
        bool known = false;
        // Keys are matched by key check and not by epoch: both siblings may sit at epoch 3 with
        // different keys, and comparing epochs would drop the local one, under which items here
        // may be sealed.
        for (const auto& [e, k] : remote_ring.entries) known = known || common::ct_equal(check_of(vault_id, k), check);
        if (!known) ring = KeyRing::with_older(std::move(ring), epoch, key);
    }
    return std::optional<KeyRing>(std::move(ring));
}

// The adoption transaction, with the ring's first key as the new key.
std::expected<void, std::string> adopt(Connection& conn, std::string_view scope, const vault::VaultMetaRow& row,
                                       const vault_core::wire::MetaPayload& payload, const VaultKdf& remote,
                                       const Staged& staged, const KeyRing& ring) {
    const Dek& key = ring.entries.front().second;
    // Checked before anything is written: the front of the ring has to be the key the remote block
    // names, whichever way the ring was put together.
    if (!common::ct_equal(check_of(row.vault_id, key), remote.key_check)) return Err(std::string(kRekeyUnverified));
    // Settings are opened and merged ahead of the transaction, so a payload that does not open
    // ends the adoption with the database untouched.
    auto remote_settings = open_settings(ring, row.vault_id, payload);
    if (!remote_settings) return Err(std::string("remote settings do not open"));
    auto next = merged_with_remote_settings(row, payload.kdf, *remote_settings, staged.latest->updated_at);
    if (!next) return Err(next.error());
    std::vector<std::int64_t> seqs;
    // Takes the seq of each staged meta row, not just the latest, so older and deleted ones do not
    // linger after the adoption.
    for (const auto& change : staged.rows) seqs.push_back(change.seq);

    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto r = sql::run(conn, kDropSweeps, scope, vr::kEntityType); !r) return Err(r.error());
    auto pending = pending_item_ids(conn, scope);
    if (!pending) return Err(pending.error());
    if (auto r = sql::run(conn, kDropPending, scope, vr::kEntityType, vr::kMetaItemId); !r) return Err(r.error());
    // Has to follow the delete directly, since sqlite3_changes64 reports the most recent write and
    // a later statement would replace the count.
    const bool meta_was_pending = sqlite3_changes64(conn.handle()) > 0;
    if (auto w = vault::upsert_vault_meta(conn, *next); !w) return Err(w.error());
    // The block is checked in the database against the remote one before any item is re-sealed, so
    // a mismatch returns ahead of the commit.
    if (auto v = vault::verify_kdf_block_in_db(conn, scope, remote); !v) return Err(v.error());
    if (auto b = vault::adopt_meta_bookkeeping(conn, scope, staged.latest->version, staged.latest->server_seq); !b)
        return Err(b.error());
    if (auto c = vr::clear_staged(conn, seqs); !c) return Err(c.error());
    // The whole ring is passed because items may still be sealed under different older keys, while
    // the new key is the one they all end up under. This comes before the loop below, which reads
    // the rows back and queues them.
    if (auto r = vault_rekey::reseal_items(conn, scope, ring.entries, key); !r) return Err(r.error());
    for (const auto& id : *pending) {
        auto item = vault::get_item_row(conn, scope, id);
        if (!item) return Err(item.error());
        // An item that is gone, deleted or without data has nothing to upload, so its queued
        // upsert is dropped. With a and b pending and b deleted here, a is queued again under the
        // new key and b's upsert is removed.
        if (!*item || (*item)->deleted || !(*item)->data) {
            if (auto r = sql::run(conn, kDropPending, scope, vr::kEntityType, id); !r) return Err(r.error());
            continue;
        }
        if (auto w = vault::upsert_item_row(conn, **item, &key); !w) return Err(w.error());
    }
    // The dropped meta upsert was built before the adoption, so a fresh one is made from the
    // merged row. If none was queued, no meta upload is added.
    if (meta_was_pending)
        if (auto q = vault::enqueue_meta_wire_db(conn, scope, row.vault_id, key, *next); !q) return Err(q.error());
    if (auto c = tx->commit(); !c) return Err(c.error());
    log()->info("vault-sync: adopted the re-key from another device (key epoch {})", remote.effective_epoch());
    return {};
}

// A chain link in the remote block from the local epoch to its own key.
bool links_from(const VaultKdf& remote, std::uint64_t local_epoch) {
    // Compares fields and verifies no proof, which is enough because the answer only picks between
    // two errors. With local epoch 2 and a remote block at 3, a link from 2 to 3 carrying the
    // remote key check matches.
    for (const auto& link : remote.rekey_proof)
        if (link.from == local_epoch && link.epoch == remote.effective_epoch() && link.key_check == remote.key_check)
            return true;
    return false;
}

}  // namespace

// An empty answer means there is nothing to adopt with this secret, and the caller's key stays in
// use; an error means a staged block could not be read, was refused or failed to be written.
std::expected<std::optional<Dek>, std::string> adopt_with_secret(Connection& conn, std::string_view scope,
                                                                 std::string_view secret, const Dek* held) {
    using Answer = std::optional<Dek>;
    auto meta = vault::get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string("vault_not_protected"));
    const vault::VaultMetaRow& row = **meta;
    const std::string& vault_id = row.vault_id;
    auto local_read = vault::kdf_of(row);
    if (!local_read) return Err(local_read.error());
    if (!*local_read) return Answer{};
    const VaultKdf& local = **local_read;

    Staged staged;
    auto rows = vr::staged_for(conn, vr::kMetaItemId);
    if (!rows) return Err(rows.error());
    staged.rows = std::move(*rows);
    for (const auto& change : staged.rows)
        if (!change.deleted) staged.latest = &change;
    if (!staged.latest) return Answer{};
    auto payload = vault_core::wire::MetaPayload::decode(staged.latest->data);
    if (!payload) return Err(payload.error());
    auto remote_read = VaultKdf::parse(payload->kdf);
    if (!remote_read) return Err(remote_read.error().to_unlock_token());
    if (!*remote_read) return Answer{};
    const VaultKdf& remote = **remote_read;

    const std::uint64_t local_epoch = local.effective_epoch();
    const std::uint64_t remote_epoch = remote.effective_epoch();
    // Local epoch 3 against remote 2 ends here, while an equal epoch with another key check goes
    // on, since it may be a concurrent re-key.
    if (remote.key_check == local.key_check || remote.v < 2 || remote_epoch < local_epoch) return Answer{};

    auto opened = vault::open_with_secret(vault_id, remote, secret);
    // A secret that does not open the remote block is no error, as it may simply be the one for
    // the local block.
    if (!opened) return Answer{};
    const Dek new_key = std::move(opened->dek);
    auto remote_ring = vault_core::rekey::key_ring(vault_id, remote, new_key);
    if (!remote_ring) return Err(std::string(kRekeyUnverified));

    std::optional<KeyRing> chosen;
    // The remote chain itself yields the local key, which proves descent without a held key, so
    // this path also works while the vault is locked.
    if (remote_ring->has_key_check(vault_id, local_epoch, local.key_check)) {
        chosen = std::move(*remote_ring);
    } else {
        auto own = own_rekey_unacked(conn, scope, local.key_check);
        if (!own) return Err(own.error());
        const bool concurrent = *own && remote_epoch == local_epoch;
        // The held key counts only if it matches the local block's key check; a key from another
        // state of the vault cannot vouch for the remote block.
        const bool kept = held && common::ct_equal(check_of(vault_id, *held), local.key_check);
        if (!kept) {
            if (concurrent || links_from(remote, local_epoch)) return Err(std::string(kUnlockOldFirst));
            return Err(std::string(kRekeyUnverified));
        }
        if (vault_core::rekey::direct_link_from_held(vault_id, held->bytes(), local_epoch, remote, new_key.bytes())) {
            // The held key joins the ring behind the new one, so items sealed under it can be
            // opened for re-sealing.
            chosen = KeyRing::with_older(std::move(*remote_ring), local_epoch, *held);
        } else if (concurrent) {
            auto sibling = sibling_ring(conn, scope, vault_id, *held, remote, *remote_ring);
            if (!sibling) return Err(sibling.error());
            chosen = std::move(*sibling);
        }
        if (!chosen) {
            log()->error(
                "vault-sync: a staged keyblock opens with the typed secret but does not descend from this vault's "
                "key \u2014 refused");
            return Err(std::string(kRekeyUnverified));
        }
    }
    if (auto done = adopt(conn, scope, row, *payload, remote, staged, *chosen); !done) return Err(done.error());
    // Runs after the commit, so it works from the adopted state, and its outcome does not alter
    // the answer.
    vault_rekey::rewrite_snapshots(conn, scope);
    return Answer(chosen->entries.front().second);
}

}  // namespace quorvy::vault_sync::rekey
