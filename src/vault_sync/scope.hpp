#pragma once
// What every vault sync operation asks first: the vault scope of the open
// database, the vault state lock, the wake-up of the scope's sync task, and
// whether a newer build wrote a staged or stored vault payload. The scope and
// the newer-build rules live beside the vault's rows, which need them too;
// they are named here as vault sync's own.
#include <expected>
#include <string>

#include "vault/state.hpp"
#include "vault/sync_seam.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault_sync {

using vault::Connection;
using vault::NewerStaged;
using vault::needs_newer_build;
using vault::needs_newer_build_local;
using vault::newer_staged;
using vault::remote_payload_is_newer;
using vault::scope_of;
using vault::staged_payload_is_newer;

// Waits for the vault state lock; "vault state poisoned" when poisoned. The
// caller looks at the data key itself.
std::expected<vault::Guard, std::string> lock_vault(vault::SharedVault& shared);

// Wakes the sync task of the vault scope. Takes the SyncDb lock to read the
// scope, so the caller must not hold it. Never fails.
void notify_vault_outbox(framework::AppHandle& app);

}  // namespace quorvy::vault_sync
