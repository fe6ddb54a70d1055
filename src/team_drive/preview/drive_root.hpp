#pragma once
// The drive folder of an enabled team, as the previews and thumbnails need it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::preview {

// The root of the team's entry in the signed-in account's drive settings,
// opened through the root as it was chosen, when the entry has one and is
// enabled; none otherwise (also for an unknown team). The root_changed text
// when the folder at the root is not the chosen one.
std::expected<std::optional<fs_guard::ReadFile>, std::string> open_enabled_root(framework::AppHandle& app,
                                                                               std::string_view team_id);

}  // namespace quorvy::team_drive::preview
