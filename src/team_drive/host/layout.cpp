/*
 * Builds the folder paths of the drive layout from a home path and tells which chosen folders may
 * not hold a drive root, comparing paths after place::real has resolved links.
 */
#include "team_drive/host/layout.hpp"

#include "team_drive/host/place.hpp"

namespace quorvy::team_drive::layout {

namespace fs = std::filesystem;

fs::path drive_dir(const fs::path& home) { return home / "Quorvy Drive"; }
fs::path teams_dir(const fs::path& home) { return drive_dir(home) / "Teams"; }
fs::path my_files_dir(const fs::path& home) { return drive_dir(home) / "My files"; }
fs::path lost_access_dir(const fs::path& home) { return drive_dir(home) / "Lost access"; }

fs::path root_for(const fs::path& home, const settings::TeamDrive& team, std::string_view team_id,
                  const std::optional<fs::path>& location) {
    fs::path parent;
    // A location that resolves to the drive folder itself sends a team into "Teams" beneath it,
    // while a personal entry stays directly in the drive folder.
    if (!location)
        parent = team.personal ? drive_dir(home) : teams_dir(home);
    else if (team.personal)
        parent = *location;
    else
        parent = place::same_path(place::real(*location), place::real(drive_dir(home))) ? teams_dir(home) : *location;
    return parent / settings::folder_of(team, team_id);
}

std::optional<std::string_view> check(const fs::path& chosen, const fs::path& home, bool personal) {
    const auto r = place::real(chosen);
    const auto b = place::real(drive_dir(home));
    const auto t = place::real(teams_dir(home));
    const auto m = place::real(my_files_dir(home));
    // Refuses the drive folder, "Teams" and whatever contains them: choosing home gives
    // "reserved", since the drive folder's path starts with it.
    if (place::starts_with(b, r) || place::starts_with(t, r)) return "reserved";
    if (personal) {
        if (place::starts_with(r, t)) return "reserved";
        return std::nullopt;
    }
    if (place::starts_with(r, m) || place::starts_with(m, r)) return "my_files";
    return std::nullopt;
}

}  // namespace quorvy::team_drive::layout
