#pragma once
// The receiving side of vault sync. The sync engine stages every remote
// vault write in vault_incoming; the drain takes the staged rows item by
// item, opens every version with the keys this device holds, folds the
// versions of one item into one remote view and merges it with the local row
// (or adopts it), one transaction per item. The meta row has its own path.
// A group that cannot apply now stays staged; one that can never apply as it
// is (it opens under no key held here, belongs to another vault, or its key
// block is refused) is parked and retried with a growing delay.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string>

#include "common/json.hpp"
#include "vault/rows.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_sync {

inline constexpr std::string_view kUpdateRequiredEvent = "vault:update-required";
inline constexpr std::string_view kNoKeyOpens = "staged item does not open under any key this device holds";
inline constexpr std::string_view kForeignVault = "staged row belongs to another vault";

struct DrainReport {
    std::uint64_t adopted = 0;
    std::uint64_t merged = 0;
    std::uint64_t tombstoned = 0;
    std::uint64_t skipped = 0;

    bool operator==(const DrainReport&) const = default;
    common::json::Json to_json() const;
    // DrainReport{adopted: 1, merged: 0, tombstoned: 0, skipped: 0}
    std::string log_form() const;
    bool applied() const { return adopted + merged + tombstoned > 0; }
};

// The newer-build state last announced with vault:update-required.
inline std::atomic<bool> UPDATE_REQUIRED_ANNOUNCED{false};

// Whether a group failing with this text can never apply as it is, so that
// it is parked instead of retried every cycle.
bool parks_group(std::string_view error);

// Drains every staged group; the caller holds the vault state and the SyncDb
// lock, in that order. Only a failed read of the staged rows ends it early.
std::expected<DrainReport, std::string> drain_incoming(vault::Connection& conn, const vault::VaultState& state);

// The sync engine's hook: skips the cycle while the vault state is held or
// locked, drains, announces applied rows and the newer-build state.
void drain_on_engine_cycle(framework::AppHandle& app);

}  // namespace quorvy::vault_sync
