#pragma once
// Where drive roots go by default and which folders of the drive layout may
// hold one: home / "Quorvy Drive" with "Teams", "My files" and "Lost access".
#include <filesystem>
#include <optional>
#include <string_view>

#include "team_drive/host/settings.hpp"

namespace quorvy::team_drive::layout {

std::filesystem::path drive_dir(const std::filesystem::path& home);
std::filesystem::path teams_dir(const std::filesystem::path& home);
std::filesystem::path my_files_dir(const std::filesystem::path& home);
std::filesystem::path lost_access_dir(const std::filesystem::path& home);

// The entry's default root, or the team folder inside the given location.
std::filesystem::path root_for(const std::filesystem::path& home, const settings::TeamDrive& team,
                               std::string_view team_id, const std::optional<std::filesystem::path>& location);
// None, "reserved" or "my_files".
std::optional<std::string_view> check(const std::filesystem::path& chosen, const std::filesystem::path& home,
                                      bool personal);

}  // namespace quorvy::team_drive::layout
