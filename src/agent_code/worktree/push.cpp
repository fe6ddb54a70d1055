// Pushing a chat's branch with the git program, which brings the user's own
// credentials and SSH set-up, never waiting for typed input.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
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
#include "common/text.hpp"

extern char** environ;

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
    for (char** e = environ; e && *e; ++e) {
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // First, while folder_fd is still the caller's descriptor.
    posix_spawn_file_actions_addfchdir_np(&actions, folder_fd);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    for (std::size_t i = 0; i < high.fds.size(); ++i)
        posix_spawn_file_actions_adddup2(&actions, high.fds[i], static_cast<int>(kFirstInherited + i));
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
    std::vector<std::string> env_text = child_environment(inherited);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int spawned = 0;
    const auto spawn = [&] { spawned = ::posix_spawn(&pid, git.c_str(), &actions, &attr, argv.data(), envp.data()); };
    std::expected<fs_guard::Confinement, fs_guard::OsError> confinement = fs_guard::Confinement::Unavailable;
    if (confine) confinement = fs_guard::confined(*confine, spawn);
    else spawn();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!confinement || spawned != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (!confinement) return std::unexpected("could not confine git push: " + confinement.error().text);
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

namespace {

// Descriptors of what a confined push may reach, closed with it.
class PushReach {
public:
    PushReach(const PushReach&) = delete;
    PushReach& operator=(const PushReach&) = delete;
    PushReach() = default;
    ~PushReach() {
        for (int fd : owned_) ::close(fd);
    }
    const fs_guard::Reach& reach() const { return reach_; }
    // Folders to read and run programs beneath, or a program.
    void run(const fs::path& name) { add(name, &fs_guard::Reach::run); }
    // Folders to read beneath, or a file to read.
    void read(const fs::path& name) { add(name, &fs_guard::Reach::read); }
    // Folders whose existing files (devices) may be read and written.
    void use(const fs::path& name) { add(name, &fs_guard::Reach::use); }
    void adopt_files(std::vector<int> files) {
        reach_.read_files.insert(reach_.read_files.end(), files.begin(), files.end());
        owned_.insert(owned_.end(), files.begin(), files.end());
    }

    void own_folder(int fd, std::vector<int> fs_guard::Reach::*folders) {
        owned_.push_back(fd);
        (reach_.*folders).push_back(fd);
    }

private:
    void add(const fs::path& name, std::vector<int> fs_guard::Reach::*folders) {
        if (name.empty() || !name.is_absolute()) return;
        const int fd = ::open(name.c_str(), O_PATH | O_CLOEXEC);
        struct stat st {};
        if (fd < 0) return;
        owned_.push_back(fd);
        if (::fstat(fd, &st) != 0) return;
        if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && folders == &fs_guard::Reach::run))
            (reach_.*folders).push_back(fd);
        else if (S_ISREG(st.st_mode)) reach_.read_files.push_back(fd);
    }
    std::vector<int> owned_;
    fs_guard::Reach reach_;
};

fs::path from_env(const char* name, std::string_view leaf = {}) {
    const char* value = std::getenv(name);
    if (!value || !*value) return {};
    return leaf.empty() ? fs::path(value) : fs::path(value) / leaf;
}

// What git push and the helpers it runs (ssh, remote-http, credential and
// askpass programs) need besides the repository: the system's folders and
// those on PATH, git's own configuration and the user's SSH, credential and
// certificate files, all read only, and the devices. Nothing else of the
// user's files, wherever the names git makes of the repository lead.
void add_surroundings(PushReach& r) {
    for (const char* system : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/etc", "/proc",
                               "/sys", "/run", "/var", "/snap", "/nix"})
        r.run(system);
    for (const fs::path& folder : search_folders()) r.run(folder);
    for (const char* leaf : {".ssh", ".gitconfig", ".config/git", ".git-credentials", ".netrc"})
        r.read(from_env("HOME", leaf));
    // ssh takes ~ from the password database, whatever HOME says.
    passwd entry{}, *found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
        r.read(fs::path(found->pw_dir) / ".ssh");
    r.read(from_env("XDG_CONFIG_HOME", "git"));
    for (const char* file : {"SSL_CERT_FILE", "SSL_CERT_DIR", "GIT_SSL_CAINFO", "GIT_SSL_CAPATH"}) r.read(from_env(file));
    for (const char* program : {"GIT_ASKPASS", "SSH_ASKPASS", "GIT_SSH"}) r.run(from_env(program));
    r.adopt_files(worktree::config_files());
    r.use("/dev");
}

// Whether git takes a remote address as a folder on this computer: file://,
// or no scheme and no host before a colon.
bool local_address(std::string_view url) {
    if (url.starts_with("file://")) return true;
    if (url.find("://") != std::string_view::npos) return false;
    const auto colon = url.find(':');
    return colon == std::string_view::npos || url.find('/') < colon;
}

// The folder of origin's push address when it is a local one (relative to
// the worktree, as git takes it), which the push changes; the address as
// the checked repository holds it.
void add_local_remote(PushReach& r, const worktree::CodeRepo& found) {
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
    if (url.empty() || !local_address(url)) return;
    if (url.starts_with("file://")) url.erase(0, 7);
    for (const std::string& name : {url, url + ".git"}) {
        const int fd = ::openat(found.folder(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        r.own_folder(fd, &fs_guard::Reach::write);
        return;
    }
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
    PushReach reach;
    add_surroundings(reach);
    add_local_remote(reach, *found);
    fs_guard::Reach confine = reach.reach();
    confine.read.push_back(found->folder());
    confine.write.push_back(found->git_folder());
    confine.write.push_back(found->common_folder());
    return run_with_timeout(*git, found->folder(), {"push", "-u", "origin", "--", wt.branch}, deadline,
                            {{"GIT_DIR", found->git_folder()}, {"GIT_COMMON_DIR", found->common_folder()},
                             {"GIT_WORK_TREE", found->folder()}},
                            &confine);
}

}  // namespace quorvy::agent_code::worktree_git
