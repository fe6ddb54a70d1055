#pragma once
// The vault's master key and lock: the in-memory state behind one mutex, the
// vault rows and their sync entries, the settings, the snapshot files, the
// idle and platform lock, and the commands over them.
//
//   state      VaultState, pending master operations, the lock generation
//   clock      the stamps rows and records carry
//   rows       vault_meta / vault_items rows and their sync entries
//   sync_seam  the scope, the row envelope, the meta sync entry
//   settings   VaultSettings, the patch and the loosening rule
//   snapshot   vault.snapshot.json and its .bak
//   status     VaultStatus
//   kdf_costs  the Argon2id costs of new wraps, and weak wraps
//   key_block  the key block: classify, resolve, build, write, re-wrap
//   unlock     unlock, verify a secret, the master-key status
//   master     bootstrap, set, change, recovery rotation, cancel
//   restore    the scope's rows back from vault.snapshot.json
//   rekey      a new data key, its grace period, adopting another device's
//   lock       the idle sweeper, platform locks, vault_lock
//   platform_lock  the session's screen-lock and suspend signals
//   commands   the front-end commands

#include "vault/clock.hpp"
#include "vault/commands.hpp"
#include "vault/kdf_costs.hpp"
#include "vault/key_block.hpp"
#include "vault/lock.hpp"
#include "vault/master.hpp"
#include "vault/platform_lock.hpp"
#include "vault/rekey.hpp"
#include "vault/restore.hpp"
#include "vault/rows.hpp"
#include "vault/settings.hpp"
#include "vault/snapshot.hpp"
#include "vault/state.hpp"
#include "vault/status.hpp"
#include "vault/sync_seam.hpp"
#include "vault/unlock.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::vault {

// The start-up step: the idle sweeper, then the platform lock hooks, and the
// vault lock that the sync engine awaits before an account switch.
void start_lock_services(framework::AppHandle& app);

}  // namespace quorvy::vault
