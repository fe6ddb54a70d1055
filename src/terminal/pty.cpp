/*
 * Starts a program on a new pseudo-terminal and hands back its master side, process id and, where
 * available, a process fd. Arguments and environment are prepared before the fork, and the child
 * reports a failed exec through a pipe, so the caller gets an error instead of a terminal that
 * closes at once.
 */
#include "terminal/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace quorvy::terminal {

std::expected<PtyChild, SpawnFailure> spawn_pty(const PtyCommand& command, std::uint16_t rows, std::uint16_t cols) {
    std::vector<std::string> env = child_environment(command.env);
    // An existing entry of the same name is removed first; otherwise the environment would hold
    // two values and the child might read the old one.
    for (const auto& [name, value] : command.secret_env) {
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + std::string(value.view()));
    }
    auto exec = PreparedExec::make(command.program, command.args, std::move(env), command.cwd);
    if (!exec) return std::unexpected(SpawnFailure{false, os_error(exec.error())});
    auto pipe = cloexec_pipe();
    if (!pipe) return std::unexpected(SpawnFailure{true, os_error(pipe.error())});

    winsize size{rows, cols, 0, 0};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) exec->exec_in_child(pipe->second);
    // Saved now because the close below may overwrite errno.
    const int fork_errno = errno;
    ::close(pipe->second);
    if (pid < 0) {
        ::close(pipe->first);
        return std::unexpected(SpawnFailure{true, os_error(fork_errno)});
    }
    PtyChild child;
    child.master.reset(master);
    child.pid = pid;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    if (const int code = read_exec_report(pipe->first); code != 0) {
        // The child never became the program, so it is reaped here; no exit watcher will exist for
        // it.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::unexpected(SpawnFailure{false, os_error(code)});
    }
    // Failure is tolerated: the fd stays empty and the exit watcher polls waitpid instead.
    const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
        ::fcntl(static_cast<int>(pidfd), F_SETFD, FD_CLOEXEC);
        child.pidfd.reset(static_cast<int>(pidfd));
    }
    return child;
}

std::expected<void, std::string> resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
    winsize size{rows, cols, 0, 0};
    if (::ioctl(master, TIOCSWINSZ, &size) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace quorvy::terminal
