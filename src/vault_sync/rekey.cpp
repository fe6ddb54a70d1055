/*
 * Decides how a remote key block stands to the local one by comparing key checks and epochs and
 * then consulting the keys this device can open. rekey_state drives it: it reads the scope's meta
 * row and the staged meta change, builds the ring with local_ring, asks own_rekey_unacked about
 * the outbox, and hands all of it to classify. Without a key it compares the two blocks' fields
 * only. open_settings uses the same ring to read a payload's settings.
 */
#include "vault_sync/rekey.hpp"

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "sync/engine/vault_records.hpp"
#include "vault/key_block.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_sync::rekey {
namespace {

using Err = std::unexpected<std::string>;
using vault_core::keyblock::VaultKdf;

auto log() { return common::logger("quorvy::vault_sync"); }

KeyRing single(std::uint64_t epoch, const Dek& key) {
    KeyRing ring;
    ring.entries.emplace_back(epoch, key);
    return ring;
}

// A block that fails to parse and one that is absent both come back as nullopt, so classify
// answers NotRekey for either instead of reporting an error.
std::optional<VaultKdf> parsed(const Json& value) {
    auto block = VaultKdf::parse(value);
    if (!block || !*block) return std::nullopt;
    return std::move(**block);
}

}  // namespace

std::string_view to_string(RemoteKeyClass c) {
    switch (c) {
        case RemoteKeyClass::Same: return "Same";
        case RemoteKeyClass::Known: return "Known";
        case RemoteKeyClass::Adoptable: return "Adoptable";
        case RemoteKeyClass::Unverified: return "Unverified";
        case RemoteKeyClass::NotRekey: return "NotRekey";
    }
    return "NotRekey";
}

// Adoption relies on the order of the entries: the first is the current key and the second the one
// before it. A missing meta row is an error here, while a row without a key block gives a ring of
// the given key at epoch 1.
std::expected<KeyRing, std::string> local_ring(Connection& conn, std::string_view scope, const Dek& key) {
    auto row = vault::get_vault_meta(conn, scope);
    if (!row) return Err(row.error());
    if (!*row) return Err(std::string("vault_not_protected"));
    auto block = vault::kdf_of(**row);
    if (!block) return Err(block.error());
    if (!*block) return single(1, key);
    auto ring = vault_core::rekey::key_ring((*row)->vault_id, **block, key);
    if (!ring) {
        log()->error("vault-sync: the local keyblock's chain does not open ({}); reading with the current key only",
                     ring.error());
        // The block's own epoch is kept rather than 1, because classify looks ring keys up by
        // epoch.
        return single((*block)->effective_epoch(), key);
    }
    return std::move(*ring);
}

// Walks the queued meta upserts until one carries a key block with this key check. Rows that are
// not readable JSON, lack a string payload or do not decode are skipped, so one odd row cannot
// hide a later match; only database errors end the search early.
std::expected<bool, std::string> own_rekey_unacked(Connection& conn, std::string_view scope,
                                                   std::string_view key_check) {
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT fields FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 "
                                         "AND entity_id = ?3 AND op = 'upsert'");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind_all(scope, sync::vault_records::kEntityType, sync::vault_records::kMetaItemId); !b)
        return Err(b.error());
    for (;;) {
        auto more = stmt->step();
        if (!more) return Err(more.error());
        if (!*more) return false;
        auto fields = common::json::read(stmt->column_text(0));
        if (!fields || !fields->is_object()) continue;
        auto set = fields->find("set");
        if (set == fields->end() || !set->is_object()) continue;
        auto payload = set->find("payload");
        if (payload == set->end() || !payload->is_string()) continue;
        auto decoded = vault_core::wire::MetaPayload::decode(payload->get_ref<const std::string&>());
        if (!decoded || !decoded->kdf.is_object()) continue;
        auto check = decoded->kdf.find("keyCheck");
        if (check != decoded->kdf.end() && check->is_string() &&
            common::ct_equal(check->get_ref<const std::string&>(), key_check))
            return true;
    }
}

// The order of the tests matters: equal key checks settle the matter before any epoch is compared,
// and the ring is searched before the proof is verified.
RemoteKeyClass classify(std::string_view vault_id, const Json& local_block, const KeyRing& ring,
                        const Json& remote_block, bool own_unacked) {
    auto local = parsed(local_block);
    auto remote = parsed(remote_block);
    if (!local || !remote) return RemoteKeyClass::NotRekey;
    if (local->key_check == remote->key_check) return RemoteKeyClass::Same;
    const std::uint64_t r = remote->effective_epoch();
    // With a local block at epoch 3 and a ring that also holds epoch 2, a remote block at epoch 2
    // with that key's check is Known.
    if (ring.has_key_check(vault_id, r, remote->key_check)) return RemoteKeyClass::Known;
    if (local->v < 2 && remote->v < 2) return RemoteKeyClass::NotRekey;
    // An older epoch counts as Known even when the ring has no matching key: remote 2 against
    // local 3 is never offered for adoption.
    if (r < local->effective_epoch()) return RemoteKeyClass::Known;
    auto verdict = vault_core::rekey::verify_from_ring(vault_id, ring, *remote);
    if (!verdict) return RemoteKeyClass::Unverified;
    if (!*verdict) return RemoteKeyClass::Adoptable;
    // A set verdict is accepted only while this device's own re-key still waits in the outbox;
    // otherwise the remote block stays Unverified.
    return own_unacked ? RemoteKeyClass::Adoptable : RemoteKeyClass::Unverified;
}

std::optional<Json> open_settings(const KeyRing& ring, std::string_view vault_id,
                                  const vault_core::wire::MetaPayload& payload) {
    // The associated data is derived from the payload's own key block, so settings paired with a
    // different block do not open. Keys are tried in ring order, the current one first.
    auto aad = vault_core::aad::settings_aad(vault_id, payload.kdf);
    if (!aad) return std::nullopt;
    for (const auto& [epoch, key] : ring.entries)
        if (auto opened = vault_core::item::decrypt_blob(key.bytes(), *aad, payload.sn, payload.sc))
            return std::move(*opened);
    return std::nullopt;
}

std::expected<std::optional<std::string>, std::string> rekey_state(Connection& conn, std::string_view scope,
                                                                   const Dek* key) {
    using Answer = std::optional<std::string>;
    auto row = vault::get_vault_meta(conn, scope);
    if (!row) return Err(row.error());
    if (!*row) return Answer{};
    auto block = vault::kdf_of(**row);
    if (!block || !*block) return Answer{};
    auto staged = sync::vault_records::staged_for(conn, sync::vault_records::kMetaItemId);
    if (!staged) return Err(staged.error());
    const sync::vault_records::StagedChange* latest = nullptr;
    // The last change that is not a deletion wins, in the order staged_for returns them. The
    // pointer refers into the staged vector, which must outlive it.
    for (const auto& change : *staged)
        if (!change.deleted) latest = &change;
    if (!latest) return Answer{};
    auto payload = vault_core::wire::MetaPayload::decode(latest->data);
    if (!payload) return Answer{};
    if (key) {
        auto ring = local_ring(conn, scope, *key);
        if (!ring) return Err(ring.error());
        auto local_value = (*block)->to_value();
        if (!local_value) return Err(local_value.error());
        // The local block's own key check is passed, so the question is whether this very block is
        // still queued.
        auto own = own_rekey_unacked(conn, scope, (*block)->key_check);
        if (!own) return Err(own.error());
        switch (classify((*row)->vault_id, *local_value, *ring, payload->kdf, *own)) {
            case RemoteKeyClass::Adoptable: return Answer("verified");
            case RemoteKeyClass::Unverified: return Answer("unverified");
            default: return Answer{};
        }
    }
    // While locked nothing can be verified, so a different key check at the same or a later epoch
    // is enough for "pending". With local epoch 2, a remote version 2 block at epoch 2 or 3
    // qualifies and one at epoch 1 does not.
    auto remote = parsed(payload->kdf);
    if (remote && remote->key_check != (*block)->key_check && remote->v >= 2 &&
        remote->effective_epoch() >= (*block)->effective_epoch())
        return Answer("pending");
    return Answer{};
}

}  // namespace quorvy::vault_sync::rekey
