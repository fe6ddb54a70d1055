/*
 * Alternates non-blocking writes with polls until the bytes are gone or an error is recorded. The
 * signal mask is changed first and restored last, so every outcome leaves through the end of the
 * function.
 */
#include "common/pipe_write.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

namespace quorvy::common {

PipeWrite write_to_pipe(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline, int wake_fd) {
    using Clock = std::chrono::steady_clock;
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    PipeWrite out;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        out.error = errno;
    } else if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        // The descriptor stays non-blocking after the return.
        out.error = errno;
    }
    while (!out.error && out.written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + out.written, bytes.size() - out.written);
        if (n >= 0) {
            out.written += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            out.error = errno;
            break;
        }
        // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired. The deadline is
        // looked at only when the pipe is full.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            out.error = ETIMEDOUT;
            break;
        }
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
        // The cap keeps the wait within an int; a longer deadline just takes more rounds.
        const int ready = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (ready < 0 && errno != EINTR) out.error = errno;
        if (ready > 0 && wake_fd >= 0 && fds[1].revents) out.error = ECANCELED;
        // POLLERR or POLLHUP: the next write reports it.
    }
    if (out.error == EPIPE) {
        // Take the SIGPIPE this thread raised before unblocking it again.
        const timespec zero{0, 0};
        // A pending SIGPIPE would be delivered as soon as the old mask returns.
        while (sigtimedwait(&block, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return out;
}

}  // namespace quorvy::common
