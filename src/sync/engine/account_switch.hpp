#pragma once
// The account switch behind `sync_set_auth`: the open account database
// follows the signed-in account (vault locked and scope tasks stopped first,
// device.json and `sync:db-switched` after), then the sign-in settings are
// replaced and every registered task is woken.
#include <expected>
#include <optional>
#include <string>

#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::engine {

// Opens the target's database unless it is already the open one.
std::expected<void, std::string> sync_switch_db(framework::AppHandle& app, const DbTarget& target);

// Absent or empty token: signed out. The settings exist only when token,
// base URL and client id are all given.
std::expected<void, std::string> sync_set_auth(framework::AppHandle& app, EngineState& state,
                                               const std::optional<std::string>& token,
                                               const std::optional<std::string>& base_url,
                                               const std::optional<std::string>& client_id,
                                               const std::optional<std::string>& user_id);

}  // namespace quorvy::sync::engine
