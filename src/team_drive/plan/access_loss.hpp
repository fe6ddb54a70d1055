#pragma once
// The report of a team left or of access lost: what was removed and what was
// moved into the lost-access folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quorvy::team_drive::actions {
struct Action;
}

namespace quorvy::team_drive::access_loss {

struct MovedToLost {
    std::string from;  // relative to the drive root
    std::string to;    // where the file now is, relative to the lost-access folder
    bool operator==(const MovedToLost&) const = default;
};

struct AccessLoss {
    bool removed_from_team = false;
    std::vector<std::string> removed;
    std::vector<std::string> folders;
    std::vector<MovedToLost> moved;
    std::filesystem::path lost_dir;
    bool operator==(const AccessLoss&) const = default;

    // The report of a run's done actions, for the nodes whose access was
    // lost; none when nothing of them was touched.
    static std::optional<AccessLoss> from_done(const std::vector<actions::Action>& done,
                                               const std::set<std::string>& lost, std::vector<MovedToLost> moved,
                                               const std::filesystem::path& lost_dir);
    // {"removed_from_team", "removed", "folders", "moved", "lost_dir"}; fails
    // when the folder's path is not UTF-8.
    std::expected<common::json::Json, std::string> to_json() const;
};

}  // namespace quorvy::team_drive::access_loss
