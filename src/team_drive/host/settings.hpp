#pragma once
// The drive settings of one account: "team-drive/settings.json" in the account
// folder. Reading is lenient and never fails; writing replaces the file whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::team_drive::settings {

// One team's entry.
struct TeamDrive {
    std::string team_name;
    bool enabled = false;
    std::optional<std::filesystem::path> root;
    bool personal = false;
    std::set<std::string> excluded;  // node ids of remote folders left out of sync
    // The root as it was chosen: its canonical path, device and inode. Every
    // use opens the root and compares; a file of an older version has none
    // until the root's first checked use adopts it.
    std::optional<fs_guard::StoredRoot> root_check;

    bool operator==(const TeamDrive&) const = default;
};

// The whole file.
struct DriveSettings {
    std::uint32_t version = 0;
    std::string user_label;
    std::uint64_t bandwidth_kib = 0;
    bool paused = false;
    std::map<std::string, TeamDrive> teams;  // by team id, byte order

    bool operator==(const DriveSettings&) const = default;

    // A copy of the entry stored under exactly that id, or the all-default entry.
    TeamDrive team(std::string_view team_id) const;
};

inline constexpr std::string_view kInvalidUtf8Root = "path contains invalid UTF-8 characters";
// What save_to's write failures begin with: "drive settings write failed: <error>".
inline constexpr std::string_view kSettingsWhat = "drive settings";

// The file's JSON form (also the form "team_drive_state" answers with).
// Fails only for a root that is not valid UTF-8.
std::expected<common::json::Json, std::string> to_json(const DriveSettings& settings);
// Two-space indented, keys in their fixed order, no final newline.
std::expected<std::string, std::string> to_text(const DriveSettings& settings);
// The record a text holds: a key twice in one record, a wrong type, a number
// out of range or broken JSON is an error (its text is for the log only).
std::expected<DriveSettings, std::string> parse(std::string_view text);

// Never fails: a missing, unreadable or unparsable file gives the defaults.
DriveSettings load_from(const std::filesystem::path& path);
// Writes the whole record atomically. A file there that does not parse is kept
// beside it as "<name>.bad-<unix ms>" first, so a damaged file is never lost.
std::expected<void, std::string> save_to(const std::filesystem::path& path, const DriveSettings& settings);

// The team's folder name: "My files" for the personal entry, else a cleaned
// form of its name that every file system accepts.
std::string folder_of(const TeamDrive& team, std::string_view team_id);
// home / "Quorvy Drive" / "Lost access" / folder_of(team, team_id).
std::filesystem::path lost_dir_of(const std::filesystem::path& home, const TeamDrive& team,
                                  std::string_view team_id);

}  // namespace quorvy::team_drive::settings

namespace quorvy::team_drive::host {

// <account folder>/team-drive/settings.json, or the account folder's error text.
std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app);
// <account folder>/team-drive/moves/<team id>.json: the record of the team's
// folder move while one is under way or was cut short.
std::expected<std::filesystem::path, std::string> move_record_path(const framework::AppHandle& app,
                                                                   std::string_view team_id);
// The open account's settings; the defaults when the path cannot be formed.
settings::DriveSettings load(const framework::AppHandle& app);
// The user's home folder, or nothing when the path resolver has none.
std::optional<std::filesystem::path> home(const framework::AppHandle& app);

}  // namespace quorvy::team_drive::host
