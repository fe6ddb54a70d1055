#pragma once
// The drive's line in the GTK 3 bookmarks file: "<file URL> Quorvy Drive".
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "team_drive/host/settings.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::sidebar {

inline constexpr std::string_view kLabel = "Quorvy Drive";

// The folder that stands for the user's drives: none without an enabled
// root, a single root outside the drive folder, else the drive folder.
std::optional<std::filesystem::path> chosen_folder(const settings::DriveSettings& settings,
                                                   const std::filesystem::path& home);
// Points the bookmark at the chosen folder; failures are logged.
void sync(framework::AppHandle& app, const settings::DriveSettings& settings,
          const std::optional<std::filesystem::path>& home);

}  // namespace quorvy::team_drive::sidebar

namespace quorvy::team_drive::sidebar_gtk {

// The file URL of a folder, without trailing '/'.
std::string folder_url(const std::filesystem::path& folder);
// The file's new text with the drive's line last (none: removed), or nothing
// when the text is already in that form.
std::optional<std::string> rewritten(std::string_view old, const std::optional<std::filesystem::path>& folder);
// Rewrites the bookmarks file with the drive's line last (none: removed);
// whether the file was written, or the error text.
std::expected<bool, std::string> sync(const std::filesystem::path& bookmarks,
                                      const std::optional<std::filesystem::path>& folder);

}  // namespace quorvy::team_drive::sidebar_gtk
