/*
 * Decides how much of a staged meta row may enter the local one. Only the newest row of a group is
 * applied; the earlier ones are searched for a payload of a newer build and otherwise settled in
 * the same commit. The remote key block is first classified against the local ring, and its class
 * settles whether the settings are opened, the block is considered for adoption or the group
 * fails. Key block and settings then reach the database through one commit_meta call, while errors
 * go back to the caller, whose parking rule reads their text.
 */
#include "vault_sync/drain_meta.hpp"

#include "common/json_canonical.hpp"
#include "common/log.hpp"
#include "sync/records/store.hpp"
#include "vault/settings.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/merge.hpp"
#include "vault_core/wire.hpp"
#include "vault_core/wrap.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/row_merge.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;
using vault_core::keyblock::VaultKdf;
using rekey::RemoteKeyClass;

auto log() { return common::logger("quorvy::vault_sync"); }

constexpr std::string_view kUpdateRequired = "vault_update_required";

// Only these three settings take part in the merge, under the key names that the merged object is
// expected to carry.
Json local_settings(const vault::VaultMetaRow& row) {
    Json o = Json::object();
    o["syncDefault"] = row.sync_default;
    o["passkeysEnabled"] = row.passkeys_enabled;
    o["passkeyApproval"] = row.passkey_approval;
    return o;
}

std::vector<std::int64_t> seqs_of(const std::vector<sync::vault_records::StagedChange>& group) {
    std::vector<std::int64_t> out;
    for (const auto& c : group) out.push_back(c.seq);
    return out;
}

// The server's bookkeeping of a remote meta deletion, which is refused.
std::expected<GroupOutcome, std::string> refuse_deletion(Connection& conn, std::string_view scope,
                                                         const std::vector<std::int64_t>& seqs,
                                                         const sync::vault_records::StagedChange& newest) {
    log()->warn("vault-sync: refusing a remote __meta__ tombstone");
    // Taking over the server's version and clearing the staged rows must succeed together. With
    // the first alone, the same deletion would come up again on the next drain; with the second
    // alone, the local row would stay behind the server's version.
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto b = vault::adopt_meta_bookkeeping(conn, scope, newest.version, newest.server_seq); !b)
        return Err(b.error());
    if (auto c = sync::vault_records::clear_staged(conn, seqs); !c) return Err(c.error());
    if (auto c = tx->commit(); !c) return Err(c.error());
    return GroupOutcome::unchanged;
}

}  // namespace

// The update token has to stay bare. With the prefix it would match parks_group and wait out a
// growing delay, whereas bare it is retried on every drain.
std::string kdf_refused(std::string_view refusal) {
    if (refusal == kUpdateRequired) return std::string(refusal);
    return std::string(kKdfRefused) + std::string(refusal);
}

// The checks run from shape to content and stop at the first refusal, so the later ones can rely
// on a parsed block with at least one wrap.
std::optional<std::string> usable_kdf_block(const Json& remote, const Json& local, std::string_view vault_id,
                                            const Dek& key) {
    auto parsed = VaultKdf::parse(remote);
    if (!parsed) {
        const auto& e = parsed.error();
        // Other kinds of error leave as their unlock token, which kdf_refused can then compare
        // with the update token.
        if (e.kind() == vault_core::keyblock::WrapError::Kind::BadPassphrase)
            return "remote kdf unreadable (" + e.text() + ")";
        return e.to_unlock_token();
    }
    if (!*parsed) return std::string("remote kdf is absent");
    const VaultKdf& block = **parsed;
    if (!block.wraps.is_object() || block.wraps.empty()) return std::string("remote kdf carries no wraps");
    // An error and an absent slot are told apart: a malformed pass or recovery wrap is refused
    // here, a missing recovery wrap is accepted, and a missing pass wrap is refused by the next
    // check.
    for (std::string_view slot : {std::string_view("pass"), std::string_view("recovery")})
        if (auto w = block.wrap(slot); !w)
            return "remote kdf wrap " + std::string(slot) + " unusable (" + w.error().text() + ")";
    if (auto pass = block.wrap("pass"); !pass || !*pass) return std::string("remote kdf has no passphrase wrap");
    // Reaches wraps of any other name as well, which the slot check above does not look at.
    for (const auto& [name, value] : block.wraps.items())
        if (!value.is_object()) return "remote kdf wrap " + name + " is not an object";
    // The remote block may add wraps but not lose one. With pass and recovery here and only pass
    // there, adoption would take the recovery wrap away and is refused. A local block that is
    // absent or does not parse sets no such condition.
    if (auto local_block = VaultKdf::parse(local); local_block && *local_block)
        for (const auto& [name, value] : (*local_block)->wraps.items())
            if (!block.wraps.contains(name)) return "remote kdf drops the " + name + " wrap";
    // Ties the block to the key in use. Wraps made for another key would not lead to the one that
    // seals the local items.
    if (!common::ct_equal(vault_core::wrap::key_check(vault_id, key), block.key_check))
        return std::string("remote kdf keyCheck does not describe the live DEK");
    if (auto value = block.to_value(); !value) return value.error();
    return std::nullopt;
}

std::expected<vault::VaultMetaRow, std::string> merged_with_remote_settings(const vault::VaultMetaRow& row,
                                                                          const std::optional<Json>& kdf,
                                                                          const Json& remote_settings,
                                                                          std::int64_t remote_updated_at) {
    // The synced settings carry their own stamp: a device-only write to the
    // row must not make them win over a newer remote change.
    const std::int64_t local_stamp = vault::synced_settings_stamp(row);
    const Json merged =
        vault_core::merge::merge_settings(local_settings(row), remote_settings, local_stamp, remote_updated_at);
    auto next = merged_meta_row(row, kdf, merged);
    if (!next) return Err(next.error());
    // The later stamp is kept: 5000 here and 8000 remote leave 8000, so a change stamped 6000 that
    // arrives afterwards counts as older.
    vault::set_synced_settings_stamp(*next, std::max(local_stamp, remote_updated_at));
    return next;
}

std::expected<GroupOutcome, std::string> drain_meta(Connection& conn, std::string_view scope, const Dek* key,
                                                    const std::vector<sync::vault_records::StagedChange>& group) {
    if (group.empty()) return Err(std::string(kEmptyGroup));
    if (!key) return Err(std::string(vault::kVaultLocked));
    auto meta = vault::get_vault_meta(conn, scope);
    if (!meta) return Err(meta.error());
    if (!*meta) return Err(std::string("vault_not_protected"));
    const vault::VaultMetaRow& row = **meta;
    // Looks at each live row and runs before the deletion check, so a newer build's payload holds
    // the group back even when a deletion follows it.
    for (const auto& c : group)
        if (!c.deleted && vault::staged_payload_is_newer(true, c.data)) return Err(std::string(kUpdateRequired));

    const auto& newest = group.back();
    const auto seqs = seqs_of(group);
    if (newest.deleted) return refuse_deletion(conn, scope, seqs, newest);

    // Null stands for a row without a key block, and the classification and the checks below
    // receive it as such.
    Json local_block = nullptr;
    if (row.kdf) {
        auto value = common::json::read(*row.kdf);
        if (!value) return Err(value.error());
        local_block = std::move(*value);
    }
    auto payload = vault_core::wire::MetaPayload::decode(newest.data);
    if (!payload) return Err(payload.error());
    auto ring = rekey::local_ring(conn, scope, *key);
    if (!ring) return Err(ring.error());
    const std::string live_check = vault_core::wrap::key_check(row.vault_id, *key);
    auto own = rekey::own_rekey_unacked(conn, scope, live_check);
    if (!own) return Err(own.error());

    std::optional<Json> adopt;
    std::optional<Json> remote_settings;
    switch (rekey::classify(row.vault_id, local_block, *ring, payload->kdf, *own)) {
        case RemoteKeyClass::Same:
        case RemoteKeyClass::NotRekey: {
            // Opened before the key block is judged, so a payload whose settings do not open fails
            // here and its block is not considered.
            remote_settings = rekey::open_settings(*ring, row.vault_id, *payload);
            if (!remote_settings) return Err(std::string(kAeadFailed));
            switch (vault_core::merge::kdf_decision(local_block, payload->kdf, live_check)) {
                // Leaves adopt empty: the row keeps its own key block and takes part in the
                // settings merge all the same.
                case vault_core::merge::KdfDecision::KeepLocal: break;
                case vault_core::merge::KdfDecision::AdoptRemote:
                    if (auto refusal = usable_kdf_block(payload->kdf, local_block, row.vault_id, *key))
                        return Err(kdf_refused(*refusal));
                    adopt = payload->kdf;
                    break;
                case vault_core::merge::KdfDecision::Mismatch: return Err(std::string(kKdfMismatch));
            }
            break;
        }
        case RemoteKeyClass::Known:
            // The block of this class is not adopted. Settings that do not open are no error here,
            // unlike in the case above: the staged rows are settled without a new meta row, so the
            // group does not come back.
            remote_settings = rekey::open_settings(*ring, row.vault_id, *payload);
            if (!remote_settings) {
                if (auto c = commit_meta(conn, scope, seqs, newest, std::nullopt); !c) return Err(c.error());
                return GroupOutcome::unchanged;
            }
            break;
        // parks_group knows neither this text nor the next, so such a group stays staged and is
        // classified again on every drain.
        case RemoteKeyClass::Adoptable: return Err(std::string(kRekeyedElsewhere));
        case RemoteKeyClass::Unverified: return Err(std::string(kRekeyUnverified));
    }

    // Each case that gets this far has filled remote_settings, which the dereference relies on; a
    // new case must do so too or return.
    auto next = merged_with_remote_settings(row, adopt, *remote_settings, newest.updated_at);
    if (!next) return Err(next.error());
    if (auto c = commit_meta(conn, scope, seqs, newest, *next); !c) return Err(c.error());
    return GroupOutcome::merged;
}

}  // namespace quorvy::vault_sync
