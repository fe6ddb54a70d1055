// Re-key: the sign-in and sync checks, the two phases and the adoption.
#include "vault/rekey.hpp"

#include <algorithm>
#include <array>

#include "common/base64.hpp"
#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "framework/framework.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/vault_parked.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/items.hpp"
#include "vault/kdf_costs.hpp"
#include "vault/key_block.hpp"
#include "vault/master_support.hpp"
#include "vault/wiped.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault_rekey {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
namespace vr = sync::vault_records;

auto log() { return common::logger("quorvy::vault::rekey"); }

// One of these in the token's "amr" claim is enough for auth_verdict. The match is exact, so
// "TOTP" does not count as "totp".
constexpr std::array<std::string_view, 6> kSecondFactors = {"passkey", "totp", "otp", "hwk", "mfa", "swk"};

// The refusals that the user or the sync can clear without a new prepare. commit_core parks the
// pending entry again for these; after any other error the handle is spent.
bool retryable(std::string_view error) {
    return error == kSyncPending || error == kSecondFactorRequired || error == kReauthRequired;
}

std::string with_id(std::string_view prefix, std::string_view id) { return std::string(prefix) + std::string(id); }

// Collects the ids in full before the caller rewrites rows, so no read of vault_items is still
// stepping while the same table is updated. Tombstones and rows without a body are left out, since
// they hold nothing to seal again.
std::expected<std::vector<std::string>, std::string> live_item_ids(Connection& conn, std::string_view scope) {
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT id FROM vault_items WHERE workspace_id = ?1 AND deleted = 0 "
                                         "AND data IS NOT NULL ORDER BY id");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind(1, scope); !b) return Err(b.error());
    std::vector<std::string> ids;
    for (;;) {
        auto more = stmt->step();
        if (!more) return Err(more.error());
        if (!*more) return ids;
        ids.push_back(stmt->column_text(0));
    }
}

// The row, its body opened with the first key of the ring that opens it and
// sealed again under new_key; proven to open to the same body.
std::expected<vault::VaultItemRow, std::string> resealed_row(Connection& conn, std::string_view scope,
                                                             std::string_view id, const Ring& ring,
                                                             const Dek& new_key) {
    auto row = vault::get_item_row(conn, scope, id);
    if (!row) return Err(row.error());
    // The id was listed a moment ago, so a missing row fails the whole run instead of being
    // skipped.
    if (!*row) return Err(with_id(kItemVanished, id));
    vault::VaultItemRow out = std::move(**row);
    // The same associated data serves the open, the new seal and the proof. It binds the body to
    // this vault and item id, so both must stay as they are in the row.
    auto aad = vault_core::aad::item_aad(out.vault_id, out.id);
    if (!aad) return Err(aad.error());
    std::optional<Json> body;
    // The epoch is not used to choose a key: each one is tried in ring order until one opens the
    // body.
    for (const auto& [epoch, key] : ring) {
        auto opened = vault_core::item::decrypt_blob(key.bytes(), *aad, out.nonce.value_or(""), out.data.value_or(""));
        if (opened) {
            body = std::move(*opened);
            break;
        }
    }
    if (!body) {
        log()->error("vault: item {} does not open under the vault's key; re-key aborted, nothing changed", id);
        return Err(with_id(kItemUnreadable, id));
    }
    auto sealed = vault::encrypt_data(new_key, std::span<const std::uint8_t>(*aad), *body);
    if (!sealed) {
        vault::wipe_json_texts(*body);
        return Err(sealed.error());
    }
    // The caller overwrites the old ciphertext with this one, so it is opened again and compared
    // first. A seal that does not give the same body back must never reach the row.
    auto again = vault_core::item::decrypt_blob(new_key.bytes(), *aad, sealed->first, sealed->second);
    const bool same = again && common::json::deep_equal(*again, *body);
    // Both plaintext copies are wiped before the result is judged, so the failing path leaves none
    // behind. The comparison has to come before this, as it needs both.
    if (again) vault::wipe_json_texts(*again);
    vault::wipe_json_texts(*body);
    if (!same) return Err(std::string(vault::kKdfCorrupt));
    // Only the nonce and the data change; the other columns go back as they were read.
    out.nonce = std::move(sealed->first);
    out.data = std::move(sealed->second);
    return out;
}

// The item's own mode wins, and any value but "on" or "off" falls back to the vault's default. An
// item set to "off" stays out of sync even where sync_default is "on".
bool item_syncs(const vault::VaultItemRow& row, const VaultMetaRow& meta) {
    if (row.sync_mode == "on") return true;
    if (row.sync_mode == "off") return false;
    return meta.sync_default == "on";
}

// What prepare read while holding both locks.
struct PrepareBase {
    // The lock generation at the time of the read. prepare_core checks it again after the slow key
    // derivation, to notice a vault that was locked meanwhile.
    std::uint64_t generation = 0;
    std::string scope;
    std::string vault_id;
    VaultKdf block;
    // The stored key block as parsed JSON. It is parked with the pending entry, and commit_locked
    // compares it with the block stored then.
    Json block_value;
};

// Takes the vault state first and the database second, the order commit_core and adopt_core also
// use; the reverse order in one place could deadlock. Both are released on return, so the base is
// a copy that may be out of date by the time it is used.
std::expected<PrepareBase, std::string> read_prepare_base(SharedVault& shared, sync::SyncDb& db,
                                                          std::optional<std::string_view> token, std::int64_t now) {
    auto guard = vault::lock_state(shared);
    if (!guard) return Err(guard.error());
    if (!(*guard)->dek) return Err(std::string(vault::kVaultLocked));
    PrepareBase base;
    base.generation = (*guard)->lock_generation;
    return db.with_conn([&](Connection& conn) -> std::expected<PrepareBase, std::string> {
        base.scope = vault::scope_of(conn);
        auto row = vault::get_vault_meta(conn, base.scope);
        if (!row) return Err(row.error());
        if (!*row) return Err(std::string(vault::kVaultLocked));
        // Asked before the key block is parsed, so a vault that needs a newer build gets
        // kUpdateRequired and not a parse error.
        auto newer = vault::needs_newer_build(conn, &**row);
        if (!newer) return Err(newer.error());
        if (*newer) return Err(std::string(vault::kUpdateRequired));
        auto block = vault::kdf_of(**row);
        if (!block) return Err(block.error());
        if (!*block) return Err(std::string(vault::kMasterNotSet));
        // Run here so that a refusal comes before the slow derivation. The commit runs it again,
        // because this answer can be outdated by then.
        if (auto ok = preflight(conn, base.scope, token, now); !ok) return Err(ok.error());
        auto value = common::json::read((*row)->kdf.value_or("null"));
        if (!value) return Err(value.error());
        base.vault_id = (*row)->vault_id;
        base.block = std::move(**block);
        base.block_value = std::move(*value);
        // base is captured from the enclosing function, so a plain return would copy it; the move
        // is needed to hand it over.
        return std::move(base);
    });
}

// Both new secrets open the new block to exactly the new key.
bool self_test(std::string_view vault_id, const VaultKdf& block, const Dek& key, std::string_view pass,
               std::string_view phrase) {
    // Opening is not enough: each secret must yield this very key, or the items sealed under it
    // would be out of reach for that secret.
    for (std::string_view secret : {pass, phrase}) {
        auto opened = vault::open_with_secret(vault_id, block, secret);
        if (!opened || !opened->dek.equals(key)) return false;
    }
    return true;
}

// The checks and the rewrite of a commit, with the vault state held.
std::expected<RekeyReport, std::string> commit_locked(vault::VaultState& state, sync::SyncDb& db,
                                                      const vault::PendingMaster& op,
                                                      std::optional<std::string_view> token, std::int64_t now) {
    if (!state.dek) return Err(std::string(vault::kVaultLocked));
    // state.dek itself is left alone here, so a failed rewrite leaves the vault unlocked under the
    // key its items still use.
    const Dek old_key = *state.dek;
    return db.with_conn([&](Connection& conn) -> std::expected<RekeyReport, std::string> {
        const std::string scope = vault::scope_of(conn);
        auto row = vault::get_vault_meta(conn, scope);
        if (!row) return Err(row.error());
        if (!*row) return Err(std::string(vault::kVaultLocked));
        // The scope is looked up anew and may now lead to another vault than the one prepared for;
        // the pending block must not be written there.
        if ((*row)->vault_id != op.vault_id) return Err(std::string(vault::kHandleExpired));
        auto stored = common::json::read((*row)->kdf.value_or("null"));
        if (!stored) return Err(stored.error());
        // The new block was built from the one read at prepare. If the master password was changed
        // in between, writing it would undo that change, so the two blocks are compared as parsed
        // values and a difference ends the re-key.
        if (!op.extra || !common::json::deep_equal(*stored, *op.extra)) {
            log()->warn("vault: the keyblock moved between re-key prepare and commit; refusing");
            return Err(std::string(vault::kMasterChangedElsewhere));
        }
        // Time has passed since prepare: rows may have been staged or queued, and the sign-in may
        // have grown too old.
        if (auto ok = preflight(conn, scope, token, now); !ok) return Err(ok.error());
        // Comes after the last check and before the rewrite opens its transaction, so a refused
        // commit does not get this far.
        keep_pre_rekey_snapshot(conn);
        return rewrite_under_new_key(conn, scope, **row, old_key, op.dek, op.kdf);
    });
}

}  // namespace

Json RekeyReport::to_json() const {
    Json o = Json::object();
    o["items"] = items;
    o["queued"] = queued;
    o["keyEpoch"] = key_epoch;
    return o;
}

// No engine state and no sign-in both give an empty result. In the local scope that does no harm,
// since preflight returns before it looks at the token; elsewhere it becomes kReauthRequired.
std::optional<common::SecretBytes> token_of(const framework::AppHandle& app) {
    auto* engine = app.try_state<sync::engine::EngineState>();
    if (!engine) return std::nullopt;
    auto auth = engine->auth();
    if (!auth) return std::nullopt;
    return std::move(auth->token);
}

// The age of the sign-in is judged before its second factor. An old sign-in therefore asks for a
// new one even if it had a second factor, and kSecondFactorRequired means that the sign-in was
// recent enough.
std::expected<void, std::string> auth_verdict(std::optional<std::string_view> token, std::int64_t now) {
    const auto reauth = [] { return Err(std::string(kReauthRequired)); };
    if (!token) return reauth();
    const auto first = token->find('.');
    if (first == std::string_view::npos) return reauth();
    const auto second = token->find('.', first + 1);
    if (second == std::string_view::npos) return reauth();
    // The payload is the part between the first two dots. For "h.p.s" the dots are at 1 and 3, so
    // this takes one character from position 2, "p".
    std::string_view payload = token->substr(first + 1, second - first - 1);
    while (!payload.empty() && payload.back() == '=') payload.remove_suffix(1);
    // The decoder refuses padding, which is why trailing '=' signs are stripped first.
    auto bytes = common::base64::decode(payload, common::base64::Alphabet::url_safe,
                                        common::base64::Padding::forbidden);
    if (!bytes) return reauth();
    auto claims = common::json::read(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    // Wiped only after the parse, because the reader works on a view of these bytes.
    common::wipe(bytes->data(), bytes->size());
    if (!claims || !claims->is_object()) return reauth();
    auto at = claims->find("auth_time");
    if (at == claims->end()) return reauth();
    const auto auth_time = common::json::as_i64(*at);
    if (!auth_time) return reauth();
    // Wide arithmetic: both ends are outside input or a far clock.
    const __int128 age = static_cast<__int128>(now) - *auth_time;
    // Both limits are inclusive. A sign-in stamped 30 seconds after now has age -30 and passes
    // only if kMaxSignInSkew is at least 30.
    if (age > kMaxSignInAge || -age > kMaxSignInSkew) return reauth();
    // A missing claim, one that is not an array and entries that are not strings all count as no
    // second factor. ["pwd","totp"] passes, while ["pwd"] ends in kSecondFactorRequired.
    auto amr = claims->find("amr");
    if (amr != claims->end() && amr->is_array())
        for (const auto& method : *amr)
            if (method.is_string() &&
                std::ranges::find(kSecondFactors, method.get_ref<const std::string&>()) != kSecondFactors.end())
                return {};
    return Err(std::string(kSecondFactorRequired));
}

// Run by both prepare and commit, and it writes nothing. Waiting sync work is reported before the
// sign-in is judged, so a user is not sent to sign in again while the sync would still refuse the
// re-key.
std::expected<void, std::string> preflight(Connection& conn, std::string_view scope,
                                           std::optional<std::string_view> token, std::int64_t now) {
    // Parked rows, which can never apply as they are, do not hold a re-key back.
    auto staged = vr::waiting_count(conn);
    if (!staged) return Err(staged.error());
    if (*staged > 0) return Err(std::string(kSyncPending));
    // The local scope needs neither an empty outbox nor a sign-in; only the staged rows above can
    // hold it back.
    if (scope == vault::kLocalScope) return {};
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind_all(scope, vr::kEntityType); !b) return Err(b.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    // Every queued vault operation counts here, deletes included, whereas the rewrite drops only
    // upserts.
    if (*row && stmt->column_int(0) > 0) return Err(std::string(kSyncPending));
    return auth_verdict(token, now);
}

// Draws all the random input of a re-key up front and hands it to build_rekey as a value. Each
// salt and nonce gets its own draw, and one failed draw fails the whole, so no half-filled
// material gets out.
std::expected<vault_core::rekey::RekeyFresh, std::string> fresh() {
    vault_core::rekey::RekeyFresh out;
    auto key = vault::random_dek();
    if (!key) return Err(key.error());
    out.new_key = std::move(*key);
    for (std::span<std::uint8_t> part : {std::span<std::uint8_t>(out.pass_salt), std::span<std::uint8_t>(out.pass_nonce),
                                         std::span<std::uint8_t>(out.recovery_salt),
                                         std::span<std::uint8_t>(out.recovery_nonce),
                                         std::span<std::uint8_t>(out.prev_nonce)})
        if (auto drawn = vault_key::random_bytes(part); !drawn) return Err(drawn.error());
    out.now = vault::iso8601_now();
    return out;
}

// Works in three steps: read the base under the locks, derive and test the new block without them,
// then take the vault state again to park the result. The database keeps its old key block and
// items until commit_core is called with the returned handle.
std::expected<vault::PreparedMaster, std::string> prepare_core(SharedVault& shared, sync::SyncDb& db,
                                                               std::string_view current, std::string_view next,
                                                               std::string_view confirm,
                                                               std::optional<std::string_view> email_local,
                                                               std::optional<std::string_view> token,
                                                               std::int64_t now) {
    auto base = read_prepare_base(shared, db, token, now);
    if (!base) return Err(base.error());

    // The slow part, with neither lock held.
    auto opened = vault::open_with_secret(base->vault_id, base->block, current);
    if (!opened) return Err(opened.error());
    // The current secret may be the recovery phrase instead of the password; the flag tells the
    // check which one opened the block.
    auto pass = vault::check_new_master(db, base->scope, base->vault_id, base->block, opened->dek,
                                        opened->source == vault::DekSource::recovery, current, next, confirm,
                                        email_local);
    if (!pass) return Err(pass.error());
    auto words = vault_key::generate_recovery_words();
    if (!words) return Err(words.error());
    const common::SecretBytes phrase = vault::master_support::joined_phrase(*words);
    const vault::KdfParams params = vault::calibrated_wrap_costs();
    auto material = fresh();
    if (!material) return Err(material.error());
    auto built = vault_core::rekey::build_rekey(base->vault_id, base->block, opened->dek, pass->view(),
                                                phrase.view(), params, *material);
    if (!built) return Err(built.error());
    // Tested before the words are shown or anything is parked, since after a commit these two
    // secrets are what opens the new block.
    if (!self_test(base->vault_id, built->block, built->key, pass->view(), phrase.view()))
        return Err(std::string(vault::kKdfCorrupt));
    auto handle = common::uuid_v4();
    if (!handle) return Err(handle.error());

    auto guard = vault::lock_state(shared);
    if (!guard) return Err(guard.error());
    // The vault may have been locked during the derivation. A new key must not be parked in a
    // state that was locked since the base was read.
    if (auto same = vault::still_unlocked_since(**guard, base->generation); !same) return Err(same.error());
    auto op = vault::PendingMaster::rekey(base->vault_id, std::move(built->block), std::move(built->key),
                                          std::move(base->block_value));
    // now was taken before the derivation, so the time spent there comes off the lifetime: after 3
    // seconds of work, 3 seconds fewer remain for the commit.
    op.expires_at = now + vault::kPendingLifetimeSeconds;
    (*guard)->park_rekey(*handle, std::move(op));
    return vault::PreparedMaster{*handle, std::move(*words), 0};
}

// Holds the vault state from the lookup to the new key's installation, so nobody who takes that
// lock sees the rewritten database beside the old key.
std::expected<RekeyReport, std::string> commit_core(SharedVault& shared, sync::SyncDb& db, std::string_view handle,
                                                    std::optional<std::string_view> token, std::int64_t now) {
    auto guard = vault::lock_state(shared);
    if (!guard) return Err(guard.error());
    vault::VaultState& state = **guard;
    // Swept before the lookup, so an expired entry is answered like an unknown handle.
    vault::sweep_pending(state, now);
    auto it = state.pending.find(std::string(handle));
    if (it == state.pending.end()) return Err(std::string(vault::kHandleExpired));
    // Another flow's entry stays parked for its own command.
    if (it->second.kind != vault::PendingKind::rekey) return Err(std::string(vault::kHandleExpired));
    // Taken out before the work starts, so a handle serves one commit unless the failure is a
    // retryable one.
    vault::PendingMaster op = std::move(it->second);
    state.pending.erase(it);

    auto report = commit_locked(state, db, op, token, now);
    if (!report) {
        // The entry goes back with its old expires_at, so retries do not prolong its life.
        if (retryable(report.error())) state.pending.insert_or_assign(std::string(handle), std::move(op));
        return Err(report.error());
    }
    // Only after the database has committed. Installed earlier, a failed commit would leave the
    // memory with a key that opens none of the stored items.
    state.install_rekeyed_key(op.dek);
    return report;
}

// Rewrites the key block and every live item in one transaction. Each error returns before the
// commit, because a vault with some items under the old key and some under the new would not open
// with either alone.
std::expected<RekeyReport, std::string> rewrite_under_new_key(Connection& conn, std::string_view scope,
                                                              const VaultMetaRow& meta_row, const Dek& old_key,
                                                              const Dek& new_key, const VaultKdf& new_kdf) {
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    {
        // Queued upserts carry bodies sealed under the old key; those of syncing items are queued
        // again below. On the commit path, preflight has already required an empty vault queue
        // outside the local scope. Other operations, such as deletes, stay queued.
        auto drop = sync::Statement::prepare(
            conn, "DELETE FROM outbox WHERE workspace_id = ?1 AND entity_type = ?2 AND op = 'upsert'");
        if (!drop) return Err(drop.error());
        if (auto b = drop->bind_all(scope, vr::kEntityType); !b) return Err(b.error());
        if (auto r = drop->run(); !r) return Err(r.error());
    }
    auto block_value = new_kdf.to_value();
    if (!block_value) return Err(block_value.error());
    auto block_text = common::json::write_compact(*block_value);
    if (!block_text) return Err(block_text.error());
    // A copy, because meta_row must keep the old block: the old epoch is read from it further
    // down.
    VaultMetaRow row = meta_row;
    row.kdf = std::move(*block_text);
    row.updated_at = vault::now_unix_millis();
    row.rev += 1;
    if (auto w = vault::upsert_vault_meta(conn, row); !w) return Err(w.error());
    // Checked inside the transaction and before the items are touched, so a block that was not
    // stored as intended stops the run while the old one can still come back.
    if (auto v = vault::verify_kdf_block_in_db(conn, scope, new_kdf); !v) return Err(v.error());
    // Queued ahead of the items, so the new key block precedes the bodies that need it.
    if (auto q = vault::enqueue_meta_wire_db(conn, scope, row.vault_id, new_key, row); !q) return Err(q.error());

    // Falls back to 1 when the old block is missing or unreadable. That does not affect the items,
    // since resealed_row goes by the key and not by its epoch.
    std::uint64_t old_epoch = 1;
    if (auto old_block = vault::kdf_of(meta_row); old_block && *old_block) old_epoch = (*old_block)->effective_epoch();
    Ring ring;
    // The ring holds just the old key here, so one live item sealed under another key aborts the
    // whole re-key.
    ring.emplace_back(old_epoch, old_key);

    auto ids = live_item_ids(conn, scope);
    if (!ids) return Err(ids.error());
    RekeyReport report;
    report.key_epoch = new_kdf.effective_epoch();
    for (const auto& id : *ids) {
        auto resealed = resealed_row(conn, scope, id, ring, new_key);
        if (!resealed) return Err(resealed.error());
        const bool syncs = item_syncs(*resealed, meta_row);
        // The key is passed only for items that sync, which also queues them; the others are
        // rewritten locally. With ten items, three of them "off" and the rest "on", the report
        // says 10 items and 7 queued.
        if (auto w = vault::upsert_item_row(conn, *resealed, syncs ? &new_key : nullptr); !w) return Err(w.error());
        if (syncs) ++report.queued;
    }
    report.items = ids->size();
    if (auto c = tx->commit(); !c) return Err(c.error());
    log()->info("vault: re-keyed to key epoch {} ({} items, {} queued)", report.key_epoch, report.items,
                report.queued);
    return report;
}

// Opens no transaction of its own and stops at the first error, with the earlier items already
// written. A caller that needs all or nothing must have a transaction open. Unlike the re-key
// above, the ring may hold several keys.
std::expected<std::uint64_t, std::string> reseal_items(Connection& conn, std::string_view scope, const Ring& ring,
                                                       const Dek& new_key) {
    auto ids = live_item_ids(conn, scope);
    if (!ids) return Err(ids.error());
    for (const auto& id : *ids) {
        auto resealed = resealed_row(conn, scope, id, ring, new_key);
        if (!resealed) return Err(resealed.error());
        // No key is passed, so nothing is queued, whatever the item's sync mode.
        if (auto w = vault::upsert_item_row(conn, *resealed, nullptr); !w) return Err(w.error());
    }
    return ids->size();
}

// For a key block that was replaced by another one: the secret opens it, and the key found takes
// the place of the one held. The vault must already be unlocked, as the held key is passed along.
std::expected<void, std::string> adopt_core(SharedVault& shared, sync::SyncDb& db, const vault::VaultSyncHooks* hooks,
                                            std::string_view secret) {
    auto guard = vault::lock_state(shared);
    if (!guard) return Err(guard.error());
    vault::VaultState& state = **guard;
    if (!state.dek) return Err(std::string(vault::kVaultLocked));
    const Dek held = *state.dek;
    auto adopted = db.with_conn([&](Connection& conn) {
        return vault::adopt_with_secret(hooks, conn, vault::scope_of(conn), secret, &held);
    });
    if (!adopted) return Err(adopted.error());
    // An empty result means the secret did not fit, which is kept apart from a failure of the
    // adoption itself.
    if (!*adopted) return Err(std::string(vault::kBadPassphrase));
    // Reached only once the adoption succeeded, so a wrong secret or a database error leaves the
    // held key in place.
    state.install_rekeyed_key(**adopted);
    (*adopted)->wipe();
    return {};
}

}  // namespace quorvy::vault_rekey
