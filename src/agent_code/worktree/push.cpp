// Pushing a chat's branch with the git program, which brings the user's own
// credentials and SSH set-up, never waiting for typed input.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "agent_code/files/unicode.hpp"
#include "agent_code/worktree/git.hpp"
#include "agent_code/worktree/ssh_command.hpp"
#include "common/bounded_read.hpp"
#include "common/child_env.hpp"
#include "common/text.hpp"
#include "fs_guard/fs_guard.hpp"


namespace quorvy::agent_code::worktree_git {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ssh_command;

namespace {

constexpr std::size_t kMaxBranchBytes = 80;

std::string os_error(int err) { return std::strerror(err); }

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

std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=')); }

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

// The user's environment without what would send git elsewhere, with the
// guards against prompts, the entries given (NAME=VALUE, in place of the
// user's of those names) and the named folders.
std::vector<std::string> child_environment(const std::vector<EnvFolder>& named,
                                           const std::vector<fs_guard::NamedFolder>& names,
                                           const std::vector<std::string>& given) {
    std::vector<std::string> env;
    for (char** e = common::user_environ(); e && *e; ++e) {
        const std::string_view entry = *e;
        if (entry.starts_with("GIT_TERMINAL_PROMPT=") || entry.starts_with("GCM_INTERACTIVE=")) continue;
        if (std::ranges::any_of(kLocating, [&](std::string_view v) { return entry.starts_with(v); })) continue;
        if (std::ranges::any_of(named, [&](const EnvFolder& i) {
                return entry.starts_with(i.variable) && entry.substr(i.variable.size()).starts_with('=');
            }))
            continue;
        if (std::ranges::any_of(given, [&](const std::string& g) { return name_of(g) == name_of(entry); })) continue;
        env.emplace_back(entry);
    }
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    env.emplace_back("GCM_INTERACTIVE=never");
    env.insert(env.end(), given.begin(), given.end());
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

// What a confined run is told: its environment's folders, the further
// folders its names must lead to (checked where it runs, told of by no
// variable), and the entries it gets in place of the user's.
struct RunSetup {
    std::vector<EnvFolder> named;
    std::vector<fs_guard::NamedFolder> checked;
    std::vector<std::string> given;
};

// One of the child's streams, read as it comes, up to the bound.
struct Stream {
    int fd = -1;
    common::BoundedBody body{kPushOutputLimit};
    bool over = false;
    // Reads what there is now; false once the stream ended or went past the bound.
    bool take() {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) {
                if (!body.append(std::string_view(buf, static_cast<std::size_t>(n)))) return over = true, false;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && errno == EAGAIN;
        }
    }
    std::string text() { return common::is_valid_utf8(body.bytes()) ? body.take() : std::string(); }
    ~Stream() {
        if (fd >= 0) ::close(fd);
    }
};

void close_all(std::initializer_list<int> fds) {
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

Result<GitRun> run_git(const fs::path& git, int folder_fd, const std::vector<std::string>& args,
                       std::chrono::steady_clock::time_point end, const RunSetup& setup,
                       const fs_guard::Reach* confine) {
    std::vector<fs_guard::NamedFolder> names = names_of(setup.named);
    for (const auto& n : names)
        if (n.at.empty()) return std::unexpected(os_error(EBADF));
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        close_all({out_pipe[0], out_pipe[1]});
        return std::unexpected(os_error(err));
    }
    // Only this end waits without blocking; git's ends are as plain pipes are.
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0 || ::fcntl(out_pipe[0], F_SETFL, O_NONBLOCK) != 0 ||
        ::fcntl(err_pipe[0], F_SETFL, O_NONBLOCK) != 0) {
        const int err = errno;
        close_all({out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], null_in});
        return std::unexpected(os_error(err));
    }
    fs_guard::Program program;
    program.file = git;
    program.argv.push_back(git.string());
    program.argv.insert(program.argv.end(), args.begin(), args.end());
    program.envp = child_environment(setup.named, names, setup.given);
    program.cwd = folder_fd;
    program.fds = {{null_in, 0}, {out_pipe[1], 1}, {err_pipe[1], 2}};
    program.named = std::move(names);
    program.named.insert(program.named.end(), setup.checked.begin(), setup.checked.end());
    // A session of its own: no terminal to ask on, and the kill at the
    // deadline also takes git's helpers (remote-http, ssh), which hold the
    // pipes open.
    program.own_session = true;
    const auto spawned = fs_guard::spawn_confined(confine, program);
    close_all({null_in, out_pipe[1], err_pipe[1]});
    Stream out{out_pipe[0]}, err{err_pipe[0]};
    if (!spawned) {
        if (spawned.error().started) return std::unexpected(spawned.error().text);
        return std::unexpected("could not confine git push: " + spawned.error().text);
    }
    const pid_t pid = spawned->pid;
    // Ready to read the moment git ends; where the kernel has no process
    // descriptors, looked at every few milliseconds instead.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int wstatus = 0;
    bool ended = false, stopped = false;
    bool out_open = true, err_open = true;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            stopped = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open) fds[n++] = {out.fd, POLLIN, 0};
        if (err_open) fds[n++] = {err.fd, POLLIN, 0};
        if (pidfd >= 0) fds[n++] = {pidfd, POLLIN, 0};
        const int wait = pidfd >= 0 ? static_cast<int>(std::min<long>(left.count(), INT32_MAX))
                                    : static_cast<int>(std::min<long>(left.count(), 5));
        if (::poll(fds, n, wait) < 0 && errno != EINTR) {
            const int e = errno;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            if (pidfd >= 0) ::close(pidfd);
            return std::unexpected(os_error(e));
        }
        if (out_open) out_open = out.take();
        if (err_open) err_open = err.take();
        if (out.over || err.over) {
            stopped = true;
            break;
        }
        const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) ended = true;
        else if (done < 0 && errno != EINTR) {
            const int e = errno;
            if (pidfd >= 0) ::close(pidfd);
            return std::unexpected(os_error(e));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    if (stopped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        if (out.over || err.over)
            return std::unexpected(std::string(kPushFailed) +
                                   common::over_limit("the output of git push", kPushOutputLimit));
        return std::unexpected(std::string(kPushTimeout));
    }
    // git has ended: what it and its hooks wrote is in the pipes, whatever a
    // process they left behind still holds open.
    if (out_open) out.take();
    if (err_open) err.take();
    if (out.over || err.over)
        return std::unexpected(std::string(kPushFailed) + common::over_limit("the output of git push", kPushOutputLimit));
    GitRun ran;
    ran.out = out.text();
    ran.err = err.text();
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
    return outcome(run_git(git, folder_fd, args, std::chrono::steady_clock::now() + deadline, {named, {}, {}}, confine));
}

namespace {

// What the push reads of the worktree's configuration before git starts:
// origin's push address, and the ssh command and its variant as git would
// take them from its configuration (none where it sets none).
struct PushConfig {
    std::string origin;
    std::optional<std::string> ssh_command, ssh_variant;
};

// Whether a configuration entry's name (section.key, no subsection) is the one asked.
bool same_key(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// git's reading of a boolean's text, where true.
bool truthy(std::string_view v) {
    std::string t(v);
    std::ranges::transform(t, t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t == "true" || t == "yes" || t == "on" || (!t.empty() && std::ranges::all_of(t, ::isdigit) && std::stoll(t) != 0);
}

// The files git reads its configuration from, lowest first, as git finds
// them (GIT_CONFIG_NOSYSTEM, GIT_CONFIG_SYSTEM and GIT_CONFIG_GLOBAL, which
// libgit2 itself does not read), each with its includes.
Result<git_sync::Owned<git_config, git_config_free>> git_configuration(git_repository* repo) {
    git_config* raw = nullptr;
    if (int rc = git_config_new(&raw); rc < 0) return std::unexpected(worktree::git_text(rc));
    git_sync::Owned<git_config, git_config_free> config(raw);
    const auto add = [&](const std::string& file, git_config_level_t level) -> Result<void> {
        struct stat st {};
        if (file.empty() || ::stat(file.c_str(), &st) != 0) return {};
        if (int rc = git_config_add_file_ondisk(config.get(), file.c_str(), level, repo, 0); rc < 0)
            return std::unexpected(worktree::git_text(rc));
        return {};
    };
    const auto found = [](int (*find)(git_buf*)) {
        git_buf buf{};
        std::string at = find(&buf) == 0 && buf.ptr ? buf.ptr : "";
        git_buf_dispose(&buf);
        return at;
    };
    const auto nosystem = user_variable("GIT_CONFIG_NOSYSTEM");
    if (!nosystem || !truthy(*nosystem)) {
        const auto system = user_variable("GIT_CONFIG_SYSTEM");
        if (auto ok = add(system ? std::string(*system) : found(git_config_find_system), GIT_CONFIG_LEVEL_SYSTEM); !ok)
            return std::unexpected(ok.error());
    }
    if (const auto global = user_variable("GIT_CONFIG_GLOBAL")) {
        if (auto ok = add(std::string(*global), GIT_CONFIG_LEVEL_GLOBAL); !ok) return std::unexpected(ok.error());
    } else {
        if (auto ok = add(found(&git_config_find_xdg), GIT_CONFIG_LEVEL_XDG); !ok) return std::unexpected(ok.error());
        if (auto ok = add(found(&git_config_find_global), GIT_CONFIG_LEVEL_GLOBAL); !ok)
            return std::unexpected(ok.error());
    }
    const char* common = git_repository_commondir(repo);
    if (auto ok = add(std::string(common ? common : git_repository_path(repo)) + "config", GIT_CONFIG_LEVEL_LOCAL); !ok)
        return std::unexpected(ok.error());
    // A worktree's own file, above the repository's, where the repository says so.
    int per_worktree = 0;
    if (git_config_get_bool(&per_worktree, config.get(), "extensions.worktreeConfig") == 0 && per_worktree)
        if (auto ok = add(std::string(git_repository_path(repo)) + "config.worktree", GIT_CONFIG_LEVEL_APP); !ok)
            return std::unexpected(ok.error());
    return config;
}

// A key's value as git takes it: the last of GIT_CONFIG_COUNT's entries
// that sets it, else the configuration files'.
std::optional<std::string> config_value(git_config* config, const char* key) {
    std::optional<std::string> value;
    if (const auto count = user_variable("GIT_CONFIG_COUNT")) {
        const std::string n(*count);
        const bool number = !n.empty() && n.size() < 6 && std::ranges::all_of(n, ::isdigit);
        for (int i = 0, last = number ? std::stoi(n) : 0; i < last; ++i) {
            const auto name = user_variable("GIT_CONFIG_KEY_" + std::to_string(i));
            const auto text = user_variable("GIT_CONFIG_VALUE_" + std::to_string(i));
            if (name && text && same_key(*name, key)) value = std::string(*text);
        }
    }
    if (value) return value;
    git_buf buf{};
    if (git_config_get_string_buf(&buf, config, key) == 0 && buf.ptr) value = std::string(buf.ptr, buf.size);
    git_buf_dispose(&buf);
    return value;
}

// The push's configuration, read in the program on the repository's
// confined thread: no process of git's is started for it.
Result<PushConfig> push_config(const worktree::CodeRepo& found) {
    PushConfig out;
    auto ran = found.run([&](git_repository* repo) -> Result<void> {
        git_remote* raw = nullptr;
        if (git_remote_lookup(&raw, repo, "origin") == 0) {
            worktree::RemoteH remote(raw);
            const char* push_url = git_remote_pushurl(remote.get());
            const char* plain = git_remote_url(remote.get());
            out.origin = push_url ? push_url : plain ? plain : "";
        }
        auto config = git_configuration(repo);
        if (!config) return std::unexpected(config.error());
        out.ssh_command = config_value(config->get(), "core.sshCommand");
        out.ssh_variant = config_value(config->get(), "ssh.variant");
        return {};
    });
    if (!ran) return std::unexpected(std::string(kPushFailed) + ran.error());
    return out;
}

// origin's address when it is a local folder, without its file://.
std::string local_origin(const PushConfig& config) {
    std::string url = config.origin;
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

// The name git takes for a linked worktree's common folder: its git
// folder's commondir file as git reads it (the whole text but its trailing
// line ends), relative to the git folder's name unless absolute; "/." after
// it, so that a link there is followed as git follows it.
Result<fs::path> commondir_name(int git_fd) {
    std::error_code ec;
    const fs::path git_dir = fs::read_symlink("/proc/self/fd/" + std::to_string(git_fd), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    auto file = fs_guard::open_regular(git_fd, "commondir", O_RDONLY | O_CLOEXEC);
    if (!file) return std::unexpected(file.error().text);
    constexpr std::size_t kMax = 4 * 4096;
    std::string text(kMax + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(*file, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(*file);
    text.resize(std::min(got, kMax));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return std::unexpected(os_error(ENOTDIR));
    return (fs::path(text).is_absolute() ? fs::path(text) : git_dir / text) / ".";
}

// The ssh command git would take, the user's own in the order git looks for
// one: GIT_SSH_COMMAND, core.sshCommand, GIT_SSH, then ssh. None where the
// user set GIT_SSH_COMMAND or core.sshCommand empty, which stays as it is.
std::optional<SshCommand> users_ssh(const PushConfig& config) {
    if (const auto own = user_variable("GIT_SSH_COMMAND")) {
        if (own->empty()) return std::nullopt;
        return SshCommand{std::string(*own), true};
    }
    if (config.ssh_command) {
        if (config.ssh_command->empty()) return std::nullopt;
        return SshCommand{*config.ssh_command, true};
    }
    if (const auto program = user_variable("GIT_SSH"); program && !program->empty())
        return SshCommand{std::string(*program), false};
    return SshCommand{"ssh", false};
}

// git's probe of a command of a name it does not know: the command run with
// -G (OpenSSH's print of its configuration, which connects nowhere) and the
// options git gives OpenSSH; it takes OpenSSH's options where that ends
// well, else the host and command alone. Run confined as the push is.
Variant probed(const SshCommand& ssh, const SshAddress& address, int folder_fd,
               std::chrono::steady_clock::time_point end, const fs_guard::Reach& confine) {
    std::vector<std::string> args = {"-c", ssh.command_line ? ssh.text + " \"$@\"" : "exec \"$0\" \"$@\"", ssh.text,
                                     "-G"};
    if (!address.port.empty()) args.insert(args.end(), {"-p", address.port});
    args.push_back(address.host);
    const auto ran = run_git("/bin/sh", folder_fd, args, end, {}, &confine);
    return ran && ran->status == 0 ? Variant::Ssh : Variant::Simple;
}

// What git gets in place of the user's for its ssh command: the command
// with the option that keeps it from asking for anything in the form its
// variant takes (OpenSSH's BatchMode; plink's and PuTTY's -batch, which git
// gives TortoisePlink itself), and the variant git would find when it was
// found by probing, so that git does not probe again. Where no option goes
// (a simple command), ssh's own way of asking (SSH_ASKPASS) is turned off,
// beside the session without a terminal and GIT_TERMINAL_PROMPT.
std::vector<std::string> ssh_entries(const PushConfig& config, int folder_fd,
                                     std::chrono::steady_clock::time_point end, const fs_guard::Reach& confine) {
    const auto ssh = users_ssh(config);
    if (!ssh) return {};
    std::vector<std::string> out;
    Variant variant = variant_of(*ssh, user_variable("GIT_SSH_VARIANT"), config.ssh_variant);
    if (variant == Variant::Auto) {
        const auto address = ssh_address(config.origin);
        if (!address) return {"SSH_ASKPASS_REQUIRE=never"};
        variant = probed(*ssh, *address, folder_fd, end, confine);
        out.push_back(variant == Variant::Ssh ? "GIT_SSH_VARIANT=ssh" : "GIT_SSH_VARIANT=simple");
    }
    const std::string command = ssh->command_line ? ssh->text : shell_quoted(ssh->text);
    switch (variant) {
        case Variant::Ssh: out.push_back("GIT_SSH_COMMAND=" + command + " -o BatchMode=yes"); break;
        case Variant::Plink:
        case Variant::Putty: out.push_back("GIT_SSH_COMMAND=" + command + " -batch"); break;
        case Variant::TortoisePlink: break;
        case Variant::Simple:
        case Variant::Auto: out.push_back("SSH_ASKPASS_REQUIRE=never"); break;
    }
    return out;
}

}  // namespace

Result<std::string> push(const Worktree& wt, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    if (auto ok = check_branch(wt.branch); !ok) return std::unexpected(ok.error());
    auto git = find_git();
    if (!git) return std::unexpected(git.error());
    // The record's folders as checked for the confined commands: git starts
    // in the worktree's (its work tree, as git takes the folder it starts in
    // when told only its git folder) and is told that git folder by the name
    // its descriptor has, never the names the record or the worktree's .git
    // file hold; that name and the common folder its commondir names are
    // checked to lead to the opened folders where git runs. Its hooks get
    // plain git's GIT_DIR alone.
    auto found = worktree::chat_repo(wt, worktree::ChatSide::Worktree, worktree::CodeRepo::Access::Read);
    if (!found) return std::unexpected(found.error());
    auto config = push_config(*found);
    if (!config) return std::unexpected(config.error());
    if (auto origin = check_local_origin(*found, local_origin(*config)); !origin) return std::unexpected(origin.error());
    // The machine as plain git sees it but the application's folders, and
    // beneath the worktree's own, which lie there.
    fs_guard::Reach confine;
    confine.all_but = worktree::kept_out();
    confine.write = {found->folder(), found->git_folder(), found->common_folder()};
    // Where rules confine it, ssh could not make ~/.ssh to record a host
    // key, and would take a changed one later as new.
    if (const auto home = account_home()) confine.made_where_ruled.push_back(*home / ".ssh");
    RunSetup setup;
    setup.named = {{"GIT_DIR", found->git_folder()}};
    const auto common = commondir_name(found->git_folder());
    if (!common) return std::unexpected(common.error());
    setup.checked = {{*common, found->common_folder()}};
    setup.given = ssh_entries(*config, found->folder(), end, confine);
    return outcome(run_git(*git, found->folder(), {"push", "-u", "origin", "--", wt.branch}, end, setup, &confine));
}

}  // namespace quorvy::agent_code::worktree_git
