#pragma once
// Writes to a child's pipe: every byte, retrying on EINTR, with SIGPIPE held
// back for the calling thread so a closed pipe gives EPIPE instead of ending
// the process, and a deadline, so a child that stops reading cannot hold the
// writer.
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace quorvy::common {

struct PipeWrite {
    int error = 0;            // 0 when every byte was written, else an errno
    std::size_t written = 0;  // bytes that went into the pipe
    bool timed_out() const { return error == ETIMEDOUT; }
};

// Writes bytes to fd (put into non-blocking mode) until they are all written,
// the deadline passes (ETIMEDOUT) or wake_fd, when given, becomes readable
// (ECANCELED). A write of at most PIPE_BUF bytes goes in whole or not at all.
PipeWrite write_to_pipe(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline,
                        int wake_fd = -1);

}  // namespace quorvy::common
