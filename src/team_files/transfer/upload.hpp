#pragma once
// Uploads a local file as a new file or a new version: one encrypted stream
// cut into parts sent to pre-signed addresses, completed with the content MAC.
// A reused file key and a source that changed while it was read are refused;
// a conflict leaves the upload open so that it can be stored as a copy.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "team_files/transfer/api.hpp"
#include "team_files/transfer/control.hpp"

namespace quorvy::team_files::transfer::upload {

inline constexpr std::uint32_t kChunkSize = 1'048'576;
inline constexpr std::uint64_t kPartSize = 8'388'608;
inline constexpr std::uint64_t kMaxPartSize = 536'870'912;
inline constexpr std::size_t kReadBlock = 262'144;

struct SourceStamp {
    std::uint64_t size = 0;
    struct Time {
        std::int64_t seconds = 0;
        std::int64_t nanoseconds = 0;
        bool operator==(const Time&) const = default;
    };
    std::optional<Time> modified;
};

struct UploadResult {
    std::string upload_id;
    std::string node_id;
    std::string version_id;
    std::uint64_t stored_bytes = 0;
};

// The opened source's size and modification time.
std::expected<SourceStamp, TransferError> stamp(int fd);

// Uploads the opened source from its start; the name is never opened again.
std::expected<UploadResult, TransferError> upload_file(const api::Api& api, int source_fd,
                                                       const wire::UploadTarget& target, const Control& control);
// The same for a file this process made (a staged upload), opened without
// following a link.
std::expected<UploadResult, TransferError> upload_file(const api::Api& api, const std::filesystem::path& own_file,
                                                       const wire::UploadTarget& target, const Control& control);

std::expected<wire::NodeInfo, TransferError> complete_as_copy(const api::Api& api, std::string_view upload_id,
                                                              std::string_view name,
                                                              const std::optional<std::string>& parent_id,
                                                              const Control& control);

// Forgets the upload's MAC and aborts it once.
std::expected<void, TransferError> discard(const api::Api& api, std::string_view upload_id);

// Whether this process was handed the key before (and remembers it now).
bool key_seen_before(const crypto::FileKey& key);

}  // namespace quorvy::team_files::transfer::upload
