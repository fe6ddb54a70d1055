#pragma once
// The transfer registry: one record per transfer id with its cancel flag and,
// for a chunked upload, the upload being assembled; the progress event and
// the copy engines that move whole files.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guarded.hpp"
#include "fs_guard/fs_guard.hpp"
#include "ftp/session.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::ftp {

class SftpFileWriter;

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kChunkLimit = 4194304;
inline constexpr auto kStaleAfter = std::chrono::seconds(300);
inline constexpr auto kStallLimit = std::chrono::seconds(120);
inline constexpr auto kProgressEvery = std::chrono::milliseconds(100);
inline constexpr std::string_view kPartialSuffix = ".quorvy-partial";

// The monotonic clock of transfers; tests move it forward.
Clock::time_point transfer_now();
namespace test_hooks {
void advance_transfer_clock(std::chrono::seconds by);
}

// Chunks of an SFTP upload go straight into a partial file on the server;
// the writer sends on the session's channel, so it is used under its lock.
struct SftpSink {
    SessionEntry session;
    std::shared_ptr<SftpFileWriter> writer;
    std::string partial;
};
// Chunks of an FTP upload are collected in a private staging file.
struct StagedSink {
    std::filesystem::path path;
    int fd = -1;
};
using ChunkSink = std::variant<SftpSink, StagedSink>;
// Closes the sink and removes what it stored (the partial or staging file).
void dispose(ChunkSink& sink);

struct ChunkedUpload {
    std::string conn_id;
    std::string remote_path;
    std::string name;
    ChunkSink sink;
    Clock::time_point last_emit;
    Clock::time_point touched;
    std::uint64_t total = 0;
    std::uint64_t received = 0;
};

struct TransferCtl {
    std::atomic<bool> cancel{false};
    common::Guarded<std::optional<ChunkedUpload>> upload;
};
using SharedTransfer = std::shared_ptr<TransferCtl>;
inline constexpr std::string_view kTransferPoisoned = "transfer state poisoned";

std::expected<SharedTransfer, std::string> register_transfer(const std::string& transfer_id);
SharedTransfer find_transfer(const std::string& transfer_id);
void remove_transfer(const std::string& transfer_id);
bool transfer_active(const std::string& transfer_id);
void reap_stale_uploads();

// Last path component, by "/" and "\"; the path itself when that is empty.
std::string display_name(std::string_view remote_path);
std::string stall_error();

void emit_progress(framework::AppHandle* app, const std::string& transfer_id, const std::string& conn_id,
                   std::string_view kind, const std::string& name, std::uint64_t transferred, std::uint64_t total,
                   bool done, const std::optional<std::string>& error, bool canceled);

struct ProgressReporter {
    framework::AppHandle* app = nullptr;
    std::string transfer_id;
    std::string conn_id;
    std::string name;
    std::string_view kind;
    std::uint64_t total = 0;
    std::uint64_t transferred = 0;
    Clock::time_point last_emit = transfer_now();

    void tick();
    void finish(const std::expected<bool, std::string>& outcome);
};

// Completed (false) or cancelled (true), or the failure text. The session is
// held for the whole copy; the target only appears when the copy completed.
// An upload reads the local file opened before (local_fd), never its name.
std::expected<bool, std::string> run_upload(const SessionEntry& session, const std::atomic<bool>& cancel,
                                            ProgressReporter& reporter, int local_fd, const std::string& remote_path);
std::expected<bool, std::string> run_download(const SessionEntry& session, const std::atomic<bool>& cancel,
                                              ProgressReporter& reporter, const std::string& remote_path,
                                              fs_guard::NewFile& local_path);
std::expected<void, std::string> finish_chunked(framework::AppHandle* app, const std::string& transfer_id,
                                                const TransferCtl& ctl, ChunkedUpload upload);

// Moves an uploaded partial file over the target on the server.
std::expected<void, std::string> ftp_replace(FtpControl& c, const std::string& partial, const std::string& target);

// The private folder that holds staging files, created on first use.
std::expected<std::filesystem::path, std::string> staging_folder();

}  // namespace quorvy::ftp
