#pragma once
// The per-account MCP settings file: the record it holds, the settings page's
// partial change, the grants derived from it, the one read-change-save path
// every change goes through, and the atomic replacement of a file.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "fs_guard/fs_guard.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::terminal_allowlist {

struct AllowedConnection {
    std::string id;
    std::string name;
    std::optional<std::string> granted_at;

    bool operator==(const AllowedConnection&) const = default;
};

// The settings' `terminal` part: {"connections": [{id, name, grantedAt}, ...]}.
struct TerminalSettings {
    std::vector<AllowedConnection> connections;

    bool operator==(const TerminalSettings&) const = default;
};

}  // namespace quorvy::mcp::terminal_allowlist

namespace quorvy::mcp::settings {

using Json = common::json::Json;

inline constexpr std::uint16_t DEFAULT_PORT = 8762;
inline constexpr std::size_t MAX_ATTACHMENT_FOLDERS = 16;

// The sixteen surfaces that hold a grant, in the registry's order.
inline constexpr std::array<std::string_view, 16> SURFACE_KEYS = {
    "documents", "memory", "boards", "calendar", "collections", "terminal", "graph", "attachments",
    "browser", "artifacts", "agents", "drive", "drive_trash", "drive_share", "schedules", "screen"};

struct SurfaceGrant {
    bool read = false;
    bool write = false;

    bool operator==(const SurfaceGrant&) const = default;
    // An object; missing members read as false, unknown ones are ignored.
    static std::optional<SurfaceGrant> from_json(const Json& value);
    Json to_json() const;
};

struct Grants {
    std::array<std::uint64_t, 4> disabled{};  // bit i: tool i of the registry is switched off
    std::array<SurfaceGrant, 16> surfaces{};  // in SURFACE_KEYS order
    bool destructive = false;

    bool operator==(const Grants&) const = default;
    bool tool_disabled(std::size_t position) const;
    const SurfaceGrant& surface(std::string_view key) const;
};

// The settings page's change: absent or null members leave a setting alone.
struct SettingsPatch {
    std::optional<bool> enabled;
    std::optional<std::uint16_t> port;
    std::optional<bool> destructive;
    std::optional<Json> capabilities;  // an object
    std::optional<std::vector<std::string>> disabled_tools;

    // Unknown keys are ignored; a wrong type is an error text.
    static std::expected<SettingsPatch, std::string> from_json(const Json& value);
};

struct McpSettings {
    std::uint32_t version = 1;
    bool enabled = false;
    std::uint16_t port = DEFAULT_PORT;
    std::optional<std::string> token_hash;
    std::optional<std::string> token_created_at;
    bool destructive = false;
    Json capabilities = Json::object();  // values kept as read until a patch rebuilds the map
    terminal_allowlist::TerminalSettings terminal;
    bool terminal_visible_tab = true;
    std::vector<std::string> attachment_folders;
    bool attachment_any_folder = true;
    // The folders of attachment_folders the user picked, each kept by device
    // and inode (JSON key "attachmentFolderChecks", written only when there is
    // one): the media tool opens and compares it before it reads beneath it.
    std::vector<fs_guard::StoredRoot> attachment_roots;
    std::vector<std::string> disabled_tools;
    bool screen_decided = false;

    bool operator==(const McpSettings&) const = default;

    Grants grants() const;
    void apply_patch(const SettingsPatch& patch);
    void add_attachment_folder(std::string folder);
    // add_attachment_folder for a picked folder, whose device and inode are
    // kept with it once it is in the list.
    void add_attachment_root(const fs_guard::StoredRoot& root, std::string folder);
    // Removes every entry equal to folder, and its kept folder.
    void remove_attachment_folder(const std::string& folder);
    // The kept folder of an entry of attachment_folders, if it was picked so.
    std::optional<fs_guard::StoredRoot> attachment_root(std::string_view folder) const;
    std::vector<std::string> current_disabled_tools() const;

    // The file's text: two-space indented, keys in their fixed order.
    std::string to_text() const;
    // A key given twice, a wrong type or a number out of range: the reader's error.
    static std::expected<McpSettings, std::string> parse(std::string_view text);
};

// <account folder>/mcp/settings.json of the account open now.
std::expected<std::filesystem::path, std::string> settings_path(const framework::AppHandle& app);
// Never fail: a missing, unreadable or unparsable file reads as the defaults.
McpSettings load(const framework::AppHandle& app);
McpSettings load_from(const std::filesystem::path& path);
std::expected<void, std::string> save_at(const std::filesystem::path& path, const McpSettings& settings);

// Replaces the file whole: a temporary sibling, 0600 from its creation, then a
// rename and a flush of the folder. Errors begin with what names the file
// ("mcp settings" unless its caller names another).
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                              std::string_view what = "mcp settings");

// Load, change, save under the one settings write lock; the only writer of the file.
template <class R>
using Updated = std::pair<McpSettings, R>;

std::expected<McpSettings, std::string> update(const framework::AppHandle& app,
                                               const std::function<void(McpSettings&)>& change);

template <class F>
auto update_with(const framework::AppHandle& app, F&& change)
    -> std::expected<Updated<std::invoke_result_t<F, McpSettings&>>, std::string> {
    std::optional<std::invoke_result_t<F, McpSettings&>> result;
    auto saved = update(app, [&](McpSettings& s) { result.emplace(change(s)); });
    if (!saved) return std::unexpected(saved.error());
    return Updated<std::invoke_result_t<F, McpSettings&>>{std::move(*saved), std::move(*result)};
}

// Same, at a given path (the account folder already resolved).
std::expected<McpSettings, std::string> update_at(const std::filesystem::path& path,
                                                  const std::function<void(McpSettings&)>& change);

}  // namespace quorvy::mcp::settings
