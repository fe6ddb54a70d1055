#pragma once
// Starting programs by hand. Everything the child needs (paths, argument and
// environment arrays) is prepared before the fork, so between fork and exec
// the child only makes async-signal-safe calls: it resets every signal to its
// default with an empty mask, closes every inherited descriptor beyond its
// standard streams, changes folder and executes. A failure in the child is
// reported to the parent through a close-on-exec pipe, so a program that
// cannot start is an error of the spawn, not an exit code.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvy::terminal {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

class PreparedExec {
public:
    // program: a path, or a name looked up in the PATH of `env`.
    // env: the full environment of the child, as "NAME=value" texts.
    static std::expected<PreparedExec, int> make(const std::string& program, const std::vector<std::string>& args,
                                                 std::vector<std::string> env,
                                                 const std::optional<std::string>& cwd);
    PreparedExec(PreparedExec&&) = default;
    PreparedExec& operator=(PreparedExec&&) = default;
    ~PreparedExec();

    // In the child: descriptors 0 to 2 are set up; `report_fd` is the write
    // end of the parent's close-on-exec pipe.
    [[noreturn]] void exec_in_child(int report_fd) const noexcept;

    const std::string& path() const { return path_; }

private:
    PreparedExec() = default;
    std::string path_;
    std::vector<std::string> args_, env_;
    std::optional<std::string> cwd_;
    std::vector<char*> argv_, envp_;
};

// The application's environment with `overrides` set on top, in order (a later
// pair for the same name wins).
std::vector<std::string> child_environment(const EnvPairs& overrides);

// Reads the child's report: 0 when it executed, else its errno. Closes the fd.
int read_exec_report(int read_fd);

// A pipe whose ends are both close-on-exec.
std::expected<std::pair<int, int>, int> cloexec_pipe();

// Standard streams of a spawned process; -1 means the null device.
struct Stdio {
    int in = -1, out = -1, err = -1;
};

// Starts a process (in a new session when asked) and answers its id, or the
// errno of the start.
std::expected<pid_t, int> spawn_process(const PreparedExec& exec, Stdio stdio, bool new_session);

// Starts a process that nobody waits for: it is handed to init at once, so it
// never lingers as a zombie of the application.
std::expected<void, int> spawn_detached(const PreparedExec& exec);

std::string os_error(int code);

}  // namespace quorvy::terminal
