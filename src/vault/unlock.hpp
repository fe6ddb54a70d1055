#pragma once
// Opening the vault with a typed secret, checking a secret without opening
// it, and the master-key status the front end shows before asking for one.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::vault {

struct MasterStatus {
    bool is_protected = false;  // "mode": "protected" or "unset"
    bool unlocked = false;
    std::uint64_t epoch = 0;
    std::uint32_t kdf_ms_estimate = 0;
    bool key_missing = false;
    bool backup_available = false;
    bool kdf_corrupt = false;
    bool update_required = false;

    common::json::Json to_json() const;
};

// With the vault state held: installs the data key that the secret opens (or
// keeps the one already held, without looking at the secret), re-wraps a weak
// wrap on the way, then mirrors the stored lock settings and restarts the
// idle clock. Takes the database lock itself. Once the key is installed the
// call succeeds: a failing settings refresh is only logged.
std::expected<void, std::string> unlock_locked(VaultState& state, sync::SyncDb& db,
                                               std::optional<std::string_view> secret,
                                               const VaultSyncHooks* hooks = nullptr);

// backup_available is left false (the command fills it in).
std::expected<MasterStatus, std::string> master_status_core(const VaultState& state, Connection& conn,
                                                            std::string_view scope);

// Whether the secret opens the scope's key block; touches the idle clock and
// nothing else. "vault_needs_bootstrap" without a vault_meta row.
std::expected<bool, std::string> verify_secret_blocking(SharedVault* shared, sync::SyncDb& db,
                                                        std::string_view secret);

}  // namespace quorvy::vault
