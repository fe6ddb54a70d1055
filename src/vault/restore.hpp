#pragma once
// Restoring the vault scope from vault.snapshot.json: only for a secret that
// opens the snapshot's key block; the rows replaced are kept in a dated file
// beside it, and the vault ends locked.
#include <expected>
#include <string>
#include <string_view>

#include "sync/db/db.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault {

inline constexpr std::string_view kBrokenSnapshotPrefix = "vault.snapshot.json.broken-";

// With the vault state held. The snapshot's rows replace its scope's rows and
// the current scope's sync state is dropped in one transaction; then the
// vault locks.
std::expected<void, std::string> restore_backup_core(const framework::AppHandle& app, sync::SyncDb& db,
                                                     VaultState& state, std::string_view secret);

}  // namespace quorvy::vault
