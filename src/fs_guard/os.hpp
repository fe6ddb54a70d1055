#pragma once
// The operating-system calls the guard's checks share (module-internal).
#include <sys/types.h>
#include <unistd.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::fs_guard::os {

struct Failure {
    int code = 0;
    std::string text;  // the operating system's error text
};

// The real path: every link, "." and ".." resolved.
std::expected<std::filesystem::path, Failure> canonical(const std::filesystem::path& path);
std::string error_text(int code);

// The path without its last component; none for "/", a bare name or "".
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path);
bool has_dotdot(const std::filesystem::path& path);
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);
bool within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The refusal for a path into the application's own folders.
extern const std::string kAppOwned;

using FileId = fs_guard::FileId;

// A descriptor closed when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_;
};

// The roots' device and inode, for those that exist.
std::vector<FileId> root_ids(const std::vector<std::filesystem::path>& roots);
bool is_root(const FileId& id, const std::vector<FileId>& roots);

// The opened folder and every folder above it, up to "/", by descriptor: none
// of them may be a root. shown names the folder in a failure.
std::expected<void, std::string> check_folder_chain(int dir_fd, const std::filesystem::path& shown,
                                                    const std::vector<FileId>& roots);

}  // namespace quorvy::fs_guard::os
