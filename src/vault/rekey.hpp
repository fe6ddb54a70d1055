#pragma once
// Re-keying the vault: a new data key at the next key epoch, protected by a
// new passphrase and new recovery words, the old key sealed into the key
// block's prev list, every live item sealed again, all in one transaction.
// Prepare does the slow key work with no lock held and parks the result for
// 600 s; commit rewrites the database and installs the key. Adoption installs
// a re-key made on another device. The grace period keeps the old keys and a
// copy of the snapshot file from before the re-key for 30 days.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "sync/db/db.hpp"
#include "vault/master.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"
#include "vault/sync_seam.hpp"
#include "vault_core/keyblock.hpp"
#include "vault_core/rekey.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_rekey {

using vault::Connection;
using vault::Dek;
using vault::SharedVault;
using vault::VaultMetaRow;
using vault_core::keyblock::VaultKdf;

inline constexpr std::string_view kSyncPending = "rekey_sync_pending";
inline constexpr std::string_view kReauthRequired = "rekey_reauth_required";
inline constexpr std::string_view kSecondFactorRequired = "rekey_second_factor_required";
inline constexpr std::string_view kItemVanished = "vault_rekey_item_vanished:";
inline constexpr std::string_view kItemUnreadable = "vault_rekey_item_unreadable:";
inline constexpr std::string_view kPreRekeySnapshotFile = "vault.snapshot.pre-rekey.json";

// How old a sign-in may be, and how far ahead of this clock it may lie.
inline constexpr std::int64_t kMaxSignInAge = 480;
inline constexpr std::int64_t kMaxSignInSkew = 60;
// How long old keys and the pre-re-key snapshot are kept.
inline constexpr std::int64_t kGraceSeconds = vault_core::rekey::kPruneGraceSeconds;

struct RekeyReport {
    std::uint64_t items = 0;
    std::uint64_t queued = 0;
    std::uint64_t key_epoch = 0;

    common::json::Json to_json() const;
};

// (key epoch, key) pairs, newest first.
using Ring = std::vector<std::pair<std::uint64_t, Dek>>;

// The signed-in account's bearer token; none when signed out or when the sync
// engine is not registered.
std::optional<common::SecretBytes> token_of(const framework::AppHandle& app);
// A sign-in at most 480 s old (and at most 60 s ahead) with a second factor.
std::expected<void, std::string> auth_verdict(std::optional<std::string_view> token, std::int64_t now);
// Nothing staged anywhere; for an enrolled scope also nothing queued and a
// fresh sign-in with a second factor.
std::expected<void, std::string> preflight(Connection& conn, std::string_view scope,
                                           std::optional<std::string_view> token, std::int64_t now);
// Every random input of one re-key, drawn in a fixed order.
std::expected<vault_core::rekey::RekeyFresh, std::string> fresh();

std::expected<vault::PreparedMaster, std::string> prepare_core(SharedVault& shared, sync::SyncDb& db,
                                                               std::string_view current, std::string_view next,
                                                               std::string_view confirm,
                                                               std::optional<std::string_view> email_local,
                                                               std::optional<std::string_view> token,
                                                               std::int64_t now);
// A failure for want of sync or sign-in parks the re-key again under its
// handle; every other failure drops it. The old key stays installed on failure.
std::expected<RekeyReport, std::string> commit_core(SharedVault& shared, sync::SyncDb& db, std::string_view handle,
                                                    std::optional<std::string_view> token, std::int64_t now);
// The database part of a commit, in one transaction of its own.
std::expected<RekeyReport, std::string> rewrite_under_new_key(Connection& conn, std::string_view scope,
                                                              const VaultMetaRow& meta_row, const Dek& old_key,
                                                              const Dek& new_key, const VaultKdf& new_kdf);
// Seals the scope's live items under new_key, opening each with the first key
// of the ring that opens it; queues nothing and opens no transaction. The
// number of items.
std::expected<std::uint64_t, std::string> reseal_items(Connection& conn, std::string_view scope, const Ring& ring,
                                                       const Dek& new_key);

// vault.snapshot.pre-rekey.json beside vault.snapshot.json.
std::expected<std::filesystem::path, std::string> pre_rekey_snapshot_path(Connection& conn);
// A byte copy of vault.snapshot.json dated now; failures are logged only.
void keep_pre_rekey_snapshot(Connection& conn);
// After an adoption: the pre-re-key copy, then two snapshot refreshes.
void rewrite_snapshots(Connection& conn, std::string_view scope);

std::expected<void, std::string> adopt_core(SharedVault& shared, sync::SyncDb& db, const vault::VaultSyncHooks* hooks,
                                            std::string_view secret);

// Ends the grace period when due: removes the pre-re-key snapshot and, when
// pruning is allowed or the scope is the device-only one, drops the old keys
// from the block and publishes it. True when the block was rewritten. The
// sync cycle calls it with pruning allowed, holding the vault state it took
// without waiting, only while the vault is unlocked.
std::expected<bool, std::string> cleanup_if_due(Connection& conn, std::string_view scope, const Dek& key,
                                                std::int64_t now, bool prune_allowed);
void drop_pre_rekey_snapshot_if_due(Connection& conn, const std::vector<vault_core::keyblock::PrevKey>& prev,
                                    std::int64_t now);
void remove_pre_rekey_snapshot(Connection& conn);

// The unlock's clean-up of the device-only scope (no pruning asked for; that
// scope prunes all the same). Runs with the vault state held.
void cleanup_on_unlock(vault::VaultState& state, sync::SyncDb& db);

}  // namespace quorvy::vault_rekey
