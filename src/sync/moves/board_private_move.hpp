#pragma once
// A team item back into the signed-in user's personal scope.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/connection.hpp"

namespace quorvy::sync::board_private_move {

// Re-homes the item's live rows from "team:<team id>" to "personal:<user id>"
// with their queued ops, inside the caller's transaction; the root's data
// gets visibility "private" and teamId null. Answers the moved ids.
std::expected<std::vector<std::string>, std::string> move_to_personal_local_in(Connection& conn,
                                                                               std::string_view user_id,
                                                                               std::string_view extension_id,
                                                                               std::string_view root_id,
                                                                               std::string_view team_id);

}  // namespace quorvy::sync::board_private_move
