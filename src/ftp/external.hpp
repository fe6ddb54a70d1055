#pragma once
// Remote files opened in an outside editor: a private local copy per edit,
// a watcher that uploads each stable save, and the conflict rules.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ftp/ftp.hpp"

namespace quorvy::ftp::external {

struct SyncView {
    std::string id;
    std::string conn_id;
    std::string remote_path;
    std::string name;
    std::string editor_id;
    std::string status = "watching";
    std::uint32_t uploads = 0;
    std::optional<std::uint64_t> last_upload_at;
    std::optional<std::string> error;
    bool unsent = false;
};
Json to_json(const SyncView& view);

std::string local_name(std::string_view remote_path);
std::string copy_name(std::string_view remote_path);

// The remote file's modification time, or the error text.
std::expected<std::optional<std::uint64_t>, std::string> download(const std::string& conn_id,
                                                                  const std::string& remote_path,
                                                                  const std::filesystem::path& local_path);
std::expected<std::optional<std::uint64_t>, std::string> upload(const std::string& conn_id,
                                                                const std::filesystem::path& local_path,
                                                                const std::string& remote_path,
                                                                std::optional<std::uint64_t> expected_mtime);

// Stops every watcher and waits for it (exit sequence).
void shutdown();

}  // namespace quorvy::ftp::external
