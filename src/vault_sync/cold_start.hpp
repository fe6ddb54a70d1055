#pragma once
// The first unlock on a device whose account database holds no copy of the
// account's vault: the probe compares the cloud's meta row with this
// device's, the unlock opens the cloud key block with the typed secret,
// installs key block and synced settings as this device's meta row, unlocks
// the vault and runs the post-unlock sequence, which drains the staged items.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_sync {

enum class InstallOutcome { installed, adopted, already_installed };

// vault_cold_start_probe: {decision, vaultId}; rejects only on database failures.
std::expected<common::json::Json, std::string> vault_cold_start_probe(sync::SyncDb& db,
                                                                      sync::engine::EngineState& engine);
// vault_cold_start_unlock: the vault status after the install.
std::expected<common::json::Json, std::string> vault_cold_start_unlock(framework::AppHandle& app,
                                                                       vault::SharedVault& shared, sync::SyncDb& db,
                                                                       sync::engine::EngineState& engine,
                                                                       std::string_view secret);

// The members of the cloud vault meta record that a cold start reads: found
// only for the JSON value true; texts only when strings; version and
// server_seq only as integers within the signed 64-bit range.
struct CloudRecord {
    bool found = false;
    std::optional<std::string> vault_id;
    std::optional<std::string> payload;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
};
CloudRecord read_cloud_record(const common::json::Json& record);

// The cloud meta row as the cold-start install takes it.
struct CloudMeta {
    std::string vault_id;
    common::json::Json kdf;       // the payload's key block
    common::json::Json settings;  // the decrypted synced settings
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
};

// Writes the scope's meta row from the cloud's and marks the scope migrated,
// in one transaction, then puts the key into the vault state. The caller
// holds the vault state and the SyncDb lock; generation is the lock counter
// read before the slow work.
std::expected<InstallOutcome, std::string> cold_start_install_locked(vault::VaultState& state,
                                                                     vault::Connection& conn,
                                                                     std::string_view scope, const CloudMeta& cloud,
                                                                     const vault::Dek& key,
                                                                     std::uint64_t generation);

}  // namespace quorvy::vault_sync
