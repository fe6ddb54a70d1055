#pragma once
// The old text of a file that NewFile writes in place, kept in the program's
// own folder until that write is whole (module-internal). A copy is named by
// the file's device and inode, written whole before the file is touched and
// locked by its writer while the write runs, so that a copy nobody holds is a
// dead writer's: its text goes back over the file before the file is used again.
#include <sys/stat.h>

#include <expected>
#include <string>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::fs_guard::kept {

class KeptCopy {
public:
    // Copies the text read from read_fd (the file st describes, named name in
    // dir_fd); EBUSY while another live writer writes the same file in place.
    static std::expected<KeptCopy, OsError> keep(int read_fd, const struct stat& st, int dir_fd, const std::string& name);
    KeptCopy() = default;
    KeptCopy(KeptCopy&& other) noexcept;
    KeptCopy& operator=(KeptCopy&& other) noexcept;
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;
    ~KeptCopy();

    bool held() const { return lock_fd_ >= 0; }
    // The write is whole: the copy goes.
    void done();
    // The write failed: the old text goes back over target_fd, flushed, then
    // the copy goes; kept for the next start when that fails too.
    std::expected<void, OsError> restore(int target_fd);

private:
    int folder_fd_ = -1;
    int lock_fd_ = -1;
    std::string name_;
    void release();
};

// A copy of the file st names that a dead writer left goes back over it first;
// EBUSY while a live writer holds one.
std::expected<void, OsError> settle(const struct stat& st);

}  // namespace quorvy::fs_guard::kept
