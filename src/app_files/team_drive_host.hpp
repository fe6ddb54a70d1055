#pragma once
// What the account data purge asks of the team drive host: stop the drive,
// its two cache folders, the removal of the account's drive folders and the
// file manager's sidebar entries. The drive host registers its own
// implementation as managed state (TeamDriveHostRef); until then the purge
// uses NoTeamDrive, which has no drive to stop.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::app_files {

// What removing the account's drive folders did.
struct DriveRemoved {
    std::uint64_t folders = 0;
    std::uint64_t files_deleted = 0;
    std::uint64_t files_kept = 0;
    std::vector<std::string> unfinished;
};
// Removed { folders: 1, files_deleted: 2, files_kept: 0, unfinished: ["a"] }
std::string debug_form(const DriveRemoved& removed);

class TeamDriveHost {
public:
    virtual ~TeamDriveHost() = default;
    // Stops every team's file watcher and sync worker.
    virtual void stop_all(framework::AppHandle& app) = 0;
    virtual std::optional<std::filesystem::path> home(framework::AppHandle& app) = 0;
    virtual std::expected<std::filesystem::path, std::string> thumbnail_cache_dir(framework::AppHandle& app) = 0;
    virtual std::expected<std::filesystem::path, std::string> preview_cache_dir(framework::AppHandle& app) = 0;
    // Removes the folder with everything in it; true when it is gone or was never there.
    virtual bool clear_cache(const std::filesystem::path& folder) = 0;
    virtual DriveRemoved remove_folders(const std::filesystem::path& account_folder,
                                        const std::filesystem::path& home) = 0;
    // Rewrites the sidebar bookmarks for a drive without teams.
    virtual void clear_sidebar(framework::AppHandle& app, const std::filesystem::path& home) = 0;
};

struct TeamDriveHostRef {
    std::shared_ptr<TeamDriveHost> host;
};

// The host before any drive exists: nothing runs, no folder or bookmark was
// made; the cache folders are the drive's names in the application's cache folder.
class NoTeamDrive : public TeamDriveHost {
public:
    void stop_all(framework::AppHandle&) override {}
    std::optional<std::filesystem::path> home(framework::AppHandle& app) override;
    std::expected<std::filesystem::path, std::string> thumbnail_cache_dir(framework::AppHandle& app) override;
    std::expected<std::filesystem::path, std::string> preview_cache_dir(framework::AppHandle& app) override;
    bool clear_cache(const std::filesystem::path& folder) override;
    DriveRemoved remove_folders(const std::filesystem::path&, const std::filesystem::path&) override { return {}; }
    void clear_sidebar(framework::AppHandle&, const std::filesystem::path&) override {}
};

// The registered host, else a NoTeamDrive.
std::shared_ptr<TeamDriveHost> team_drive_host(framework::AppHandle& app);

}  // namespace quorvy::app_files
