#pragma once
// The two-phase master-key flows: the first protection of a vault
// (bootstrap), setting a passphrase on an unlocked vault that has none,
// changing it (optionally with a new recovery phrase, committed later) and
// cancelling a prepared operation. Prepares derive with no lock held and park
// the result in VaultState under a handle for 600 s; nothing reaches the
// database before a commit.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/secret.hpp"
#include "sync/db/db.hpp"
#include "vault/key_block.hpp"
#include "vault/state.hpp"

namespace quorvy::vault {

inline constexpr std::string_view kMasterAlreadySet = "master_already_set";
inline constexpr std::string_view kMasterNotSet = "master_not_set";
inline constexpr std::string_view kMasterChangedElsewhere = "master_changed_elsewhere";
inline constexpr std::string_view kPassphraseMismatch = "passphrase_mismatch";
inline constexpr std::string_view kPassphraseReused = "passphrase_reused";
inline constexpr std::string_view kKeyMismatch = "vault_key_mismatch";
inline constexpr std::string_view kRekeyRequired = "vault_rekey_required";

struct PreparedMaster {
    std::string handle;
    std::vector<std::string> words;
    std::uint32_t kdf_ms = 1;

    common::json::Json to_json() const;
};

struct ChangedMaster {
    std::optional<std::vector<std::string>> words;
    std::optional<std::string> recovery_handle;
    // Set when the new passphrase is stored but the rotation could not be
    // parked; the earlier recovery phrase stays valid.
    std::optional<std::string> recovery_refused;

    common::json::Json to_json() const;
};

// The trimmed text before the first at sign, when there is one and it is not empty.
std::optional<std::string> email_local_part(std::optional<std::string_view> email);

// "master_already_set" for a row with a key block, "vault_key_missing" for
// one without but with encrypted items; no row is eligible.
std::expected<void, std::string> ensure_bootstrap_eligible(Connection& conn, std::string_view scope);
std::expected<PreparedMaster, std::string> master_bootstrap_prepare(SharedVault& shared, sync::SyncDb& db,
                                                                    std::string_view passphrase,
                                                                    std::string_view confirm,
                                                                    std::optional<std::string_view> local_part);
// Writes the new vault's meta row, its enrolment marks and its sync entry in
// one transaction. A key held in memory no longer matches the new key block,
// so a held key is wiped (the vault locks).
std::expected<void, std::string> master_bootstrap_commit(SharedVault& shared, sync::SyncDb& db,
                                                         std::string_view scope, std::string_view handle);

std::expected<PreparedMaster, std::string> master_prepare_core(SharedVault& shared, sync::SyncDb& db,
                                                               std::string_view passphrase, std::string_view confirm,
                                                               std::optional<std::string_view> local_part);
std::expected<void, std::string> master_commit_core(SharedVault& shared, sync::SyncDb& db, std::string_view handle);

// The new passphrase (Normalization Form C) when it passes the policy,
// matches its confirmation and reuses neither the current secret, a current
// wrap nor a stored website password.
std::expected<common::SecretBytes, std::string> check_new_master(sync::SyncDb& db, std::string_view scope,
                                                                 std::string_view vault_id, const VaultKdf& block,
                                                                 const Dek& key, bool opened_with_recovery,
                                                                 std::string_view current, std::string_view next,
                                                                 std::string_view confirm,
                                                                 std::optional<std::string_view> local_part);
std::expected<ChangedMaster, std::string> master_change_core(SharedVault& shared, sync::SyncDb& db,
                                                             std::string_view current, std::string_view next,
                                                             std::string_view confirm, bool rotate_recovery,
                                                             std::optional<std::string_view> local_part);
std::expected<void, std::string> master_recovery_commit_core(SharedVault& shared, sync::SyncDb& db,
                                                             std::string_view handle);

// Drops the entry under the handle, whatever its kind; an unknown handle is fine.
std::expected<void, std::string> master_cancel(SharedVault& shared, std::string_view handle);

}  // namespace quorvy::vault
