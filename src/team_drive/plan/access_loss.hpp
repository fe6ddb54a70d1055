#pragma once
// The report of a team left or of access lost: what was removed and what was
// moved into the lost-access folder.
#include <string>
#include <vector>

namespace quorvy::team_drive::access_loss {

struct MovedToLost {
    std::string from;
    std::string to;
    bool operator==(const MovedToLost&) const = default;
};

struct AccessLoss {
    bool removed_from_team = false;
    std::vector<std::string> removed;
    std::vector<std::string> folders;
    std::vector<MovedToLost> moved;
    bool operator==(const AccessLoss&) const = default;
};

}  // namespace quorvy::team_drive::access_loss
