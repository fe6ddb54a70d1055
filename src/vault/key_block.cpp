/*
 * Reads, builds, proves and stores the key block that wraps a scope's data key. Unlocking goes
 * from the row through kdf_of to open_with_secret, with an error token for each state that cannot
 * lead to a key. Building goes through make_and_verify_wrap for each slot, so a block is assembled
 * from wraps that have already been opened once. Writing starts from the row as the database holds
 * it, so the caller's copy never supplies the other columns or the revision.
 */
#include "vault/key_block.hpp"

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "sync/engine/vault_parked.hpp"
#include "sync/engine/vault_records.hpp"
#include "sync/records/store.hpp"
#include "vault/clock.hpp"
#include "vault/kdf_costs.hpp"
#include "vault/master_support.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/open.hpp"
#include "vault_core/time.hpp"
#include "vault_core/vault_key.hpp"
#include "vault_core/wrap.hpp"

namespace quorvy::vault {
namespace {

using Err = std::unexpected<std::string>;
using common::json::Json;

auto log() { return common::logger("quorvy::vault::key_block"); }

// An error without text gets a fixed one, so that neither a log line nor a returned error is left
// blank.
std::string reason_of(const vault_core::keyblock::WrapError& e) {
    std::string text = e.text();
    return text.empty() ? std::string("wrap did not open") : text;
}

std::string iso_now() { return vault_core::time::iso8601_from_unix(now_unix()); }

// The row with the block in place, one revision on.
std::expected<VaultMetaRow, std::string> row_with_block(Connection& conn, std::string_view scope,
                                                        const VaultKdf& block) {
    auto row = get_vault_meta(conn, scope);
    if (!row) return Err(row.error());
    // A missing row is answered as a locked vault and is not created here: a block can only go
    // into a row that exists.
    if (!*row) return Err(std::string(kVaultLocked));
    auto value = block.to_value();
    if (!value) return Err(value.error());
    auto text = common::json::write_compact(*value);
    if (!text) return Err(text.error());
    VaultMetaRow next = std::move(**row);
    next.kdf = std::move(*text);
    next.updated_at = now_unix_millis();
    next.rev += 1;
    return next;
}

}  // namespace

std::expected<bool, std::string> has_encrypted_items(Connection& conn, std::string_view scope) {
    auto stmt = sync::Statement::prepare(conn,
                                         "SELECT EXISTS(SELECT 1 FROM vault_items WHERE workspace_id = ?1 "
                                         "AND deleted = 0 AND data IS NOT NULL)");
    if (!stmt) return Err(stmt.error());
    if (auto b = stmt->bind(1, scope); !b) return Err(b.error());
    auto row = stmt->step();
    if (!row) return Err(row.error());
    // EXISTS answers one row holding 0 or 1, so the row test merely guards the column read.
    return *row && stmt->column_int(0) != 0;
}

std::expected<std::optional<VaultKdf>, std::string> kdf_of(const VaultMetaRow& row) {
    // NULL is a state, not a failure: callers must test the expected first and then the optional
    // inside it.
    if (!row.kdf) return std::optional<VaultKdf>{};
    auto value = common::json::read(*row.kdf);
    if (!value) {
        log()->error("vault: kdf column unparseable json: {}", value.error());
        return Err(std::string(kKdfCorrupt));
    }
    auto block = VaultKdf::parse(*value);
    if (!block) {
        log()->error("vault: kdf block refused ({})", reason_of(block.error()));
        return Err(block.error().to_unlock_token());
    }
    return std::move(*block);
}

std::expected<bool, std::string> is_protected_meta(const VaultMetaRow& row) {
    auto block = kdf_of(row);
    if (!block) return Err(block.error());
    // False comes only from a NULL column. It does not mean the scope is empty: resolve_dek looks
    // for encrypted items before it answers that a bootstrap is due.
    if (!*block) return false;
    if ((*block)->wraps.empty()) {
        log()->error(
            "vault: kdf block present but has no wraps at all \u2014 refusing rather than treating this row as "
            "protected (every wrap would refuse, indistinguishably from a wrong passphrase) or as unprotected "
            "(bootstrap would silently overwrite it)");
        return Err(std::string(kKdfCorrupt));
    }
    return true;
}

std::expected<OpenedDek, std::string> open_with_secret(std::string_view vault_id, const VaultKdf& block,
                                                       std::string_view secret) {
    auto opened = vault_core::open::open_with_secret(vault_id, block, secret);
    if (!opened) {
        for (const auto& [slot, note] : opened.error().notes) log()->error("vault: {}", note);
        return Err(opened.error().token);
    }
    // The slot travels with the key because upgrade_weak_wrap must re-seal the same slot with the
    // same typed secret.
    return OpenedDek{std::move(opened->dek),
                     opened->slot == kRecoverySlot ? DekSource::recovery : DekSource::pass};
}

std::expected<OpenedDek, std::string> resolve_dek(Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                                  std::optional<std::string_view> secret) {
    auto block = kdf_of(row);
    if (!block) return Err(block.error());
    // Without a block, the items decide. A single live encrypted row means a key once existed, and
    // answering vault_needs_bootstrap would invite a new key that cannot decrypt that row.
    if (!*block) {
        auto items = has_encrypted_items(conn, scope);
        if (!items) return Err(items.error());
        if (*items) {
            log()->error(
                "vault: this scope holds encrypted items but has never been protected by a passphrase \u2014 "
                "refusing rather than treating it as empty");
            return Err(std::string(kKeyMissing));
        }
        return Err(std::string(kNeedsBootstrap));
    }
    // Tested before the secret, so passphrase_required is only answered for a block that holds at
    // least one wrap.
    if ((*block)->wraps.empty()) {
        log()->error(
            "vault: this scope's kdf block has no wraps \u2014 refusing rather than demanding a passphrase that "
            "structurally cannot open it");
        return Err(std::string(kKdfCorrupt));
    }
    if (!secret) return Err(std::string(kPassphraseRequired));
    return open_with_secret(row.vault_id, **block, *secret);
}

std::expected<void, std::string> verify_kdf_block_in_db(Connection& conn, std::string_view scope,
                                                        const VaultKdf& expected) {
    auto row = get_vault_meta(conn, scope);
    if (!row) return Err(row.error());
    if (!*row) return Err(std::string("vault row vanished"));
    auto want = expected.to_value();
    if (!want) return Err(want.error());
    // A NULL column leaves this false and so ends as vault_kdf_corrupt, just like a block that
    // differs.
    bool same = false;
    if ((*row)->kdf) {
        auto stored = common::json::read(*(*row)->kdf);
        if (!stored) return Err(stored.error());
        same = common::json::deep_equal(*stored, *want);
    }
    if (!same) {
        log()->error("vault: the kdf block in vault_meta is not the one that was written");
        return Err(std::string(kKdfCorrupt));
    }
    return {};
}

std::expected<Dek, std::string> random_dek() {
    std::array<std::uint8_t, Dek::kSize> bytes{};
    auto filled = vault_key::random_bytes(std::span<std::uint8_t>(bytes));
    if (!filled) return Err(filled.error());
    // The key must be built before the buffer is wiped; in the other order it would be made from
    // the wiped bytes.
    Dek key(bytes);
    common::wipe(bytes.data(), bytes.size());
    return key;
}

std::expected<VaultKdf, std::string> build_master_block(std::string_view vault_id, const Dek& key,
                                                        std::string_view passphrase,
                                                        const std::vector<std::string>& words, std::uint64_t epoch) {
    VaultKdf block;
    block.v = 1;
    block.updated_at = iso_now();
    // Key check and epoch are set before any wrap is made, because both wraps below are sealed or
    // proven against them.
    block.key_check = vault_core::wrap::key_check(vault_id, key);
    block.epoch = epoch;
    const common::SecretBytes phrase = master_support::joined_phrase(words);

    // Either slot failing abandons the whole block, so a caller never receives one that has a
    // passphrase wrap but no recovery wrap.
    auto pass = make_and_verify_wrap(vault_id, kPassSlot, passphrase, key, block.key_check, block.v,
                                     block.effective_epoch());
    if (!pass) return Err(pass.error());
    if (auto s = block.set_wrap(kPassSlot, *pass); !s) return Err(s.error());
    auto recovery = make_and_verify_wrap(vault_id, kRecoverySlot, phrase.view(), key, block.key_check, block.v,
                                         block.effective_epoch());
    if (!recovery) return Err(recovery.error());
    if (auto s = block.set_wrap(kRecoverySlot, *recovery); !s) return Err(s.error());
    return block;
}

std::expected<Wrap, std::string> make_and_verify_wrap(std::string_view vault_id, std::string_view slot,
                                                      std::string_view secret, const Dek& key,
                                                      std::string_view key_check, std::uint32_t version,
                                                      std::uint64_t effective_epoch) {
    // Calibration runs on each call, so build_master_block measures twice and its two wraps may
    // end up with different pass counts.
    const KdfParams costs = calibrated_wrap_costs();
    const std::string created_at = iso_now();
    // Salt and nonce are drawn anew for each wrap, so sealing again under the same secret does not
    // repeat the earlier derived key and nonce.
    auto salt = vault_key::random_bytes(16);
    if (!salt) return Err(salt.error());
    auto nonce = vault_key::random_bytes(12);
    if (!nonce) return Err(nonce.error());
    auto wrap = vault_core::wrap::seal_wrap_for(version, effective_epoch, vault_id, slot, secret, key, costs,
                                                created_at, *salt, *nonce);
    if (!wrap) return Err(wrap.error());

    // A stand-alone block for the trial opening: it carries the version, epoch and key check,
    // while its own wraps stay empty because the candidate is handed over beside it.
    VaultKdf scratch;
    scratch.v = version;
    scratch.epoch = effective_epoch;
    scratch.key_check = std::string(key_check);
    auto opened = vault_core::wrap::open_block_wrap(vault_id, slot, scratch, *wrap, secret);
    if (!opened) {
        log()->error("vault: freshly built {} wrap failed its round-trip ({})", slot, reason_of(opened.error()));
        return Err(std::string(kKdfCorrupt));
    }
    // Opening without an error is not enough. The key that comes out must equal the one that went
    // in, or the slot would later unlock to a key that does not fit the items.
    if (!opened->equals(key)) return Err(std::string(kKdfCorrupt));
    return std::move(*wrap);
}

std::expected<void, std::string> write_kdf_block(Connection& conn, std::string_view scope, const VaultKdf& block) {
    auto row = row_with_block(conn, scope, block);
    if (!row) return Err(row.error());
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto w = upsert_vault_meta(conn, *row); !w) return Err(w.error());
    return tx->commit();
}

std::expected<void, std::string> write_kdf_block_verified_and_published(Connection& conn, std::string_view scope,
                                                                        std::string_view vault_id, const Dek& key,
                                                                        const VaultKdf& block,
                                                                        std::optional<std::string_view> secret) {
    auto row = row_with_block(conn, scope, block);
    if (!row) return Err(row.error());
    auto tx = sync::store::Transaction::begin(conn);
    if (!tx) return Err(tx.error());
    if (auto w = upsert_vault_meta(conn, *row); !w) return Err(w.error());
    // The read uses the connection that holds the open transaction, so it sees the upsert before
    // it is committed. Every return before the commit leaves the new block uncommitted.
    std::expected<void, std::string> proof = verify_kdf_block_in_db(conn, scope, block);
    // The secret is tried on the block in memory. That also speaks for the stored one, but only
    // because the comparison before it has passed.
    if (proof && secret) {
        auto opened = open_with_secret(vault_id, block, *secret);
        if (!opened) proof = Err(opened.error());
    }
    if (!proof) {
        log()->error("vault: kdf block failed its own round-trip, refusing to keep or publish it: {}",
                     proof.error());
        // The cause goes to the log only. Even a secret that does not open the block is reported
        // as vault_kdf_corrupt here, since the caller has just built that block.
        return Err(std::string(kKdfCorrupt));
    }
    // Queued before the commit, so the new row and its outgoing change are kept together or not at
    // all. The row passed on carries the raised revision.
    if (auto q = enqueue_meta_wire_db(conn, scope, vault_id, key, *row); !q) return Err(q.error());
    return tx->commit();
}

std::expected<void, std::string> upgrade_weak_wrap(Connection& conn, std::string_view scope, const VaultMetaRow& row,
                                                   const Dek& key, DekSource source, std::string_view secret) {
    auto staged = sync::vault_records::waiting_for(conn, sync::vault_records::kMetaItemId);
    if (!staged) return Err(staged.error());
    // Waiting changes end the call as a success: the weak wrap stays as it is, and a later call
    // can still re-seal it.
    if (!staged->empty()) return {};
    auto newer = needs_newer_build(conn, &row);
    if (!newer) return Err(newer.error());
    // This is an error, whereas a missing block, a missing wrap or a wrap that is strong enough
    // counts as nothing to do.
    if (*newer) return Err(std::string(kUpdateRequired));
    auto block = kdf_of(row);
    if (!block) return Err(block.error());
    if (!*block) return {};
    const std::string_view slot = source == DekSource::recovery ? kRecoverySlot : kPassSlot;
    auto old = (*block)->wrap(slot);
    if (!old) return Err(reason_of(old.error()));
    // With the default rule, 65536 KiB with 2 passes is weak and so is 32768 KiB with 10; 65536
    // KiB with 3 is left alone.
    if (!*old || !is_weak(**old, kdf_cost_rule())) return {};

    // The data key, key check, version and epoch all carry over, so items sealed under the key
    // still open and the other slot's wrap remains valid.
    auto fresh = make_and_verify_wrap(row.vault_id, slot, secret, key, (*block)->key_check, (*block)->v,
                                      (*block)->effective_epoch());
    if (!fresh) return Err(fresh.error());
    // Working on a clone takes the other slot along unchanged. If that one is weak too, it waits
    // until its own secret is used, since only that secret can re-seal it.
    VaultKdf next = (*block)->clone();
    if (auto s = next.set_wrap(slot, *fresh); !s) return Err(s.error());
    next.updated_at = iso8601_now();
    // Passing the secret makes the writer prove that it opens the whole new block before the old
    // wrap is replaced for good.
    if (auto w = write_kdf_block_verified_and_published(conn, scope, row.vault_id, key, next, secret); !w) return w;
    log()->info("vault: re-wrapped the {} slot from m={} t={} to m={} t={}", slot, (*old)->m_cost_kib,
                (*old)->t_cost, fresh->m_cost_kib, fresh->t_cost);
    return {};
}

}  // namespace quorvy::vault
