#pragma once
// The unlock, verify, master-status and master-passphrase commands, the restore and the re-key.

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::vault {

// vault_unlock, vault_unlock_with_secret, vault_verify_secret,
// vault_master_status, vault_master_prepare, vault_master_commit,
// vault_master_cancel, vault_bootstrap_prepare, vault_bootstrap_commit,
// vault_master_change, vault_master_recovery_commit, vault_restore_backup,
// vault_master_rekey_prepare, vault_master_rekey_commit, vault_adopt_rekey.
void register_master_commands(command::CommandTable& table);

}  // namespace quorvy::vault
