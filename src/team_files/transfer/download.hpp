#pragma once
// Downloads one stored version, or the version behind a share link: ranged,
// resumable requests decrypted and verified on the fly into a hidden file
// beside the target, which replaces the target only once every check passed.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "team_files/stream.hpp"
#include "team_files/transfer/api.hpp"
#include "team_files/transfer/control.hpp"

namespace quorvy::team_files::transfer::download {

struct DownloadResult {
    std::string node_id;
    std::string version_id;
    std::uint64_t size = 0;
};

inline constexpr std::string_view kTempSuffix = ".quorvy-tmp";

// A file being written beside its target, made beneath a descriptor of the
// target's folder that is opened once; deleted when dropped unless persisted.
class TempFile {
public:
    static std::expected<TempFile, TransferError> beside(const std::filesystem::path& target);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }
    // Forces the file to disk and closes it.
    std::expected<void, TransferError> sync_and_close();
    // Flushes it, renames it onto the target beneath the folder's descriptor
    // and flushes the folder; the target is the one it was made beside.
    std::expected<void, TransferError> persist(const std::filesystem::path& target);

private:
    TempFile(std::filesystem::path path, int dir_fd, std::string temp_name, std::string target_name, int fd)
        : path_(std::move(path)), dir_fd_(dir_fd), temp_name_(std::move(temp_name)),
          target_name_(std::move(target_name)), fd_(fd) {}
    std::filesystem::path path_;
    int dir_fd_ = -1;
    std::string temp_name_;
    std::string target_name_;
    int fd_ = -1;
    bool persisted_ = false;
};

std::expected<wire::AccessItem, TransferError> fetch_access(const api::Api& api, std::string_view version_id,
                                                            const Control& control);

// One ranged request at offset (advanced by what was used).
std::expected<void, TransferError> fetch_body(const api::Api& api, const wire::AccessItem& item,
                                              stream::DecryptWriter& decryptor, std::uint64_t& offset,
                                              const Control& control);

// Where a download's bytes go when the caller opened the file itself: a
// descriptor open for writing, and the step that puts the finished file in
// place, run once every check passed.
struct Output {
    int fd = -1;
    std::function<std::expected<void, TransferError>()> finish;
    // Where set, every byte goes through it instead of a write to fd (a file
    // written over in place, whose writer records each step); an errno on failure.
    std::function<std::expected<void, int>(std::span<const std::uint8_t>)> write;
};

std::expected<DownloadResult, TransferError> download_version(const api::Api& api, std::string_view version_id,
                                                              const std::filesystem::path& target,
                                                              const Control& control);
std::expected<DownloadResult, TransferError> download_version(const api::Api& api, std::string_view version_id,
                                                              const Output& output, const Control& control);
// The download of an item already fetched with fetch_access (a 403 fetches a
// fresh address for the same version).
std::expected<DownloadResult, TransferError> download_item(const api::Api& api, wire::AccessItem item,
                                                           const std::filesystem::path& target,
                                                           const Control& control);
std::expected<DownloadResult, TransferError> download_link(const api::Session& session, std::string_view public_id,
                                                           const std::filesystem::path& target,
                                                           const Control& control);
std::expected<DownloadResult, TransferError> download_link(const api::Session& session, std::string_view public_id,
                                                           const Output& output, const Control& control);

// Whether a 206 answer's Content-Range starts at offset: printable ASCII and
// tabs only, "bytes " first, then the start as an unsigned 64-bit number.
bool range_starts_at(std::string_view content_range, std::uint64_t offset);

}  // namespace quorvy::team_files::transfer::download
