#pragma once
// Keeping the device's vault and its cloud copy from drifting apart: the
// reconcile queues again what the cloud should hold and does not (a meta row
// never acknowledged, item rows never acknowledged, everything when an
// enrolled scope has nothing acknowledged and nothing queued), removes
// acknowledged tombstones older than a year and notes when it ran; the heal
// moves a protected meta row stranded under "vault:local" into the account
// scope; the post-unlock sequence runs both around a drain.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_sync {

inline constexpr std::int64_t kTombstoneRetentionMs = 31'536'000'000;

struct ReconcileReport {
    std::uint64_t repaired = 0;
    std::uint64_t tombstoned = 0;
    std::uint64_t orphans = 0;
    std::uint64_t swept = 0;
    std::uint64_t republished = 0;

    bool operator==(const ReconcileReport&) const = default;
    common::json::Json to_json() const;
};

std::expected<void, std::string> heal_orphaned_meta_scope(vault::Connection& conn, std::string_view scope);
// The caller holds the vault state and the SyncDb lock, in that order.
std::expected<ReconcileReport, std::string> reconcile(vault::Connection& conn, const vault::VaultState& state);
// vault_sync_reconcile: the report's JSON form.
std::expected<common::json::Json, std::string> vault_sync_reconcile(vault::SharedVault& shared, sync::SyncDb& db);
// Run by the unlocking flow while it holds the vault state; logs and never fails.
void on_unlock(framework::AppHandle& app, vault::VaultState& state);

}  // namespace quorvy::vault_sync
