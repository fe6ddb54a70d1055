/*
 * Picks the team drive host in use and supplies the fallback that stands in until one is
 * registered. The fallback only names folders below the application's paths and empties them on
 * request.
 */
#include "app_files/team_drive_host.hpp"

#include "common/text.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::app_files {

namespace {
// Only composes the path; the folder may not exist yet, which clear_cache accepts.
std::expected<std::filesystem::path, std::string> cache_folder(framework::AppHandle& app, const char* name) {
    const auto& cache = app.paths().app_cache;
    if (cache.empty()) return std::unexpected(std::string("no cache folder is known"));
    return cache / name;
}
}  // namespace

std::string debug_form(const DriveRemoved& removed) {
    std::string unfinished;
    // The separator goes before each entry but the first, so two entries read "a", "b" with no
    // trailing comma.
    for (const auto& u : removed.unfinished) unfinished += (unfinished.empty() ? "" : ", ") + common::debug_quoted(u);
    return "Removed { folders: " + std::to_string(removed.folders) +
           ", files_deleted: " + std::to_string(removed.files_deleted) +
           ", files_kept: " + std::to_string(removed.files_kept) + ", unfinished: [" + unfinished + "] }";
}

std::optional<std::filesystem::path> NoTeamDrive::home(framework::AppHandle& app) {
    const auto& home = app.paths().home;
    if (home.empty()) return std::nullopt;
    return home;
}

std::expected<std::filesystem::path, std::string> NoTeamDrive::thumbnail_cache_dir(framework::AppHandle& app) {
    return cache_folder(app, "team-drive-thumbs");
}

std::expected<std::filesystem::path, std::string> NoTeamDrive::preview_cache_dir(framework::AppHandle& app) {
    return cache_folder(app, "team-drive-preview");
}

// The error_code overload reports through ec, so a file that cannot be removed gives false, not an
// exception.
bool NoTeamDrive::clear_cache(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return !ec || ec == std::errc::no_such_file_or_directory;
}

std::shared_ptr<TeamDriveHost> team_drive_host(framework::AppHandle& app) {
    // A registered reference with an empty pointer also falls back, so callers need no null check.
    // A fallback obtained earlier is not replaced when a host registers later.
    if (auto* ref = app.try_state<TeamDriveHostRef>(); ref && ref->host) return ref->host;
    return std::make_shared<NoTeamDrive>();
}

}  // namespace quorvy::app_files
