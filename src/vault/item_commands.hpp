#pragma once
// The front-end item commands and the bodies other modules call directly.
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/db.hpp"
#include "vault/state.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::vault {

std::expected<Json, std::string> vault_list(SharedVault& shared, sync::SyncDb& db);
std::expected<Json, std::string> vault_search(SharedVault& shared, sync::SyncDb& db, std::string_view query);
std::expected<Json, std::string> vault_get_item(SharedVault& shared, sync::SyncDb& db, std::string_view id);
// Announces the write with vault:changed.
std::expected<Json, std::string> vault_put_item(framework::AppHandle& app, SharedVault& shared, sync::SyncDb& db,
                                                const Json& item);
std::expected<void, std::string> vault_delete_item(framework::AppHandle& app, SharedVault& shared, sync::SyncDb& db,
                                                   std::string_view id);
// Through the application's managed states.
std::expected<Json, std::string> vault_list(framework::AppHandle& app);

void register_item_commands(command::CommandTable& table);

}  // namespace quorvy::vault
