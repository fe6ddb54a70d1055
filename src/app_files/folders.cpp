/*
 * Builds the paths the commands work on and checks the caller-supplied names that become part of
 * them. Shared folders such as updates and extension bundles hang off the local data folder;
 * scripts, boards, extension data and temporary responses hang off sync::account_dir and fail when
 * it does. The path functions create nothing, so writers must make the folders first.
 */
#include <cerrno>
#include <unistd.h>

#include "app_files/app_files.hpp"
#include "app_files/file_io.hpp"
#include "framework/app_handle.hpp"
#include "fs_guard/path_text.hpp"
#include "sync/db/db.hpp"

namespace quorvy::app_files {

Result<Path> app_global_dir(const framework::AppHandle& app) {
    const auto& dir = app.paths().app_local_data;
    if (dir.empty()) return std::unexpected("App data path unavailable: no local data folder is known");
    return dir;
}

Result<Path> updates_dir(const framework::AppHandle& app) {
    auto base = app_global_dir(app);
    if (!base) return base;
    return *base / "temp" / "updates";
}

Result<Path> extension_bundles_dir(const framework::AppHandle& app) {
    auto base = app_global_dir(app);
    if (!base) return base;
    return *base / "extensions";
}

Result<Path> response_temp_dir(const framework::AppHandle& app) {
    auto account = sync::account_dir(app);
    if (!account) return account;
    return *account / "temp" / "responses";
}

namespace {
// Exactly one plain path component; a NUL would reach the OS cut short.
bool is_slug(const std::string& slug) {
    // The view has an explicit length of 2 so that the NUL is searched for too; a plain literal
    // would end before it.
    return !slug.empty() && slug != "." && slug != ".." && slug.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}
}  // namespace

// The slug is checked before the account folder is looked up, so a bad slug gives the same error
// whatever the account state.
Result<Path> extension_data_dir(const framework::AppHandle& app, const std::string& slug) {
    if (!is_slug(slug)) return std::unexpected(std::string(kInvalidExtensionSlug));
    auto account = sync::account_dir(app);
    if (!account) return account;
    return *account / "extensions" / slug;
}

// Callers must build paths from the returned text, not from their input: " a " and "a" both give
// "a". The limit of 128 counts bytes after trimming, without the extension added later. Besides
// the separators and NUL, "." and ".." are refused because db_scripts_dir uses the result as a
// folder name.
Result<std::string> sanitized_script_segment(const std::string& text) {
    auto trimmed = io::trim_unicode(text);
    if (trimmed.empty() || trimmed.size() > 128 || trimmed == "." || trimmed == ".." ||
        trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return std::unexpected("Invalid script name");
    return trimmed;
}

// Without a scope the scripts lie directly in scripts/db; with one, in a subfolder of that name.
// An empty scope is not the same as none: it is refused as an invalid name.
Result<Path> db_scripts_dir(const framework::AppHandle& app, const std::optional<std::string>& scope) {
    auto account = sync::account_dir(app);
    if (!account) return account;
    Path dir = *account / "scripts" / "db";
    if (!scope) return dir;
    auto segment = sanitized_script_segment(*scope);
    if (!segment) return std::unexpected(segment.error());
    return dir / *segment;
}

Result<Path> db_script_path(const framework::AppHandle& app, const std::string& name,
                            const std::optional<std::string>& scope) {
    auto segment = sanitized_script_segment(name);
    if (!segment) return std::unexpected(segment.error());
    auto dir = db_scripts_dir(app, scope);
    if (!dir) return dir;
    // The suffix is appended as text, so a dot in the name survives: "a.b" becomes "a.b.sql",
    // where replacing the extension would lose "b".
    return *dir / (*segment + ".sql");
}

// The board id follows the script name rules, so its error reads "Invalid script name" as well.
Result<Path> task_board_path(const framework::AppHandle& app, const std::string& slug, const std::string& board_id) {
    auto segment = sanitized_script_segment(board_id);
    if (!segment) return std::unexpected(segment.error());
    auto dir = extension_data_dir(app, slug);
    if (!dir) return dir;
    return *dir / "boards" / (*segment + ".json");
}

void to_json(Json& j, const TaskBoardMeta& m) {
    j = Json::object();
    j["id"] = m.id;
    j["modifiedMs"] = m.modified_ms;
}

void to_json(Json& j, const DbScriptMeta& m) {
    j = Json::object();
    j["name"] = m.name;
    j["modifiedMs"] = m.modified_ms;
    j["meta"] = m.meta;
}

Result<void> remove_ignoring_missing(const Path& file, const std::string& label) {
    // A file already gone counts as deleted, which makes repeated deletes succeed. unlink removes
    // a symbolic link itself, not its target.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected("Failed to delete " + label + ": " + io::errno_text());
}

}  // namespace quorvy::app_files
