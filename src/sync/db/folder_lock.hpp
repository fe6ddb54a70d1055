#pragma once
// One process per data folder: the lock a process holds on the folder that
// holds its accounts for its life, as a browser holds its profile's, taken
// before any sweep or repair of that folder. The window and the headless
// tool take it alike; the single-instance channel covers neither a second
// login nor the tool.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync {

// The lock's file in the data folder.
inline constexpr std::string_view kFolderLockFile = "quorvy.lock";

// Held while open: an exclusive flock on the data folder's lock file.
class FolderLock {
public:
    FolderLock() = default;
    explicit FolderLock(int fd) : fd_(fd) {}
    FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Takes the lock of the data folder root (made when missing), never
// waiting; the holder's process id is written in the file for the refusal's
// text. Refused while another process, or another start in this one, holds it:
// "Quorvy is already running with the data folder <root> (process <pid>); quit it before starting another".
std::expected<FolderLock, std::string> lock_data_folder(const std::filesystem::path& root);

// The set-up's first step: lock_data_folder on the application's local data
// folder, held as managed state for the application's life. Nothing to hold
// when that folder is unavailable (nothing is swept there either).
std::expected<void, std::string> hold_data_folder(framework::AppHandle& app);

}  // namespace quorvy::sync
