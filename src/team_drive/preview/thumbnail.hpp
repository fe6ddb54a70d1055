#pragma once
// Thumbnails of synced drive files: the path check shared with previews,
// decoding under limits, EXIF orientation, the fit into 256 by 256, PNG data
// URLs, and the cache named by the file's identity, pruned from 64 to 48 MiB.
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

namespace fs = std::filesystem;

enum class Format;

inline constexpr std::uint64_t kMaxSourceBytes = 31457280;
inline constexpr std::uint64_t kPruneAbove = 67108864;
inline constexpr std::uint64_t kPruneTo = 50331648;
inline constexpr std::string_view kInvalidTeamId = "invalid_team_id";

// A synced file opened for reading; closed with its last holder.
class OpenedFile {
public:
    explicit OpenedFile(int fd) : fd_(fd) {}
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;
    ~OpenedFile();
    int fd() const { return fd_; }

private:
    int fd_;
};

// The existing regular file beneath the opened drive root named by a safe
// relative path ('/'-separated; no empty, "." or ".." piece, no '\\', ':' or
// NUL), opened without following any link; none otherwise.
// A file there that cannot be opened for reading (no read permission) is
// found all the same, as a descriptor for its metadata only (O_PATH): it
// resolves, and every read of it fails.
std::shared_ptr<const OpenedFile> open_synced(int root_fd, std::string_view rel_path);

// The fallback format of an accepted extension (png, jpg, jpeg, gif, webp,
// bmp, any case) of the path's last '.', or none.
std::optional<Format> accepted_extension(std::string_view rel_path);

// The cache key of one version of a file and its cache file name.
std::string cache_key(std::string_view team_id, std::string_view rel_path, std::int64_t mtime_ns, std::uint64_t size);
std::string cache_name(std::string_view key);

// A PNG of the picture fitted into 256 by 256, or none when the bytes do not
// decode within the limits. The signature decides; the fallback is used when
// none is recognised.
std::optional<std::string> scale(std::string_view bytes, Format fallback);

std::string data_url(std::string_view png);

// The data URL of a file's thumbnail from the cache folder, decoding and
// storing it when it is not there yet; none when there is no thumbnail.
std::optional<std::string> thumbnail_for(std::string_view team_id, int root_fd, std::string_view rel_path,
                                         const fs::path& folder);

// Deletes the oldest files when the folder holds more than 64 MiB, down to 48.
void prune(const fs::path& folder);
// Deletes the folder; true when it is gone (or was never there).
bool clear_cache(const fs::path& folder);
// The application cache folder joined with "team-drive-thumbs".
std::expected<fs::path, std::string> cache_dir_of(framework::AppHandle& app);

// "team_drive_thumbnail".
void register_commands(command::CommandTable& table);

}  // namespace quorvy::team_drive::thumbnail
