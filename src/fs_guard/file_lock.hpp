#pragma once
// A lock on the user's file itself, taken for one step of a write in place or
// of its repair (module-internal). Another program's lock (an office suite's,
// a database's lock byte) is waited on only for a bounded time, and a
// transfer's cancel ends the wait at once: a write refuses, naming the file
// and the process that holds it where the kernel tells it, and never writes
// after it has answered.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <utility>

#include "fs_guard/fs_guard.hpp"

namespace quorvy::fs_guard::lock {

// How long a writer waits on another program's lock before it refuses; a
// failed write's putting back may wait as long again, and both end within
// the few seconds a caller waits for its answer.
inline constexpr std::chrono::milliseconds kWriterWait{2000};
// The start never waits: a locked file is left for the next start.
inline constexpr std::chrono::milliseconds kNoWait{0};

// The error code of a refusal for another program's lock.
inline constexpr int kHeld = EAGAIN;

class FileLock {
public:
    // An open-file-description lock over the whole of fd's file (F_RDLCK or
    // F_WRLCK), within the wait given; a file system that keeps no locks is
    // written unlocked. Refused with kHeld and a text naming the file and its
    // holder, or with ECANCELED when this thread's cancel (CancelLockWaits)
    // was set meanwhile.
    static std::expected<FileLock, OsError> take(int fd, short type, std::chrono::milliseconds within);
    FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_;
};

// What the kernel says of the lock that keeps fd's file from a lock of type:
// "process 123 (soffice)", or a text saying that it names no process (an
// open-file-description lock); empty when nothing holds one now.
std::string holder_of(int fd, short type);

}  // namespace quorvy::fs_guard::lock
