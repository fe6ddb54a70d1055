// Pushing a chat's branch with the git program, which brings the user's own
// credentials and SSH set-up, never waiting for typed input.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
// than the folders it is given.
constexpr std::string_view kLocating[] = {"GIT_DIR=",
                                          "GIT_WORK_TREE=",
                                          "GIT_COMMON_DIR=",
                                          "GIT_INDEX_FILE=",
                                          "GIT_OBJECT_DIRECTORY=",
                                          "GIT_ALTERNATE_OBJECT_DIRECTORIES=",
                                          "GIT_CEILING_DIRECTORIES=",
                                          "GIT_DISCOVERY_ACROSS_FILESYSTEM="};

// The user's value of an environment entry, or none.
std::optional<std::string_view> user_variable(std::string_view name) {
    for (char** e = common::user_environ(); e && *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with(name) && entry.substr(name.size()).starts_with('=')) return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The folders by the names their descriptors have here.
std::vector<fs_guard::NamedFolder> names_of(const std::vector<EnvFolder>& named) {
    std::vector<fs_guard::NamedFolder> out;
    for (const EnvFolder& n : named) {
        std::error_code ec;
        fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(n.fd), ec);
        if (ec || !at.is_absolute()) at.clear();
        out.push_back({std::move(at), n.fd});
    }
    return out;
}

// ssh_command, when given, is the GIT_SSH_COMMAND git gets in place of the
// user's.
std::vector<std::string> child_environment(const std::vector<EnvFolder>& named,
                                           const std::vector<fs_guard::NamedFolder>& names,
                                           const std::optional<std::string>& ssh_command) {
    std::vector<std::string> env;
    for (char** e = common::user_environ(); e && *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("GIT_TERMINAL_PROMPT=") || entry.starts_with("GCM_INTERACTIVE=")) continue;
        if (std::ranges::any_of(kLocating, [&](std::string_view v) { return entry.starts_with(v); })) continue;
        if (std::ranges::any_of(named, [&](const EnvFolder& i) {
                return entry.starts_with(i.variable) && entry.substr(i.variable.size()).starts_with('=');
            }))
            continue;
        if (ssh_command && entry.starts_with("GIT_SSH_COMMAND=")) continue;
        env.emplace_back(entry);
    }
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    env.emplace_back("GCM_INTERACTIVE=never");
    if (ssh_command) env.push_back("GIT_SSH_COMMAND=" + *ssh_command);
    for (std::size_t i = 0; i < named.size(); ++i) env.push_back(named[i].variable + "=" + names[i].at.string());
    return env;
}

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

namespace {

// What a run of git gave: its exit status and its two streams, or nothing
// when it was stopped.
struct GitRun {
    int status = -1;
    std::string out, err;
};

Result<GitRun> run_git(const fs::path& git, int folder_fd, const std::vector<std::string>& args,
                       std::chrono::milliseconds deadline, const std::vector<EnvFolder>& named,
                       const fs_guard::Reach* confine, const std::optional<std::string>& ssh_command) {
    const std::vector<fs_guard::NamedFolder> names = names_of(named);
    for (const auto& n : names)
        if (n.at.empty()) return std::unexpected(os_error(EBADF));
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
    fs_guard::Program program;
    program.file = git;
    program.argv.push_back(git.string());
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.envp = child_environment(named, names, ssh_command);
    program.cwd = folder_fd;
    program.fds = {{null_in, 0}, {out_pipe[1], 1}, {err_pipe[1], 2}};
    program.named = names;
    // A group of its own, so the kill at the deadline also takes git's helpers
    // (remote-http, ssh), which hold the pipes open.
    program.own_group = true;
    const auto spawned = fs_guard::spawn_confined(confine, program);
    ::close(null_in);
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
    GitRun ran;
    ran.out = out.get();
    ran.err = err.get();
    if (*over)
        return std::unexpected(std::string(kPushFailed) + common::over_limit("the output of git push", kPushOutputLimit));
    if (timed_out) return std::unexpected(std::string(kPushTimeout));
    ran.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    return ran;
}

// A run's trimmed output when it ended well, else its failure text.
Result<std::string> outcome(const Result<GitRun>& ran) {
    if (!ran) return std::unexpected(ran.error());
    const std::string output(common::trim(ran->out + ran->err));
    if (ran->status == 0) return output;
    if (output.empty()) return std::unexpected(std::string(kPushFailed) + "git push failed");
    return std::unexpected(std::string(kPushFailed) + std::string(unicode::first_chars(output, kPushErrorChars)));
}

}  // namespace

Result<std::string> run_with_timeout(const fs::path& git, int folder_fd, const std::vector<std::string>& args,
                                     std::chrono::milliseconds deadline, const std::vector<EnvFolder>& named,
                                     const fs_guard::Reach* confine) {
    return outcome(run_git(git, folder_fd, args, deadline, named, confine, std::nullopt));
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

// The home the password database gives this user, which ssh takes for ~.
std::optional<fs::path> account_home() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(found->pw_dir);
}

// The user's ssh command with the option that keeps it from asking for
// anything: plink and PuTTY take -batch (git gives TortoisePlink its own),
// ssh and whatever passes its options on to ssh BatchMode. git appends its
// arguments to the command's text alike.
std::string with_batch(std::string command) {
    std::string_view rest = command;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string first;
    if (!rest.empty() && (rest.front() == '\'' || rest.front() == '"')) {
        const auto close = rest.find(rest.front(), 1);
        first = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else {
        first = rest.substr(0, rest.find_first_of(" \t"));
    }
    std::string program = fs::path(first).filename().string();
    std::ranges::transform(program, program.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (program.ends_with(".exe")) program.resize(program.size() - 4);
    if (program == "tortoiseplink") return command;
    if (program == "plink" || program == "putty") return command + " -batch";
    return command + " -o BatchMode=yes";
}

std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The ssh command git would take, the user's own in the order git looks for
// one (GIT_SSH_COMMAND, core.sshCommand as git reads its configuration in
// the worktree, GIT_SSH, then ssh), with the batch option added; none where
// the user set GIT_SSH_COMMAND empty, which stays as it is.
Result<std::optional<std::string>> batch_ssh_command(const fs::path& git, int folder_fd,
                                                     std::chrono::milliseconds deadline,
                                                     const std::vector<EnvFolder>& named,
                                                     const fs_guard::Reach& confine) {
    if (const auto own = user_variable("GIT_SSH_COMMAND")) {
        if (own->empty()) return std::nullopt;
        return with_batch(std::string(*own));
    }
    const auto config =
        run_git(git, folder_fd, {"config", "--get", "core.sshCommand"}, deadline, named, &confine, std::nullopt);
    if (!config) return std::unexpected(config.error());
    if (config->status == 0) {
        const std::string value(common::trim(config->out));
        if (!value.empty()) return with_batch(value);
    } else if (config->status != 1) {
        return std::unexpected(outcome(config).error());
    }
    if (const auto program = user_variable("GIT_SSH"); program && !program->empty())
        return with_batch(shell_quoted(*program));
    return with_batch("ssh");
}

}  // namespace

Result<std::string> push(const Worktree& wt, std::chrono::milliseconds deadline) {
    if (auto ok = check_branch(wt.branch); !ok) return std::unexpected(ok.error());
    auto git = find_git();
    if (!git) return std::unexpected(git.error());
    // The record's folders as checked for the confined commands: git starts
    // in the worktree's and is told its git and common folder by the names
    // those descriptors have, never the names the record or the worktree's
    // .git file hold, each checked to lead to the opened folder where git
    // runs, as its hooks see them.
    auto found = worktree::chat_repo(wt, worktree::ChatSide::Worktree, worktree::CodeRepo::Access::Read);
    if (!found) return std::unexpected(found.error());
    if (auto origin = check_local_origin(*found, local_origin(*found)); !origin)
        return std::unexpected(origin.error());
    // The machine as plain git sees it but the application's folders, and
    // beneath the worktree's own, which lie there.
    fs_guard::Reach confine;
    confine.all_but = worktree::kept_out();
    confine.write = {found->folder(), found->git_folder(), found->common_folder()};
    // Where rules confine it, ssh could not make ~/.ssh to record a host
    // key, and would take a changed one later as new.
    if (const auto home = account_home()) confine.made_where_ruled.push_back(*home / ".ssh");
    const std::vector<EnvFolder> named = {{"GIT_DIR", found->git_folder()},
                                          {"GIT_COMMON_DIR", found->common_folder()},
                                          {"GIT_WORK_TREE", found->folder()}};
    const auto ssh = batch_ssh_command(*git, found->folder(), deadline, named, confine);
    if (!ssh) return std::unexpected(ssh.error());
    return outcome(run_git(*git, found->folder(), {"push", "-u", "origin", "--", wt.branch}, deadline, named,
                           &confine, *ssh));
}

}  // namespace quorvy::agent_code::worktree_git
