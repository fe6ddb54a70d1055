// Pushing a chat's branch with the git program, which brings the user's own
// credentials and SSH set-up, never waiting for typed input.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "agent_code/files/unicode.hpp"
#include "agent_code/worktree/git.hpp"
#include "common/bounded_read.hpp"
#include "common/child_env.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"


namespace quorvy::agent_code::worktree_git {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxBranchBytes = 80;
constexpr auto kPoll = 100ms;
// The child's first descriptor past its standard streams.
constexpr std::size_t kFirstInherited = 3;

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

// Entries that would lead git to another repository, index or object store
// than the descriptors it is given.
constexpr std::string_view kLocating[] = {"GIT_DIR=",
                                          "GIT_WORK_TREE=",
                                          "GIT_COMMON_DIR=",
                                          "GIT_INDEX_FILE=",
                                          "GIT_OBJECT_DIRECTORY=",
                                          "GIT_ALTERNATE_OBJECT_DIRECTORIES=",
                                          "GIT_CEILING_DIRECTORIES=",
                                          "GIT_DISCOVERY_ACROSS_FILESYSTEM="};

std::vector<std::string> child_environment(const std::vector<Inherited>& inherited) {
    std::vector<std::string> env;
    bool has_ssh_command = false;
    for (char** e = common::user_environ(); e && *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("GIT_TERMINAL_PROMPT=") || entry.starts_with("GCM_INTERACTIVE=")) continue;
        if (std::ranges::any_of(kLocating, [&](std::string_view v) { return entry.starts_with(v); })) continue;
        if (std::ranges::any_of(inherited, [&](const Inherited& i) {
                return entry.starts_with(i.variable) && entry.substr(i.variable.size()).starts_with('=');
            }))
            continue;
        if (entry.starts_with("GIT_SSH_COMMAND=")) has_ssh_command = true;
        env.emplace_back(entry);
    }
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    env.emplace_back("GCM_INTERACTIVE=never");
    if (!has_ssh_command) env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
    for (std::size_t i = 0; i < inherited.size(); ++i)
        env.push_back(inherited[i].variable + "=/proc/self/fd/" + std::to_string(kFirstInherited + i));
    return env;
}

// Copies of the inherited descriptors above every number the child gives
// them, so that no dup2 of the spawn overwrites one still to be passed on.
struct HighCopies {
    std::vector<int> fds;
    ~HighCopies() {
        for (int fd : fds) ::close(fd);
    }
};

// The non-empty entries of PATH, in order.
std::vector<fs::path> search_folders() {
    std::vector<fs::path> out;
    const char* search = std::getenv("PATH");
    if (!search) return out;
    std::string_view rest = search;
    for (;;) {
        const auto colon = rest.find(':');
        if (const std::string_view entry = rest.substr(0, colon); !entry.empty()) out.emplace_back(entry);
        if (colon == std::string_view::npos) return out;
        rest.remove_prefix(colon + 1);
    }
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
    for (const fs::path& folder : search_folders()) {
        const fs::path candidate = folder / "git";
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return std::unexpected(std::string(kGitMissing));
}

Result<std::string> run_with_timeout(const fs::path& git, int folder_fd, const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline, const std::vector<Inherited>& inherited,
                                     const fs_guard::Reach* confine) {
    HighCopies high;
    for (const auto& i : inherited) {
        const int fd = ::fcntl(i.fd, F_DUPFD_CLOEXEC, static_cast<int>(kFirstInherited + inherited.size()));
        if (fd < 0) return std::unexpected(os_error(errno));
        high.fds.push_back(fd);
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(os_error(err));
    }
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) {
        const int err = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return std::unexpected(os_error(err));
    }
    high.fds.push_back(null_in);
    fs_guard::Program program;
    program.file = git;
    program.argv.push_back(git.string());
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.envp = child_environment(inherited);
    // The folder it starts in is taken first, while folder_fd is still the
    // caller's descriptor.
    program.cwd = folder_fd;
    program.fds = {{null_in, 0}, {out_pipe[1], 1}, {err_pipe[1], 2}};
    for (std::size_t i = 0; i < inherited.size(); ++i)
        program.fds.emplace_back(high.fds[i], static_cast<int>(kFirstInherited + i));
    // A group of its own, so the kill at the deadline also takes git's helpers
    // (remote-http, ssh), which hold the pipes open.
    program.own_group = true;
    const auto spawned = fs_guard::spawn_confined(confine, program);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!spawned) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (spawned.error().started) return std::unexpected(spawned.error().text);
        return std::unexpected("could not confine git push: " + spawned.error().text);
    }
    const pid_t pid = spawned->pid;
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

namespace {

// Whether git takes a remote address as a folder on this computer: file://,
// or no scheme and no host before a colon.
bool local_address(std::string_view url) {
    if (url.starts_with("file://")) return true;
    if (url.find("://") != std::string_view::npos) return false;
    const auto colon = url.find(':');
    return colon == std::string_view::npos || url.find('/') < colon;
}

// origin's push address as the checked repository holds it, when it is a
// local one.
std::string local_origin(const worktree::CodeRepo& found) {
    std::string url;
    (void)found.run([&](git_repository* repo) -> Result<void> {
        git_remote* raw = nullptr;
        if (git_remote_lookup(&raw, repo, "origin") != 0) return {};
        worktree::RemoteH remote(raw);
        const char* push_url = git_remote_pushurl(remote.get());
        const char* plain = git_remote_url(remote.get());
        url = push_url ? push_url : plain ? plain : "";
        return {};
    });
    if (url.empty() || !local_address(url)) return {};
    if (url.starts_with("file://")) url.erase(0, 7);
    return url;
}

// A local origin that is the application's own folder or lies in one: git
// goes by the name, which the confinement refuses there, so the push is
// refused before it starts. The name is taken relative to the worktree, as
// git takes it, and each of its folders opened without following a link.
Result<void> check_local_origin(const worktree::CodeRepo& found, const std::string& url) {
    if (url.empty()) return {};
    std::error_code ec;
    const fs::path worktree = fs::read_symlink("/proc/self/fd/" + std::to_string(found.folder()), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    const fs::path named = fs::path(url).is_absolute() ? fs::path(url) : worktree / url;
    for (const fs::path& candidate : {named, fs::path(named.string() + ".git")}) {
        const fs::path plain = candidate.lexically_normal();
        auto fd = fs_guard::open_without_links(plain, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (!fd) continue;
        ::close(*fd);
        for (const fs::path& own : worktree::kept_out()) {
            const fs::path real = fs::weakly_canonical(own, ec);
            if (fs_guard::path_within(plain, ec ? own : real))
                return std::unexpected(std::string(kPushFailed) + "the local origin " + plain.string() +
                                       " lies in the application's own folders");
        }
        return {};
    }
    return {};
}

}  // namespace

Result<std::string> push(const Worktree& wt, std::chrono::milliseconds deadline) {
    if (auto ok = check_branch(wt.branch); !ok) return std::unexpected(ok.error());
    auto git = find_git();
    if (!git) return std::unexpected(git.error());
    // The record's folders as checked for the confined commands, handed over
    // as descriptors: git starts in the worktree's and finds its git and
    // common folder through /proc/self/fd, never through the names the record
    // or the worktree's .git file hold. git turns those into names of its
    // own, so it runs confined beneath the folders opened here, as the
    // libgit2 commands do.
    auto found = worktree::chat_repo(wt, worktree::ChatSide::Worktree, worktree::CodeRepo::Access::Read);
    if (!found) return std::unexpected(found.error());
    if (auto origin = check_local_origin(*found, local_origin(*found)); !origin)
        return std::unexpected(origin.error());
    // The machine as plain git sees it but the application's folders, and
    // beneath the worktree's own, which lie there.
    fs_guard::Reach confine;
    confine.all_but = worktree::kept_out();
    confine.write = {found->folder(), found->git_folder(), found->common_folder()};
    return run_with_timeout(*git, found->folder(), {"push", "-u", "origin", "--", wt.branch}, deadline,
                            {{"GIT_DIR", found->git_folder()}, {"GIT_COMMON_DIR", found->common_folder()},
                             {"GIT_WORK_TREE", found->folder()}},
                            &confine);
}

}  // namespace quorvy::agent_code::worktree_git
