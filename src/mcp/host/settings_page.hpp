#pragma once
// The MCP settings page's commands: the view of the settings, the patch with
// its tool-list notice, the attachment folders and the any-folder switch, the
// recent activity, and the front end's reports of changed documents and boards.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "mcp/mcp.hpp"
#include "mcp/server/settings.hpp"

namespace quorvy::mcp {

inline constexpr std::string_view ATTACHMENT_PICKER_TITLE = "Folder agents may attach files from";
inline constexpr std::string_view ANY_FOLDER_TITLE = "Allow attachments from any folder?";
inline constexpr std::string_view ANY_FOLDER_MESSAGE =
    "Agents connected over MCP will be able to attach images and videos from any folder on this computer to your "
    "tasks and documents (Quorvy's own data folders stay closed). Only images and videos up to 48 MB can be attached.";
inline constexpr std::string_view ANY_FOLDER_ALLOW = "Allow";
inline constexpr std::string_view ANY_FOLDER_CANCEL = "Cancel";
inline constexpr std::string_view ACTIVITY_LOCK_POISONED = "activity lock poisoned";

// The page's view: no token or hash, only whether one exists; the registry's rows.
Json settings_dto(const settings::McpSettings& settings);

// mcp_settings_set after the framework read the patch.
std::expected<Json, std::string> set_settings(const framework::AppHandle& app, const SharedState& state,
                                              const settings::SettingsPatch& patch);

// mcp_attachment_folder_add once the picker answered (none: cancelled).
std::expected<Json, std::string> add_picked_attachment_folder(const framework::AppHandle& app,
                                                              const std::optional<std::filesystem::path>& picked);
// mcp_attachment_any_folder_set once the user answered the warning (asked only when enabling).
std::expected<Json, std::string> set_any_folder(const framework::AppHandle& app, bool enabled, bool confirmed);

// The activity log's rows, newest first.
std::expected<Json, std::string> activity_rows(const SharedState& state);
// A page-side change of documents or boards; origin "mcp" was the server's own.
void notify_changed(const SharedState& state, std::string_view surface, std::string_view origin);

// mcp_settings_get, mcp_settings_set, the three attachment commands, mcp_activity, mcp_notify_changed.
void register_settings_page_commands(command::CommandTable& table);

}  // namespace quorvy::mcp
