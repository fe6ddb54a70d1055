#pragma once
// The old text of a file that NewFile writes in place, kept in the program's
// own folder until that write is whole (module-internal). A copy is named by
// the file's device and inode, written whole before the file is touched and
// locked by its writer while the write runs, so that a copy nobody holds is a
// dead writer's. Beside the old text it holds what the writer was about to
// write, step by step, the file's modification time after each step and more than
// the file's numbers (its path, its file system's id, its birth time): its
// text goes back only over the torn state that writer left, never over
// anything the user or another program wrote since.
#include <sys/stat.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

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
    // Before a step over the file: the bytes it writes next go into the copy
    // first, and the copy says a step is under way.
    std::expected<void, OsError> before_step(std::string_view bytes);
    // After a step: the file's modification time, the last its writer gave it;
    // finished once the file holds the whole new text, flushed.
    void after_step(int target_fd, bool finished = false);
    // The write is whole: the copy goes.
    void done();
    // The write failed: the old text goes back over target_fd, flushed, then
    // the copy goes; kept for the next start when that fails too.
    std::expected<void, OsError> restore(int target_fd);

private:
    int folder_fd_ = -1;
    int lock_fd_ = -1;
    off_t end_ = 0;  // where the next bytes of the new text go in the copy
    std::string name_;
    void release();
};

// A copy of the file st describes, named name in dir_fd, that a dead writer
// left is settled first: the old text back over the torn state it left, or
// put beside the file when the file changed since (said in notes); EBUSY
// while a live writer holds one.
std::expected<void, OsError> settle(const struct stat& st, int dir_fd, const std::string& name,
                                    std::vector<std::string>* notes);

}  // namespace quorvy::fs_guard::kept
