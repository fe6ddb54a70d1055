#pragma once
// The drive's set-up commands: switch a team's drive on or off, point it at a
// folder, choose the folders left out of sync, and move its folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/local_path.hpp"
#include "team_drive/host/settings.hpp"
#include "common/root_id.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::team_drive::commands {

using Json = common::json::Json;
using Answer = std::expected<Json, std::string>;

inline constexpr std::string_view kInvalidTeamId = "invalid_team_id";
inline constexpr std::string_view kInvalidNodeId = "invalid_node_id";
inline constexpr std::string_view kNotAFolder = "not_a_folder";
inline constexpr std::string_view kNotEnabled = "not_enabled";
inline constexpr std::string_view kHomeUnknown = "home_unknown";
inline constexpr std::string_view kWorkerStopped = "worker_stopped";
inline constexpr std::string_view kOldFolderLeft = "old_folder_left: ";
inline constexpr std::string_view kMoveUnderWay = "io: the folder is already being moved";
inline constexpr std::size_t kUnsyncedSample = 20;

// 1 to 64 bytes of ASCII letters, digits, '-' and '_'.
bool valid_id(std::string_view id);

// Whether the chosen folder may be the team's root: "home_unknown" or
// "invalid_location: " and the first reason that applies.
std::expected<void, std::string> check_root(framework::AppHandle& app, const settings::DriveSettings& settings,
                                            const std::string& team_id, bool personal,
                                            const std::filesystem::path& chosen);
std::expected<void, std::string> save(framework::AppHandle& app, const settings::DriveSettings& settings);

// The team's root as it was chosen, for one checked use. A stored entry
// without it (from an older version) has the folder at its root checked
// with check_root and adopted only when its name is the folder itself, with
// no link on the way (else the root_changed text, as for a changed root),
// then saved. Given made (the folder a recreate made), that one replaces
// the one kept.
std::expected<fs_guard::StoredRoot, std::string> stored_root(
    framework::AppHandle& app, const std::string& team_id,
    const std::optional<fs_guard::StoredRoot>& made = std::nullopt);

Answer team_drive_enable(framework::AppHandle* app, common::RootId team_id, std::string team_name,
                         std::string user_label, bool enabled, std::optional<common::LocalPath> location,
                         std::optional<bool> personal);
Answer team_drive_locate(framework::AppHandle* app, common::RootId team_id, common::LocalPath folder);
Answer team_drive_set_excluded(framework::AppHandle* app, common::RootId team_id, std::vector<std::string> excluded);
Answer team_drive_move(framework::AppHandle* app, common::RootId team_id, common::LocalPath location);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::team_drive::commands
