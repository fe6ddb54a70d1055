#pragma once
// Vault sync: the device's vault in the signed-in account's vault scope,
// kept in step with the account's other devices through the sync engine's
// outbox and staging table.
//
//   scope       the scope of the open database, the vault lock, the outbox
//               wake-up, the newer-build checks
//   row_merge   merged, adopted and meta rows, and their commits
//   rekey       the local key ring, the class of a remote key block, and
//               the adoption of a re-key made elsewhere (rekey_adopt)
//   sweep       the post-re-key sweep and the grace clean-up
//   cold_start  the first unlock on a new device
//   drain_meta  the staged meta row
//   drain       the staged item rows, parking, the engine's hook
//   enroll      enrolment, the migration mark, queueing every item
//   reconcile   the reconcile, the stray meta heal, the post-unlock sequence
//   push_block  the push hold and the refusals that block a push
//   facts       last sync time and key block facts
//   status      vault_sync_status and the pending count
//   cloud_copy  disenrolment, forgetting the cloud copy, delete everywhere
//   keep_local  items kept on this device (vault_keep_local)
//   commands    the front-end commands and the start-up step

#include "vault_sync/cloud_copy.hpp"
#include "vault_sync/cold_start.hpp"
#include "vault_sync/commands.hpp"
#include "vault_sync/drain.hpp"
#include "vault_sync/drain_meta.hpp"
#include "vault_sync/enroll.hpp"
#include "vault_sync/facts.hpp"
#include "vault_sync/keep_local.hpp"
#include "vault_sync/push_block.hpp"
#include "vault_sync/reconcile.hpp"
#include "vault_sync/rekey.hpp"
#include "vault_sync/row_merge.hpp"
#include "vault_sync/scope.hpp"
#include "vault_sync/status.hpp"
#include "vault_sync/sweep.hpp"
