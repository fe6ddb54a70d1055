#include "common/pipe_write.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace quorvy::common {

int write_to_pipe(int fd, std::string_view bytes) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int error = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (error == EPIPE) {
        // Take the SIGPIPE this thread raised before unblocking it again.
        const timespec zero{0, 0};
        while (sigtimedwait(&block, nullptr, &zero) > 0) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return error;
}

}  // namespace quorvy::common
