#pragma once
// The old text of a file that NewFile writes in place, kept in the program's
// own folder until that write is whole (module-internal). A copy is named by
// the file's device and inode ("<dev>-<ino>.kept"), made only when the first
// step is about to go, written whole before the file is touched and locked
// by its writer while the write runs, so that a copy nobody holds is a dead
// writer's. It holds the old text and a record, never the new text:
//   "quorvy-kept 4\n", a slot of fixed size rewritten in place, room for the
//   hashes of one step's pages, "<dev> <ino> <size> <path length> <fsid>
//   <born> <whole>\n<path>" (whole: the new text's length where the writer
//   gave it all at once, else 0), the old text, then (while a repair runs)
//   the repair's area.
// The writer goes in steps of at most 1 MiB, each under a lock on the user's
// file itself (an open-file-description lock, waited on for a bounded time:
// file_lock.hpp). Before a step the slot names the file's change time and size,
// the wall clock, where the step writes and how much, the hash of the new text
// before it, and the hash of the step's page hashes (one per 4 KiB page of the
// file, written just before the slot); after it, the change time and size it
// left. A step refuses a file whose change time or size is not the one last
// recorded (someone else changed it meanwhile).
// What a kill leaves is judged against that record, every byte: between
// steps, the file as the last step left it, its change time the one
// recorded; inside a step's write, the new text before the step, the step's
// pages up to any one (the kernel stops a write between pages on a fatal
// signal), then the old text, with a change time within the step's window
// (its record's clock and 500 ms); after the last step of a text given all
// at once (its whole length recorded), or once the writer began to cut the
// file where its text ends, the whole new text, which is the write's end:
// the old text's tail after it is cut off, as the writer would have. Any
// other such state is repaired: the hash of each page of the file as found
// goes into the repair's area, then the old text goes back in blocks of
// 1 MiB, each recorded before it goes, so that a repair cut short is taken
// up again where its old text stops. Anything else (a
// save, a chmod, a touch, a change after the window, or any doubt) is left as
// it is, its old text kept where the user finds it: no write of its own
// destroys bytes that are only in the user's file. A live writer's failure
// is judged the same way before its old text goes back.
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::fs_guard::kept {

// A hash of a stream of bytes that does not depend on how the stream is cut:
// four lanes over stripes of 32 bytes, so that hashing keeps up with a disk.
class StreamHash {
public:
    void update(std::string_view bytes);
    std::uint64_t value() const;

private:
    std::uint64_t lanes_[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL, 0x082efa98ec4e6c89ULL};
    unsigned char tail_[32] = {};
    std::size_t tail_len_ = 0;
    std::uint64_t length_ = 0;
    void stripe(const unsigned char* p);
};

class KeptCopy {
public:
    // Copies the text read from read_fd (the file st describes, named name in
    // dir_fd); EBUSY while another live writer writes the same file in place.
    // Refused, naming the data folder, before anything is copied when the
    // folder has no room for the old text.
    // whole: the new text's length where the writer gives it all at once, else 0.
    static std::expected<KeptCopy, OsError> keep(int read_fd, const struct stat& st, int dir_fd, const std::string& name,
                                                 off_t whole = 0);
    // Refused, naming the data folder, when it has no room for a copy of the
    // file st describes (or there is none).
    static std::expected<void, OsError> room_for(const struct stat& st);
    KeptCopy() = default;
    KeptCopy(KeptCopy&& other) noexcept;
    KeptCopy& operator=(KeptCopy&& other) noexcept;
    KeptCopy(const KeptCopy&) = delete;
    KeptCopy& operator=(const KeptCopy&) = delete;
    ~KeptCopy();

    bool held() const { return lock_fd_ >= 0; }
    // Steps of at most 1 MiB: bytes written over target_fd after the new text
    // so far, under the file's lock, recorded before and after; refused
    // (ESTALE) when the file changed since this writer's last step.
    std::expected<void, OsError> write_step(int target_fd, std::string_view bytes);
    // The last step: the file cut where the new text ends and flushed; then the copy goes.
    std::expected<void, OsError> finish(int target_fd);
    // The write is whole: the copy goes.
    void done();
    // The write failed: judged as the start judges a dead writer's, the old
    // text goes back over target_fd (flushed) only over this writer's own
    // state, and the copy goes; kept for the next start when that fails too.
    std::expected<void, OsError> restore(int target_fd);

private:
    int folder_fd_ = -1;
    int lock_fd_ = -1;
    int read_fd_ = -1;  // the file, read to judge a restore
    int dir_fd_ = -1;   // its folder, for an old text put beside it
    std::string name_, file_name_;
    StreamHash hash_;   // of the new text written so far
    off_t written_ = 0;  // its length
    long long changed_ = 0;  // the file's change time and size as last recorded
    off_t size_ = 0;
    void release();
};

// A copy of the file st describes, named name in dir_fd, that a dead writer
// left is settled first: the old text back over the state it left, or kept
// where the user finds it when the file changed since (said in notes); EBUSY
// while a live writer holds one.
std::expected<void, OsError> settle(const struct stat& st, int dir_fd, const std::string& name,
                                    std::vector<std::string>* notes);

}  // namespace quorvy::fs_guard::kept
