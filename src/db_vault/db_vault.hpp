#pragma once
// Database connection items: the settings shown to the page without the
// password, the password rules of a save, and the stored password filled
// into a connection configuration.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::db_vault {

using Json = common::json::Json;

enum class PasswordAction { set, keep, forget };

// "set", "keep" or "forget".
std::expected<PasswordAction, std::string> password_action_from(const Json& value);

std::expected<Json, std::string> without_password(Json item);
std::expected<Json, std::string> apply_password(Json data, PasswordAction action,
                                                std::optional<std::string_view> password,
                                                const std::optional<Json>& stored);
std::expected<Json, std::string> with_stored_password(Json config, const Json& stored);

// db_connect_vault: a saved PostgreSQL or MySQL connection opened with the
// settings and password of its item.
void register_connect_command(command::CommandTable& table);

// vault_db_connection_info, vault_db_connection_save, vault_db_set_password,
// db_connect_vault.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::db_vault
