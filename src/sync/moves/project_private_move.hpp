#pragma once
// A project from a team back into the signed-in user's personal scope, with
// every side record, member item and linked repository it has there.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/db/connection.hpp"

namespace quorvy::sync::project_private_move {

// Inside the caller's transaction; answers the moved ids. No project record
// P in the team scope: an empty list, nothing written.
std::expected<std::vector<std::string>, std::string> move_project_to_personal_local_in(
    Connection& conn, std::string_view user_id, std::string_view team_id, std::string_view project_id,
    bool rewind_personal);

}  // namespace quorvy::sync::project_private_move
