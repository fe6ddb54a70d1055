#pragma once
// Leaving a team: one last, local-only pass that deletes the local copies
// known to be synced, moves everything else into the lost-access folder, and
// clears the folder and the team's stored state when that all worked.
#include "team_drive/run/pass.hpp"

namespace quorvy::team_drive::leave {

pass::PassOutcome leave_team(sync::Connection& conn, remote::DriveRemote& remote, const pass::DriveConfig& config,
                             scan::LocalIndex& index, const std::string& today, const remote::Control& control);

}  // namespace quorvy::team_drive::leave
