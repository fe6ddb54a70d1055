#pragma once
// Previews of drive files: the registry of at most four open previews under
// random tokens, the synced copy or a decrypted download in the preview
// cache, and the open and close commands.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::team_drive::thumbnail {
class OpenedFile;
}

namespace quorvy::team_drive::preview {

namespace fs = std::filesystem;

inline constexpr std::string_view kBadId = "invalid_id: bad id";
inline constexpr std::string_view kUnsupported = "preview_unsupported: not a PDF or video";
inline constexpr std::string_view kTooLarge = "preview_too_large: download it instead";
inline constexpr std::uint64_t kMaxPreviewBytes = 2147483648;
inline constexpr std::size_t kMaxOpen = 4;

struct Entry {
    fs::path path;
    const char* mime = nullptr;
    // A decrypted copy in the cache folder, deleted when the entry leaves;
    // false for the user's synced file, which is never deleted.
    bool downloaded = false;
    // The synced file as it was opened beneath the drive root; every request
    // reads it, never the name (kept for texts only).
    std::shared_ptr<const thumbnail::OpenedFile> opened;
};

// By the name's last extension (ASCII case ignored), from the fixed table.
const char* mime_of(std::string_view name);
// The cache file extension of a MIME type of that table ("mp4" for others).
const char* ext_of(std::string_view mime);
// Exactly 32 ASCII hex digits, either case.
bool token_is_safe(std::string_view token);

// Appends the entry under a fresh token, evicting the oldest beyond four; the
// token, or the random source's error.
std::expected<std::string, std::string> register_entry(Entry entry);
std::optional<Entry> lookup(std::string_view token);
bool forget(std::string_view token);
void drop_entry(Entry entry);
// Empties the registry without deleting files, then deletes the folder; true
// when it is gone.
bool clear_cache(const fs::path& folder);
// The application cache folder joined with "team-drive-preview" (not created);
// defined with the team-file commands, which use it as their scratch folder.
std::expected<fs::path, std::string> cache_dir_of(framework::AppHandle& app);
// The synced file of an enabled team's drive folder, opened beneath its
// checked root, or none; the root_changed text when the root is not the
// chosen folder.
std::expected<std::shared_ptr<const thumbnail::OpenedFile>, std::string> synced_copy(framework::AppHandle& app,
                                                                                     std::string_view team_id,
                                                                                     std::string_view rel_path);
// Above 2 GiB, or unreadable metadata.
bool too_large(const thumbnail::OpenedFile& file);

// "team_drive_preview_open", "team_drive_preview_close".
void register_commands(command::CommandTable& table);

}  // namespace quorvy::team_drive::preview
