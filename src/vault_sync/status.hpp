#pragma once
// What the front end shows of vault sync: one status record, and the number
// of items whose remote changes wait to be merged.
#include <cstdint>
#include <expected>
#include <string>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/state.hpp"

namespace quorvy::vault_sync {

// vault_sync_status: {eligible, ineligibleReason, migrated, enrolled,
// scopeId, vaultId, mirrorRows, staged, stagedOldestAgeMs, pending,
// pullCursor, oversizeItems, lastError, lastSyncedAt, keyEpoch,
// passphraseSetAt, updateRequired, rekey, rekeyPush, parked}.
std::expected<common::json::Json, std::string> vault_sync_status(vault::SharedVault& shared, sync::SyncDb& db);
// vault_sync_pending_count: staged items, the meta row not counted.
std::expected<std::uint64_t, std::string> vault_sync_pending_count(sync::SyncDb& db);

}  // namespace quorvy::vault_sync
