#pragma once
// The old text of a file that NewFile writes in place, kept in the program's
// own folder until that write is whole (module-internal). A copy is named by
// the file's device and inode, written whole before the file is touched and
// locked by its writer while the write runs, so that a copy nobody holds is a
// dead writer's. It holds the old text and a record, never the new text: the
// writer goes in steps, each under a lock on the user's file itself (an
// open-file-description lock, waited on for a bounded time: file_lock.hpp), and
// records before and after each step the file's change time (set by the
// kernel alone), its size and a hash of the new bytes so far. The old text
// goes back only over a file that holds exactly what that writer left, its
// change time the one recorded; anything else (a save, a chmod, a touch since,
// or any doubt) is left as it is, its old text kept where the user finds it.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::fs_guard::kept {

// A hash of a stream of bytes that does not depend on how the stream is cut.
class StreamHash {
public:
    void update(std::string_view bytes);
    std::uint64_t value() const;

private:
    std::uint64_t h_ = 0x243f6a8885a308d3ULL;
    std::uint64_t tail_ = 0;
    int tail_len_ = 0;
    std::uint64_t length_ = 0;
    void mix(std::uint64_t word);
};

class KeptCopy {
public:
    // Copies the text read from read_fd (the file st describes, named name in
    // dir_fd); EBUSY while another live writer writes the same file in place.
    // Refused, naming the data folder, before anything is copied when the
    // folder has no room for the old text.
    static std::expected<KeptCopy, OsError> keep(int read_fd, const struct stat& st, int dir_fd, const std::string& name);
    KeptCopy() = default;
    KeptCopy(KeptCopy&& other) noexcept;
    KeptCopy& operator=(KeptCopy&& other) noexcept;
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;
    ~KeptCopy();

    bool held() const { return lock_fd_ >= 0; }
    // One step: bytes written over target_fd at its offset, under the file's
    // lock, recorded before and after.
    std::expected<void, OsError> write_step(int target_fd, std::string_view bytes);
    // The last step: the file cut where the new text ends and flushed; then the copy goes.
    std::expected<void, OsError> finish(int target_fd);
    // The write is whole: the copy goes.
    void done();
    // The write failed: the old text goes back over target_fd, flushed, then
    // the copy goes; kept for the next start when that fails too.
    std::expected<void, OsError> restore(int target_fd);

private:
    int folder_fd_ = -1;
    int lock_fd_ = -1;
    std::string name_;
    StreamHash hash_;   // of the new text written so far
    off_t written_ = 0;  // its length
    bool touched_ = false;  // a step began on the file
    void release();
};

// A copy of the file st describes, named name in dir_fd, that a dead writer
// left is settled first: the old text back over the state it left, or kept
// where the user finds it when the file changed since (said in notes); EBUSY
// while a live writer holds one.
std::expected<void, OsError> settle(const struct stat& st, int dir_fd, const std::string& name,
                                    std::vector<std::string>* notes);

}  // namespace quorvy::fs_guard::kept
