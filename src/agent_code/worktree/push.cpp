// Pushing a chat's branch with the git program, which brings the user's own
// credentials and SSH set-up, never waiting for typed input.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "agent_code/files/unicode.hpp"
#include "agent_code/worktree/git.hpp"
#include "common/bounded_read.hpp"
#include "common/text.hpp"

extern char** environ;

namespace quorvy::agent_code::worktree_git {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxBranchBytes = 80;
constexpr auto kPoll = 100ms;

std::string os_error(int err) { return std::strerror(err); }

// Reads the pipe to its end or to the bound; past the bound the pipe is
// closed and over is set, for the waiting loop to stop the child.
std::string drain(int fd, std::atomic<bool>& over) {
    common::BoundedBody out(kPushOutputLimit);
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (!out.append(std::string_view(buf, static_cast<std::size_t>(n)))) {
                over = true;
                break;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return common::is_valid_utf8(out.bytes()) ? out.take() : std::string();
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    bool has_ssh_command = false;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("GIT_TERMINAL_PROMPT=") || entry.starts_with("GCM_INTERACTIVE=")) continue;
        if (entry.starts_with("GIT_SSH_COMMAND=")) has_ssh_command = true;
        env.emplace_back(entry);
    }
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    env.emplace_back("GCM_INTERACTIVE=never");
    if (!has_ssh_command) env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
    return env;
}

}  // namespace

Result<void> check_branch(std::string_view branch) {
    // A leading "-" would read as an option such as --mirror.
    if (branch.empty() || branch.size() > kMaxBranchBytes || branch.front() == '-')
        return std::unexpected(std::string(worktree::kBadBranchName));
    for (char c : branch) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_' || c == ':' || c == '/';
        if (!ok) return std::unexpected(std::string(worktree::kBadBranchName));
    }
    return {};
}

Result<fs::path> find_git() {
    const char* search = std::getenv("PATH");
    if (!search) return std::unexpected(std::string(kGitMissing));
    std::string_view rest = search;
    for (;;) {
        const auto colon = rest.find(':');
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty()) {
            const fs::path candidate = fs::path(entry) / "git";
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::unexpected(std::string(kGitMissing));
}

Result<std::string> run_with_timeout(const fs::path& git, const fs::path& folder, const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(os_error(err));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so the kill at the deadline also takes git's helpers
    // (remote-http, ssh), which hold the pipes open.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<std::string> argv_text{git.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment();
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, git.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::unexpected(os_error(spawned));
    }
    // Shared with the readers, which may outlive this call when waitpid fails.
    auto over = std::make_shared<std::atomic<bool>>(false);
    auto out = std::async(std::launch::async, [fd = out_pipe[0], over] { return drain(fd, *over); });
    auto err = std::async(std::launch::async, [fd = err_pipe[0], over] { return drain(fd, *over); });

    const auto end = std::chrono::steady_clock::now() + deadline;
    int wstatus = 0;
    bool timed_out = false;
    for (;;) {
        const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) {
            // The readers end when the child closes its pipes; nobody waits for them.
            const std::string text = os_error(errno);
            std::thread([o = std::move(out), e = std::move(err)]() mutable {
                o.wait();
                e.wait();
            }).detach();
            return std::unexpected(text);
        }
        if (std::chrono::steady_clock::now() >= end || *over) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            timed_out = !*over;
            break;
        }
        std::this_thread::sleep_for(kPoll);
    }
    const std::string stdout_text = out.get();
    const std::string stderr_text = err.get();
    const std::string output(common::trim(stdout_text + stderr_text));
    if (*over)
        return std::unexpected(std::string(kPushFailed) + common::over_limit("the output of git push", kPushOutputLimit));
    if (timed_out) return std::unexpected(std::string(kPushTimeout));
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) return output;
    if (output.empty()) return std::unexpected(std::string(kPushFailed) + "git push failed");
    return std::unexpected(std::string(kPushFailed) + std::string(unicode::first_chars(output, kPushErrorChars)));
}

Result<std::string> push(const Worktree& wt, std::chrono::milliseconds deadline) {
    if (auto ok = check_branch(wt.branch); !ok) return std::unexpected(ok.error());
    auto git = find_git();
    if (!git) return std::unexpected(git.error());
    // The git program goes by names and runs helpers (ssh, credentials, TLS),
    // which no confinement of this process's folders can hold; the record's
    // folders are checked as the confined commands check them first.
    if (auto found = worktree::chat_repo(wt, worktree::ChatSide::Worktree, worktree::CodeRepo::Access::Read); !found)
        return std::unexpected(found.error());
    return run_with_timeout(*git, wt.path, {"push", "-u", "origin", "--", wt.branch}, deadline);
}

}  // namespace quorvy::agent_code::worktree_git
