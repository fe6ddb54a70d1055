#pragma once
// One streamed release download (module-internal): the body is hashed and
// written as it arrives into a file that only takes its name once the caller
// publishes it, so a failed download leaves nothing under that name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app_files/downloads.hpp"

namespace quorvy::app_files::download {

using Path = std::filesystem::path;

// A file being written beside its destination: anonymous where the file
// system allows it, else a hidden temporary name. Dropped unless published.
class PendingFile {
public:
    static std::expected<PendingFile, std::string> create(const Path& destination);
    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    std::expected<void, std::string> write(const char* data, std::size_t size);
    // Brings the written bytes to disk.
    std::expected<void, std::string> flush();
    // Gives the file its destination name, replacing nothing (the caller removed the old one).
    std::expected<void, std::string> publish();
    const Path& destination() const { return destination_; }

private:
    PendingFile(int fd, Path destination, Path named) : fd_(fd), destination_(std::move(destination)), named_(std::move(named)) {}
    void discard();
    int fd_ = -1;
    Path destination_;
    Path named_;  // empty for an anonymous file
};

struct Job {
    std::string url;  // passed the gate already
    std::vector<std::string> extra_hosts;
    DownloadSettings settings;
    std::uint64_t size_limit = 0;
    // Once a 2xx head arrived: where the body goes. Its error ends the download as it stands.
    std::function<std::expected<Path, std::string>()> destination;
    // Bytes so far and the announced length; called now and then, and once at the end.
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
};

struct Fetched {
    PendingFile file;
    std::string sha256_hex;  // lower case
    std::uint64_t bytes = 0;
};

std::expected<Fetched, std::string> fetch(Job job);

// The checksum rule: both sides lower-cased, nothing trimmed.
bool checksum_matches(const std::string& digest_hex, const std::string& expected);

// The final component of a name read as a path ("." ignored); none for "", "..", "/".
std::optional<std::string> final_name(const std::string& text);

}  // namespace quorvy::app_files::download

namespace quorvy::app_files {

// The managed download settings, or the defaults when none are registered.
DownloadSettings download_settings(const framework::AppHandle& app);
// Whether the folder's components lead the path's (both canonical).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace quorvy::app_files
