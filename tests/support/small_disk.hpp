#pragma once
// A small tmpfs mounted at a folder for one test (root only), and filled up
// on request, so that writes there run out of space as on a full disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace quorvy::testing {

class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
        std::filesystem::create_directories(at_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
            why_ = "cannot mount a small tmpfs at " + at_.string() + ": " + std::strerror(errno);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (why_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
    }
    // Empty when mounted, else why not (for the skip message).
    const std::string& why_not() const { return why_; }
    // Takes every free byte with one file; true once a write ran out of space.
    bool fill() const {
        const int fd = ::open((at_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
        const std::string block(4096, 'f');
        bool full = false;
        for (int i = 0; i < (1 << 20) && !full; ++i) full = ::write(fd, block.data(), block.size()) < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }

private:
    std::filesystem::path at_;
    std::string why_;
};

}  // namespace quorvy::testing
