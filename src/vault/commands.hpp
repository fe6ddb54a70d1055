#pragma once
// The front-end commands over the vault's state, settings and lock.
#include <expected>
#include <string>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/state.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::vault {

std::expected<Json, std::string> vault_status(SharedVault& shared, sync::SyncDb& db);
std::expected<Json, std::string> vault_settings_get(SharedVault& shared, sync::SyncDb& db);
std::expected<Json, std::string> vault_settings_set(SharedVault& shared, sync::SyncDb& db, const Json& patch);
std::expected<void, std::string> vault_touch_activity(SharedVault& shared);

// vault_status, vault_settings_get, vault_settings_set, vault_touch_activity, vault_lock,
// and the unlock and master-key commands.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::vault
