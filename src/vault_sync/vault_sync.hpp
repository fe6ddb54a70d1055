#pragma once
// Vault sync: the device's vault in the signed-in account's vault scope,
// kept in step with the account's other devices through the sync engine's
// outbox and staging table.
//
//   scope       the scope of the open database, the vault lock, the outbox
//               wake-up, the newer-build checks
//   row_merge   merged, adopted and meta rows, and their commits
//   rekey       the local key ring and the class of a remote key block
//   drain_meta  the staged meta row
//   drain       the staged item rows, parking, the engine's hook
//   commands    vault_sync_drain and the start-up step

#include "vault_sync/commands.hpp"
#include "vault_sync/drain.hpp"
#include "vault_sync/drain_meta.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/row_merge.hpp"
#include "vault_sync/scope.hpp"
