/*
 * Declares operations that take the account database handle by reference and return a result or an
 * error text, plus one function that hooks them into a command table.
 */
#pragma once
// The front-end commands of the account database.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "sync/db/db.hpp"

namespace quorvy::command {
// Declaring the name is enough here because register_commands takes the table by reference.
class CommandTable;
}

namespace quorvy::sync {

std::expected<std::vector<std::string>, std::string> sync_encryption_enable(SyncDb& db, std::string_view passphrase);
std::expected<void, std::string> sync_encryption_disable(SyncDb& db, std::string_view passphrase);
std::expected<nlohmann::ordered_json, std::string> sync_encryption_status(SyncDb& db);
std::expected<void, std::string> sync_lock(SyncDb& db);
std::expected<void, std::string> sync_unlock(SyncDb& db, std::string_view secret);
std::expected<nlohmann::ordered_json, std::string> account_local_only_summary(SyncDb& db, std::string_view user_id);

// Binds the six commands above to their names.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::sync
