/*
 * Builds the rows that a remote view leads to and commits them with their bookkeeping. merged_row,
 * adopted_row and merged_meta_row only compute a row, taking each remote field through small
 * readers that reject wrong types and unknown values. commit_drain and commit_meta then open a
 * transaction, write the row if there is one, record the newest staged version and server_seq, and
 * clear the group's staged rows. Since all of that shares one commit, a staged change is not
 * cleared without its effect being stored.
 */
#include "vault_sync/row_merge.hpp"

#include <algorithm>
#include <array>

#include "common/json_canonical.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/items.hpp"
#include "vault_core/aad.hpp"

namespace quorvy::vault_sync {
namespace {

using Err = std::unexpected<std::string>;

// A type outside this list never reaches a row: merged_row keeps the local type and adopted_row
// falls back to "custom".
constexpr std::array<std::string_view, 7> kKnownTypes{"password", "passkey", "note",        "sftp",
                                                      "custom",   "authHeader", "dbConnection"};
constexpr std::array<std::string_view, 3> kSyncModes{"on", "off", "inherit"};
constexpr std::array<std::string_view, 2> kApprovals{"app", "browser"};

// A string member of at least one character.
std::optional<std::string> text_member(const Json& obj, std::string_view key) {
    // Missing, non-string and empty members all read as absent, so an empty remote name cannot
    // blank a local one. The object test comes first because the JSON may be of any kind.
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

// A value outside the allowed list reads as absent, which leaves the choice of fallback to the
// caller.
std::optional<std::string> one_of(const Json& obj, std::string_view key, std::span<const std::string_view> allowed) {
    auto text = text_member(obj, key);
    if (!text || std::ranges::find(allowed, *text) == allowed.end()) return std::nullopt;
    return text;
}

std::optional<bool> bool_member(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// Empty when the member is missing or does not convert to a 64-bit integer; callers then choose
// their own revision.
std::optional<std::int64_t> rev_of(const Json& envelope) {
    if (!envelope.is_object()) return std::nullopt;
    auto it = envelope.find("rev");
    if (it == envelope.end()) return std::nullopt;
    return common::json::as_i64(*it);
}

// The bookkeeping and the clean-up that every item commit ends with.
std::expected<void, std::string> retire(Connection& conn, std::string_view item_id,
                                        const std::vector<std::int64_t>& seqs, const StagedChange& newest) {
    // Version and server_seq come from the newest staged row, while the clean-up covers exactly
    // the listed seqs, so a change outside the group stays staged.
    if (auto b = sync::vault_records::adopt_bookkeeping(conn, item_id, newest.version, newest.server_seq); !b)
        return b;
    return sync::vault_records::clear_staged(conn, seqs);
}

}  // namespace

bool is_known_item_type(std::string_view type) { return std::ranges::find(kKnownTypes, type) != kKnownTypes.end(); }

// Works on a copy of the local row, so fields the envelope lacks keep their local values and a
// failure leaves the caller's row as it was.
std::expected<VaultItemRow, std::string> merged_row(std::string_view vault_id, const Dek& key,
                                                    const VaultItemRow& local, const Json& envelope,
                                                    const Json& data) {
    VaultItemRow row = local;
    if (auto type = one_of(envelope, "type", kKnownTypes)) row.item_type = *type;
    if (auto name = text_member(envelope, "name")) row.name = *name;
    if (auto mode = one_of(envelope, "sync", kSyncModes)) row.sync_mode = *mode;
    if (auto fav = bool_member(envelope, "favorite")) row.favorite = *fav;
    if (auto created = text_member(envelope, "createdAt")) row.created_at = *created;
    // The envelope's revision is taken as it is; without one the local version moves on by one, so
    // 4 becomes 5.
    row.version = rev_of(envelope).value_or(local.version + 1);
    // Derived after the type is settled, because the index depends on both the type and the merged
    // data.
    auto idx = common::json::write_compact(vault::derive_index(row.item_type, data));
    if (!idx) return Err(idx.error());
    row.idx = std::move(*idx);
    row.updated_at = vault::now_unix_millis();
    row.deleted = false;
    // The associated data ties the ciphertext to this vault and item id, so data sealed for one
    // item does not open as another's.
    auto aad = vault_core::aad::item_aad(vault_id, row.id);
    if (!aad) return Err(aad.error());
    auto sealed = vault::encrypt_data(key, std::span<const std::uint8_t>(*aad), data);
    if (!sealed) return Err(sealed.error());
    row.nonce = std::move(sealed->first);
    row.data = std::move(sealed->second);
    return row;
}

// The nonce and ciphertext are stored as given, without sealing again, so they must already be
// under the vault's key and belong to this item id. With no local row to fall back on, each
// missing field gets a default.
VaultItemRow adopted_row(std::string_view item_id, std::string_view scope, std::string_view vault_id,
                         const Json& envelope, const Json& data, std::string nonce, std::string ciphertext) {
    VaultItemRow row;
    row.id = std::string(item_id);
    row.workspace_id = std::string(scope);
    row.vault_id = std::string(vault_id);
    row.item_type = one_of(envelope, "type", kKnownTypes).value_or("custom");
    row.name = text_member(envelope, "name").value_or(row.id);
    row.favorite = bool_member(envelope, "favorite").value_or(false);
    row.sync_mode = one_of(envelope, "sync", kSyncModes).value_or("inherit");
    row.created_at = text_member(envelope, "createdAt").value_or(vault::iso8601_now());
    row.version = rev_of(envelope).value_or(1);
    // A failed index becomes an empty object instead of an error, so the item is still adopted.
    row.idx = common::json::write_compact(vault::derive_index(row.item_type, data)).value_or("{}");
    row.nonce = std::move(nonce);
    row.data = std::move(ciphertext);
    row.updated_at = vault::now_unix_millis();
    row.deleted = false;
    // Left empty here; the bookkeeping step of the commit supplies the server's number.
    row.server_seq = std::nullopt;
    return row;
}

std::expected<VaultMetaRow, std::string> merged_meta_row(const VaultMetaRow& local, const std::optional<Json>& kdf,
                                                         const Json& settings) {
    VaultMetaRow row = local;
    // Without a key block the row keeps its current one and only the settings and the revision
    // change.
    if (kdf) {
        auto text = common::json::write_compact(*kdf);
        if (!text) return Err(text.error());
        row.kdf = std::move(*text);
    }
    if (auto mode = one_of(settings, "syncDefault", kSyncModes)) row.sync_default = *mode;
    if (auto on = bool_member(settings, "passkeysEnabled")) row.passkeys_enabled = *on;
    if (auto approval = one_of(settings, "passkeyApproval", kApprovals)) row.passkey_approval = *approval;
    row.updated_at = vault::now_unix_millis();
    // Counts up from the local revision whether or not a setting differs, so 7 becomes 8 on each
    // call.
    row.rev += 1;
    return row;
}

std::expected<bool, std::string> commit_drain(Connection& conn, std::string_view item_id,
                                              const std::vector<std::int64_t>& seqs, const StagedChange& newest,
                                              const WriteStep& step) {
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    bool answer = false;
    if (const auto* up = std::get_if<UpsertStep>(&step)) {
        // A null requeue key writes the row without queuing it. A caller that gives one must keep
        // the key alive until this returns, as the step only points to it.
        if (auto w = vault::upsert_item_row(conn, up->row, up->requeue_key); !w) return Err(w.error());
        answer = true;
    } else if (const auto* del = std::get_if<DeletionStep>(&step)) {
        // The server already holds the deletion: nothing is queued.
        auto changed = vault::tombstone_item_row(conn, del->scope, item_id, vault::now_unix_millis(), false);
        if (!changed) return Err(changed.error());
        // False means there was no live row to turn into a tombstone. That is not a failure: the
        // bookkeeping and clean-up below still run, as they do for a BookkeepingStep, which writes
        // no row.
        answer = *changed;
    }
    if (auto r = retire(conn, item_id, seqs, newest); !r) return Err(r.error());
    // The answer is given only once the commit succeeds, so true for an upsert means the row is
    // stored.
    if (auto c = tx->commit(); !c) return Err(c.error());
    return answer;
}

std::expected<void, std::string> commit_meta(Connection& conn, std::string_view scope,
                                             const std::vector<std::int64_t>& seqs, const StagedChange& newest,
                                             const std::optional<VaultMetaRow>& row) {
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    // With no row, the staged changes are still acknowledged and cleared, which retires a group
    // that changes nothing locally.
    if (row)
        if (auto w = vault::upsert_vault_meta(conn, *row); !w) return w;
    if (auto b = vault::adopt_meta_bookkeeping(conn, scope, newest.version, newest.server_seq); !b) return b;
    if (auto c = sync::vault_records::clear_staged(conn, seqs); !c) return c;
    return tx->commit();
}

}  // namespace quorvy::vault_sync
