#include "team_drive/preview/drive_root.hpp"

#include "team_drive/host/settings.hpp"

namespace quorvy::team_drive::preview {

std::optional<std::filesystem::path> enabled_root(framework::AppHandle& app, std::string_view team_id) {
    // An unknown team reads as an entry with no root that is not enabled; the
    // personal flag and the exclusions do not matter here.
    const auto entry = host::load(app).team(team_id);
    if (!entry.root || !entry.enabled) return std::nullopt;
    return entry.root;
}

}  // namespace quorvy::team_drive::preview
