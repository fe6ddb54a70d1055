/*
 * Starts programs with fork and execve. PreparedExec::make builds the path and arrays in the
 * parent; spawn_process and spawn_detached then fork, and the new process calls exec_in_child,
 * which executes or writes its errno to a pipe. The parent closes its own write end and reads:
 * four bytes are an error, while end of file without data means that execve closed the other end.
 */
#include "common/child_env.hpp"
#include "terminal/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/secret.hpp"


namespace quorvy::terminal {

namespace {

bool is_executable(const std::string& path) {
    struct stat st {};
    // access alone would also accept a folder that can be searched, so stat must show a regular
    // file.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string path_of(const std::vector<std::string>& env) {
    // Searches the environment meant for the child, not the application's own, so an override of
    // PATH also decides which program is found.
    for (const auto& e : env)
        if (e.starts_with("PATH=")) return e.substr(5);
    return "/usr/local/bin:/usr/bin:/bin";
}

// Writes the errno to the parent and ends the child without running any of the
// parent's exit handlers.
[[noreturn]] void report_and_exit(int report_fd, int code) noexcept {
    // A write this small goes into a pipe in one piece, so the parent does not see half an errno
    // from it.
    [[maybe_unused]] auto n = ::write(report_fd, &code, sizeof code);
    ::_exit(127);
}

void reset_signals() noexcept {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // Ignored signals stay ignored across execve, so each is set back. SIGKILL and SIGSTOP refuse
    // the call, which does no harm as they cannot be changed anyway. The signal mask is inherited
    // too and is emptied below.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Closes everything above the standard streams but the report pipe, which is
// moved to descriptor 3 first.
int close_inherited(int report_fd) noexcept {
    if (report_fd != 3) {
        // At 3, the pipe leaves a single range from 4 upwards to close. A duplicate does not
        // inherit close-on-exec, so the flag is given again; without it the started program would
        // hold the pipe open and the parent would keep waiting for end of file.
        if (::dup3(report_fd, 3, O_CLOEXEC) < 0) return -1;
        report_fd = 3;
    } else {
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    // Where the kernel lacks close_range, descriptors are closed one by one up to the process
    // limit, or up to 1023 when no limit is known.
    if (::close_range(4, ~0U, 0) != 0) {
        const long max = ::sysconf(_SC_OPEN_MAX);
        for (int fd = 4; fd < (max > 0 ? max : 1024); ++fd) ::close(fd);
    }
    return report_fd;
}

}  // namespace

std::string os_error(int code) { return std::strerror(code); }

std::vector<std::string> child_environment(const EnvPairs& overrides) {
    std::vector<std::string> env;
    for (char** e = common::user_environ(); e && *e; ++e) env.emplace_back(*e);
    for (const auto& [name, value] : overrides) {
        // The '=' belongs to the prefix so that setting PATH does not erase a variable such as
        // PATH_EXTRA. Old entries are removed before the new one is added, which leaves one entry
        // for the name.
        const std::string prefix = name + "=";
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
        env.push_back(prefix + value);
    }
    return env;
}

std::expected<PreparedExec, int> PreparedExec::make(const std::string& program, const std::vector<std::string>& args,
                                                    std::vector<std::string> env,
                                                    const std::optional<std::string>& cwd) {
    PreparedExec p;
    if (program.empty()) return std::unexpected(ENOENT);
    // A name with a slash is taken as it stands, without a check; if it cannot be run, execve
    // reports that through the pipe.
    if (program.find('/') != std::string::npos) {
        p.path_ = program;
    } else {
        const std::string search = path_of(env);
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = search.find(':', start);
            std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // By convention an empty PATH entry is the current folder: ":/bin" tries "." and then
            // /bin.
            if (dir.empty()) dir = ".";
            if (std::string candidate = dir + "/" + program; is_executable(candidate)) {
                p.path_ = std::move(candidate);
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (p.path_.empty()) return std::unexpected(ENOENT);
    }
    // argv[0] is the name as requested, not the path found for it.
    p.args_.push_back(program);
    p.args_.insert(p.args_.end(), args.begin(), args.end());
    p.env_ = std::move(env);
    p.cwd_ = cwd;
    // Pointers are taken only once args_ and env_ are complete, since a later push_back could move
    // the strings and leave them dangling. Moving the whole object is fine: a moved vector hands
    // over its buffer, so the strings stay where they are.
    for (auto& a : p.args_) p.argv_.push_back(a.data());
    p.argv_.push_back(nullptr);
    for (auto& e : p.env_) p.envp_.push_back(e.data());
    p.envp_.push_back(nullptr);
    return p;
}

// The environment can carry a launch token: wipe it with the arrays.
PreparedExec::~PreparedExec() {
    for (auto& e : env_) common::wipe(e.data(), e.size());
}

void PreparedExec::exec_in_child(int report_fd) const noexcept {
    reset_signals();
    report_fd = close_inherited(report_fd);
    if (report_fd < 0) ::_exit(127);
    // A folder that cannot be entered fails the start just as a missing program does; both send
    // their errno to the parent.
    if (cwd_ && ::chdir(cwd_->c_str()) != 0) report_and_exit(report_fd, errno);
    ::execve(path_.c_str(), argv_.data(), envp_.data());
    report_and_exit(report_fd, errno);
}

std::expected<std::pair<int, int>, int> cloexec_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return std::pair{fds[0], fds[1]};
}

int read_exec_report(int read_fd) {
    int code = 0;
    std::size_t got = 0;
    char* out = reinterpret_cast<char*>(&code);
    while (got < sizeof code) {
        const ssize_t n = ::read(read_fd, out + got, sizeof code - got);
        // An interrupted read is repeated and a short one continued; end of file or another error
        // ends the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(read_fd);
    return got == sizeof code ? code : 0;
}

std::expected<pid_t, int> spawn_process(const PreparedExec& exec, Stdio stdio, bool new_session) {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return std::unexpected(errno);
    auto pipe = cloexec_pipe();
    if (!pipe) {
        ::close(null_fd);
        return std::unexpected(pipe.error());
    }
    const int in = stdio.in >= 0 ? stdio.in : null_fd;
    const int out = stdio.out >= 0 ? stdio.out : null_fd;
    const int err = stdio.err >= 0 ? stdio.err : null_fd;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (new_session) ::setsid();
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) report_and_exit(pipe->second, errno);
        exec.exec_in_child(pipe->second);
    }
    // Saved first because close may overwrite errno. The write end must be closed before the
    // report is read, or the parent's own copy would keep end of file from arriving.
    const int fork_errno = errno;
    ::close(pipe->second);
    ::close(null_fd);
    if (pid < 0) {
        ::close(pipe->first);
        return std::unexpected(fork_errno);
    }
    if (const int code = read_exec_report(pipe->first); code != 0) {
        // The caller gets no process id on failure, so the child is reaped here or it would stay a
        // zombie. After success, waiting for the process is the caller's task.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        return std::unexpected(code);
    }
    return pid;
}

std::expected<void, int> spawn_detached(const PreparedExec& exec) {
    auto pipe = cloexec_pipe();
    if (!pipe) return std::unexpected(pipe.error());
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) report_and_exit(pipe->second, errno);
        // The middle process leaves at once, which orphans the grandchild; _exit skips the exit
        // handlers copied from the application.
        if (grandchild > 0) ::_exit(0);
        // Keep the application's standard streams, as a program the user
        // starts from the desktop would.
        exec.exec_in_child(pipe->second);
    }
    const int fork_errno = errno;
    ::close(pipe->second);
    if (pid < 0) {
        ::close(pipe->first);
        return std::unexpected(fork_errno);
    }
    // Waits only for the middle process, not for the program itself.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
    // The errno can come from the middle process, when its fork failed, or from the grandchild,
    // when it could not execute.
    if (const int code = read_exec_report(pipe->first); code != 0) return std::unexpected(code);
    return {};
}

}  // namespace quorvy::terminal
