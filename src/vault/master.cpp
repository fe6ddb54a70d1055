// Setting, changing and cancelling the master passphrase, and committing a
// new recovery phrase. The data key never changes here: only its wraps do.
#include "vault/master.hpp"

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "vault/clock.hpp"
#include "vault/master_support.hpp"
#include "vault/sync_seam.hpp"
#include "vault/wiped.hpp"
#include "vault_core/aad.hpp"
#include "vault_core/item.hpp"
#include "vault_core/normalize.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/words.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;
using namespace master_support;

auto log() { return common::logger("quorvy::vault::master"); }

// Whether the held key opens one of the scope's encrypted items (or there is none).
std::expected<bool, std::string> key_opens_items(Connection& conn, std::string_view scope, std::string_view vault_id,
                                                 const Dek& key) {
    // The query leaves out deleted rows and rows without data, so the count of attempts below
    // covers only items that still hold something to decrypt.
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT id, nonce, data FROM vault_items WHERE workspace_id = ?1 "
                                         "AND deleted = 0 AND data IS NOT NULL ORDER BY id");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind(1, scope); !b) return Err(b.error());
    bool tried = false;
    for (;;) {
        // step() answers in two layers: an error is passed on to the caller, while a false value
        // only means the rows have run out.
        auto more = stmt->step();
        if (!more) return Err(more.error());
        if (!*more) break;
        // A row without a nonce cannot be decrypted by any key, so it is passed over before it
        // counts as an attempt.
        if (stmt->column_is_null(1)) continue;
        tried = true;
        // The associated data ties each blob to its vault and its item id, so both must match what
        // the item was encrypted with. A row whose associated data cannot be built still counts as
        // tried.
        auto aad = vault_core::aad::item_aad(vault_id, stmt->column_text(0));
        if (!aad) continue;
        // One item that opens is proof enough, so the scan stops there. With three rows where the
        // first fails and the second opens, the third is not read.
        if (auto body = vault_core::item::decrypt_blob(key.bytes(), *aad, stmt->column_text(1), stmt->column_text(2))) {
            // Only the fact that it opened matters; the decrypted texts are wiped before
            // returning.
            wipe_json_texts(*body);
            return true;
        }
    }
    // With no attempts this is true, so an empty vault accepts the held key. With two attempts
    // that both failed it is false, and the caller refuses the key.
    return !tried;
}

// The "password" members of the scope's live website logins; unreadable rows are skipped.
std::vector<common::SecretBytes> stored_passwords(Connection& conn, std::string_view scope,
                                                  std::string_view vault_id, const Dek& key) {
    std::vector<common::SecretBytes> out;
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT id, nonce, data FROM vault_items WHERE workspace_id = ?1 "
                                         "AND item_type = 'password' AND deleted = 0");
    if (!stmt || !stmt->bind(1, scope)) return out;
    for (;;) {
        auto more = stmt->step();
        if (!more || !*more) break;
        // Unlike key_opens_items, this query does not filter on data, so both columns are checked
        // here.
        if (stmt->column_is_null(1) || stmt->column_is_null(2)) continue;
        auto aad = vault_core::aad::item_aad(vault_id, stmt->column_text(0));
        if (!aad) continue;
        auto body = vault_core::item::decrypt_blob(key.bytes(), *aad, stmt->column_text(1), stmt->column_text(2));
        if (!body) continue;
        // Only a non-empty string member is collected. It is normalized because check_new_master
        // compares it byte for byte with a normalized passphrase: an accented letter stored as
        // letter plus combining mark would otherwise differ from the same letter stored as one
        // code point.
        if (body->is_object())
            if (auto it = body->find("password"); it != body->end() && it->is_string() && !it->empty())
                if (auto normalized = nfc(it->get_ref<const std::string&>())) out.push_back(std::move(*normalized));
        // The whole body is wiped once the normalized password has been taken out, whether or not
        // it had one.
        wipe_json_texts(*body);
    }
    return out;
}

// Tries the secret on one slot of the block and reports only whether it opened. A slot that cannot
// be read or has no wrap counts as not opened, so callers cannot tell those cases from a wrong
// secret.
bool opens_slot(std::string_view vault_id, const VaultKdf& block, std::string_view slot, std::string_view secret) {
    auto wrap = block.wrap(slot);
    if (!wrap || !*wrap) return false;
    auto key = vault_core::wrap::open_block_wrap(vault_id, slot, block, **wrap, secret);
    return key.has_value();
}

// What the change read while holding both locks.
struct ChangeBase {
    std::string scope;
    // The lock generation seen at the start. master_change_core hands it to still_unlocked_since
    // before it stores the change and again before it parks a rotation.
    std::uint64_t generation = 0;
    std::string vault_id;
    VaultKdf block;
    // The block exactly as stored, kept beside its parsed form so the write can detect that the
    // row changed during the derivation.
    std::optional<std::string> kdf_text;
};

// Takes the state lock first and borrows the connection inside it, so the generation and the row
// belong to the same moment. Both are released on return, which leaves the slow key derivation
// free of locks. Code that needs both should keep this order.
std::expected<ChangeBase, std::string> read_change_base(SharedVault& shared, sync::SyncDb& db) {
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    const std::uint64_t generation = (*guard)->lock_generation;
    return db.with_conn([&](Connection& conn) -> std::expected<ChangeBase, std::string> {
        ChangeBase base;
        base.scope = scope_of(conn);
        base.generation = generation;
        auto row = get_vault_meta(conn, base.scope);
        if (!row) return Err(row.error());
        if (!*row) return Err(std::string(kVaultLocked));
        // Checked before the block is parsed, so a row that needs a newer build answers with the
        // update code rather than with a parsing error.
        auto newer = needs_newer_build(conn, &**row);
        if (!newer) return Err(newer.error());
        if (*newer) return Err(std::string(kUpdateRequired));
        // Two layers again: the outer one is a block that could not be read, the inner one a vault
        // that has no block and so no passphrase to change.
        auto block = kdf_of(**row);
        if (!block) return Err(block.error());
        if (!*block) return Err(std::string(kMasterNotSet));
        base.vault_id = (*row)->vault_id;
        base.block = std::move(**block);
        base.kdf_text = (*row)->kdf;
        return base;
    });
}

}  // namespace

// The words and recoveryHandle members are present in every answer, null when there is no parked
// rotation; recoveryRefused appears only when parking failed. A caller can thus tell apart no
// rotation asked for, a rotation waiting for its commit, and one that was refused.
Json ChangedMaster::to_json() const {
    Json o = Json::object();
    o["words"] = words ? Json(*words) : Json(nullptr);
    o["recoveryHandle"] = recovery_handle ? Json(*recovery_handle) : Json(nullptr);
    if (recovery_refused) o["recoveryRefused"] = *recovery_refused;
    return o;
}

// Works in three stages: under both locks it copies the key, the generation and the vault id;
// without locks it checks the passphrase and builds the block; then it locks the state again and
// parks the result. The vault must be unlocked and must not have a passphrase yet.
std::expected<PreparedMaster, std::string> master_prepare_core(SharedVault& shared, sync::SyncDb& db,
                                                               std::string_view passphrase, std::string_view confirm,
                                                               std::optional<std::string_view> local_part) {
    Dek key;
    std::uint64_t generation = 0;
    std::string vault_id;
    {
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        VaultState& state = **guard;
        auto checked = db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
            sweep_pending(state);
            const std::string scope = scope_of(conn);
            if (!state.dek) return Err(std::string(kVaultLocked));
            // A copy, because the lock is released before the key is wrapped and the state may
            // change in the meantime.
            key = *state.dek;
            generation = state.lock_generation;
            // Unlike the commit, which only reads the row, this makes sure one exists, since the
            // block is built for its vault id.
            auto row = ensure_vault_meta_row(conn, scope);
            if (!row) return Err(row.error());
            auto protected_now = is_protected_meta(*row);
            if (!protected_now) return Err(protected_now.error());
            if (*protected_now) return Err(std::string(kMasterAlreadySet));
            vault_id = row->vault_id;
            // Wrapping a key that does not open the items would give the user a passphrase that
            // unlocks nothing, so this is tested before anything is derived.
            auto opens = key_opens_items(conn, scope, vault_id, key);
            if (!opens) return Err(opens.error());
            if (!*opens) {
                log()->error(
                    "vault: refusing to set a passphrase \u2014 the key this session is holding does not decrypt "
                    "this vault's items");
                return Err(std::string(kKeyMismatch));
            }
            return {};
        });
        if (!checked) return Err(checked.error());
    }
    auto pass = checked_passphrase(passphrase, confirm, local_part);
    if (!pass) return Err(pass.error());

    // The measured time covers drawing the words and building the block, but not the wait for the
    // second lock.
    const auto start = std::chrono::steady_clock::now();
    auto words = vault_key::generate_recovery_words();
    if (!words) return Err(words.error());
    auto block = build_master_block(vault_id, key, pass->view(), *words, 1);
    if (!block) return Err(block.error());
    const std::uint32_t kdf_ms = kdf_ms_since(start);

    auto handle = common::uuid_v4();
    if (!handle) return Err(handle.error());
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    VaultState& state = **guard;
    // The state was unlocked during the derivation, so the generation noted earlier is checked
    // before the copied key is parked.
    if (auto same = still_unlocked_since(state, generation); !same) return Err(same.error());
    sweep_pending(state);
    // At most one prepared passphrase is kept: preparing twice leaves only the second handle to
    // commit.
    state.drop_pending_of(PendingKind::set);
    // The parked entry holds the block and the key, not the words. Those leave only in the
    // returned answer, so they cannot be asked for again later.
    state.park_pending_master(*handle, PendingMaster::make(PendingKind::set, vault_id, std::move(*block), key));
    return PreparedMaster{*handle, std::move(*words), kdf_ms};
}

std::expected<void, std::string> master_commit_core(SharedVault& shared, sync::SyncDb& db, std::string_view handle) {
    PendingMaster op;
    {
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        // The expected kind goes along with the handle, which keeps a handle from a recovery
        // rotation apart from one made by master_prepare_core.
        auto taken = take_pending(**guard, handle, PendingKind::set);
        if (!taken) return Err(taken.error());
        op = std::move(*taken);
    }
    // Checks and write under one borrow, so nothing slips in between.
    return db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
        const std::string scope = scope_of(conn);
        auto row = get_vault_meta(conn, scope);
        if (!row) return Err(row.error());
        if (!*row) return Err(std::string(kVaultLocked));
        auto newer = needs_newer_build(conn, &**row);
        if (!newer) return Err(newer.error());
        if (*newer) return Err(std::string(kUpdateRequired));
        // The block was built for the vault id seen at prepare time. If the row now carries
        // another id, the parked block does not belong to it.
        if ((*row)->vault_id != op.vault_id) return Err(std::string(kHandleExpired));
        auto protected_now = is_protected_meta(**row);
        if (!protected_now) return Err(protected_now.error());
        // Prepare tested this too, but its locks were released since then, so a block may have
        // been stored in between and must not be overwritten.
        if (*protected_now) return Err(std::string(kMasterAlreadySet));
        if (auto w = write_kdf_block(conn, scope, op.kdf); !w) return w;
        return verify_kdf_block_in_db(conn, scope, op.kdf);
    });
}

// Runs the checks from the passphrase policy to the stored logins and stops at the first refusal.
// Each kind of reuse gives the same code, so the answer does not show which secret was matched.
// The state lock is not taken here.
std::expected<common::SecretBytes, std::string> check_new_master(sync::SyncDb& db, std::string_view scope,
                                                                 std::string_view vault_id, const VaultKdf& block,
                                                                 const Dek& key, bool opened_with_recovery,
                                                                 std::string_view current, std::string_view next,
                                                                 std::string_view confirm,
                                                                 std::optional<std::string_view> local_part) {
    auto fresh = checked_passphrase(next, confirm, local_part);
    if (!fresh) return Err(fresh.error());
    // The typed secret gets the same normalization as the new passphrase, since the comparison
    // works on bytes.
    auto typed = nfc(current);
    if (!typed) return Err(typed.error());
    if (!typed->empty() && common::ct_equal(typed->view(), fresh->view())) return Err(std::string(kPassphraseReused));
    // After opening with the recovery phrase, the typed text says nothing about the existing
    // passphrase. The only way to detect its reuse is to try the new one on the passphrase slot.
    if (opened_with_recovery && opens_slot(vault_id, block, kPassSlot, fresh->view()))
        return Err(std::string(kPassphraseReused));
    {
        // The recovery slot is tried only when the text has the shape of a recovery phrase, which
        // spares ordinary passphrases a needless unwrap.
        const common::SecretBytes as_phrase = vault_core::normalize::normalize_phrase(fresh->view());
        if (vault_core::words::looks_like_recovery_phrase(as_phrase.view()) &&
            opens_slot(vault_id, block, kRecoverySlot, fresh->view()))
            return Err(std::string(kPassphraseReused));
    }
    // The connection is borrowed just to collect the passwords; the comparison runs after it is
    // released.
    auto passwords = db.with_conn([&](Connection& conn) -> std::expected<std::vector<common::SecretBytes>, std::string> {
        return stored_passwords(conn, scope, vault_id, key);
    });
    if (!passwords) return Err(passwords.error());
    for (const auto& stored : *passwords)
        if (common::ct_equal(stored.view(), fresh->view())) return Err(std::string(kPassphraseReused));
    return std::move(*fresh);
}

// Replaces the passphrase wrap at once and, on request, prepares a new recovery wrap that waits
// for master_recovery_commit_core. An error return means the failure came before or during the
// write of the passphrase; later failures are reported inside the answer.
std::expected<ChangedMaster, std::string> master_change_core(SharedVault& shared, sync::SyncDb& db,
                                                             std::string_view current, std::string_view next,
                                                             std::string_view confirm, bool rotate_recovery,
                                                             std::optional<std::string_view> local_part) {
    auto base = read_change_base(shared, db);
    if (!base) return Err(base.error());
    // The current secret may be the passphrase or the recovery phrase; the source decides which
    // reuse test applies below.
    auto opened = open_with_secret(base->vault_id, base->block, current);
    if (!opened) return Err(opened.error());
    auto fresh = check_new_master(db, base->scope, base->vault_id, base->block, opened->dek,
                                  opened->source == DekSource::recovery, current, next, confirm, local_part);
    if (!fresh) return Err(fresh.error());
    // Blocks from version 2 on cannot be changed this way. The test comes after the secret and
    // policy checks, so a mistyped secret is reported first.
    if (base->block.v >= 2) return Err(std::string(kRekeyRequired));

    VaultKdf changed = base->block.clone();
    // The new passphrase wraps the same data key that the current secret opened, so no item has to
    // be encrypted again.
    auto pass = make_and_verify_wrap(base->vault_id, kPassSlot, fresh->view(), opened->dek, changed.key_check,
                                     changed.v, changed.effective_epoch());
    if (!pass) return Err(pass.error());
    if (auto s = changed.set_wrap(kPassSlot, *pass); !s) return Err(s.error());
    // Counts the change: a block at epoch 4 is stored with 5.
    changed.epoch += 1;
    changed.updated_at = iso8601_now();

    // Kept apart from the changed block because the two take effect at different times: the
    // passphrase now, the new phrase only when its commit arrives.
    std::optional<VaultKdf> rotated;
    std::vector<std::string> words;
    if (rotate_recovery) {
        auto drawn = vault_key::generate_recovery_words();
        if (!drawn) return Err(drawn.error());
        words = std::move(*drawn);
        const common::SecretBytes phrase = joined_phrase(words);
        auto recovery = make_and_verify_wrap(base->vault_id, kRecoverySlot, phrase.view(), opened->dek,
                                             changed.key_check, changed.v, changed.effective_epoch());
        if (!recovery) return Err(recovery.error());
        // Starts from the changed block, not from the one first read. Otherwise committing the
        // rotation would bring the old passphrase wrap back.
        rotated = changed.clone();
        if (auto s = rotated->set_wrap(kRecoverySlot, *recovery); !s) return Err(s.error());
    }

    {
        // The state lock is held through the check and the write, so the vault cannot be locked
        // between them.
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        if (auto same = still_unlocked_since(**guard, base->generation); !same) return Err(same.error());
        auto stored = db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
            auto row = get_vault_meta(conn, base->scope);
            if (!row) return Err(row.error());
            if (!*row) return Err(std::string(kVaultLocked));
            if ((*row)->vault_id != base->vault_id) return Err(std::string(kMasterNotSet));
            // Compares the raw text, so any rewrite of the block since it was read is refused,
            // even one with the same meaning. Without this, a change made elsewhere would be
            // silently overwritten.
            if ((*row)->kdf != base->kdf_text) {
                log()->warn("vault: the kdf block moved while this change was deriving; refusing");
                return Err(std::string(kMasterChangedElsewhere));
            }
            return write_kdf_block_verified_and_published(conn, base->scope, base->vault_id, opened->dek, changed,
                                                          fresh->view());
        });
        if (!stored) return Err(stored.error());
    }

    ChangedMaster answer;
    if (!rotated) return answer;
    // The new passphrase is in force from here on: a rotation that cannot be
    // parked is reported beside the answer, never as the command's failure.
    auto park = [&]() -> std::expected<std::string, std::string> {
        auto handle = common::uuid_v4();
        if (!handle) return Err(handle.error());
        // The value the row should hold when the rotation is committed. It travels with the parked
        // entry as its precondition.
        auto expected = changed.to_value();
        if (!expected) return Err(expected.error());
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        VaultState& state = **guard;
        // The lock was released after the write, so the generation has to be checked once more.
        if (auto same = still_unlocked_since(state, base->generation); !same) return Err(same.error());
        sweep_pending(state);
        // An earlier rotation was prepared against a block that has just been replaced, so its
        // entry is dropped before the new one is parked.
        state.drop_pending_of(PendingKind::change);
        state.park_pending_master(*handle, PendingMaster::make(PendingKind::change, base->vault_id,
                                                               std::move(*rotated), opened->dek,
                                                               std::move(*expected)));
        return *handle;
    };
    auto handle = park();
    if (!handle) {
        log()->warn("vault: the new passphrase is stored, but the recovery rotation was not kept ({})",
                    handle.error());
        answer.recovery_refused = handle.error();
        return answer;
    }
    // The words are handed out only together with a handle. Without one they could not be
    // committed, and the user would write down a phrase that opens nothing.
    answer.words = std::move(words);
    answer.recovery_handle = std::move(*handle);
    return answer;
}

std::expected<void, std::string> master_recovery_commit_core(SharedVault& shared, sync::SyncDb& db,
                                                             std::string_view handle) {
    PendingMaster op;
    {
        auto guard = lock_state(shared);
        if (!guard) return Err(guard.error());
        auto taken = take_pending(**guard, handle, PendingKind::change);
        if (!taken) return Err(taken.error());
        op = std::move(*taken);
    }
    return db.with_conn([&](Connection& conn) -> std::expected<void, std::string> {
        const std::string scope = scope_of(conn);
        auto row = get_vault_meta(conn, scope);
        if (!row) return Err(row.error());
        if (!*row) return Err(std::string(kVaultLocked));
        auto newer = needs_newer_build(conn, &**row);
        if (!newer) return Err(newer.error());
        if (*newer) return Err(std::string(kUpdateRequired));
        if ((*row)->vault_id != op.vault_id) return Err(std::string(kHandleExpired));
        bool same = false;
        // A row without a block leaves the flag false and ends in the same refusal as a different
        // block.
        if ((*row)->kdf) {
            auto stored = common::json::read(*(*row)->kdf);
            if (!stored) return Err(stored.error());
            // Compares parsed values with the block expected at parking. If the change stored
            // epoch 5 and another has since stored 6, the values differ and the rotation is
            // refused, because writing it would undo the later change.
            same = op.extra && common::json::deep_equal(*stored, *op.extra);
        }
        if (!same) {
            log()->warn("vault: the kdf block moved before the recovery rotation committed");
            return Err(std::string(kMasterChangedElsewhere));
        }
        // No passphrase is passed for the check after writing: this step replaces the recovery
        // wrap, and the parked entry does not carry the passphrase.
        return write_kdf_block_verified_and_published(conn, scope, op.vault_id, op.dek, op.kdf, std::nullopt);
    });
}

// Needs only the state lock, since a prepared operation lives in memory and has written nothing to
// the database.
std::expected<void, std::string> master_cancel(SharedVault& shared, std::string_view handle) {
    auto guard = lock_state(shared);
    if (!guard) return Err(guard.error());
    sweep_pending(**guard);
    (*guard)->pending.erase(std::string(handle));
    return {};
}

}  // namespace quorvy::vault
