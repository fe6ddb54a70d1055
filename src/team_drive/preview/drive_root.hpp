#pragma once
// The drive folder of an enabled team, as the previews and thumbnails need it.
#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::preview {

// The root of the team's entry in the signed-in account's drive settings when
// the entry has one and is enabled; none otherwise (also for an unknown team).
std::optional<std::filesystem::path> enabled_root(framework::AppHandle& app, std::string_view team_id);

}  // namespace quorvy::team_drive::preview
