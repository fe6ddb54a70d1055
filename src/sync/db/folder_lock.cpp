/*
 * Keeps two processes from using one data folder by taking an exclusive, non-waiting flock on a
 * file inside it. FolderLock owns the descriptor, and closing it gives up the lock, so
 * hold_data_folder moves the lock into the application's managed state. The holder writes its
 * process id into the file, which a refused process reads for its message.
 */
#include "sync/db/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/log.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"

namespace quorvy::sync {

namespace fs = std::filesystem;

namespace {
auto log() { return common::logger("quorvy::sync"); }

// The process id the holder wrote, or "" when there is none to read.
std::string holder_of(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return {};
    std::string pid(text, static_cast<std::size_t>(n));
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    // Anything but digits is dropped, so stray file contents do not reach the message: "4711\n"
    // gives "4711".
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return {};
    return pid;
}
}  // namespace

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Leaves -1 in the source, so its destructor does not close the descriptor now owned here.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<FolderLock, std::string> lock_data_folder(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    const fs::path file = root / std::string(kFolderLockFile);
    FolderLock lock(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
    if (!lock.held())
        return std::unexpected("cannot lock the data folder " + root.string() + ": " + std::strerror(errno));
    int rc = 0;
    while ((rc = ::flock(lock.fd(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        if (errno != EWOULDBLOCK) {
            // A file system without locks: nothing can tell two processes apart there.
            log()->warn("sync: cannot lock the data folder {}: {}; running without its lock", root.string(),
                        std::strerror(errno));
            // The descriptor is open, so held() is true here even though no flock was obtained.
            return lock;
        }
        const std::string pid = holder_of(lock.fd());
        return std::unexpected("Quorvy is already running with the data folder " + root.string() +
                               (pid.empty() ? std::string() : " (process " + pid + ")") +
                               "; quit it before starting another");
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Done only once the lock is held, so a refused process leaves the holder's id alone. Without
    // the truncation, "99\n" over "12345\n" would read "99\n45\n", which holder_of rejects.
    if (::ftruncate(lock.fd(), 0) != 0 || ::pwrite(lock.fd(), pid.data(), pid.size(), 0) < 0)
        log()->warn("sync: cannot note this process in {}: {}", file.string(), std::strerror(errno));
    return lock;
}

std::expected<void, std::string> hold_data_folder(framework::AppHandle& app) {
    auto root = app_local_data_dir(app);
    if (!root) return {};
    auto lock = lock_data_folder(*root);
    if (!lock) return std::unexpected(lock.error());
    app.manage_emplace<FolderLock>(std::move(*lock));
    return {};
}

}  // namespace quorvy::sync
