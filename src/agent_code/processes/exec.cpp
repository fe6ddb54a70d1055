#include "agent_code/processes/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "agent_code/processes/cli_input.hpp"
#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/processes/exec_decode.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/child_env.hpp"
#include "common/secret.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "framework/app_handle.hpp"


namespace quorvy::agent_code::exec {

namespace fs = std::filesystem;

namespace {

std::mutex g_timing_mutex;
Timing g_timing;

using Registry = std::map<std::string, Handle, std::less<>>;

common::Guarded<Registry>& R() {
    static common::Guarded<Registry> r;
    return r;
}

// Threads emit under a shared hold; stop_all takes it whole to detach every
// record from the application, so no event is emitted once it returns.
std::shared_mutex& emit_gate() {
    static std::shared_mutex m;
    return m;
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emit_from(const Handle& h, const std::string& event, const Json& payload,
               framework::EventKind kind = framework::EventKind::kept) {
    std::shared_lock gate(emit_gate());
    App app = h->lock_ignoring_poison()->events;
    if (app) app->emit(event, payload, kind);
}

void deliver(const Handle& h, const std::string& id, std::string_view text, bool is_stdout) {
    bool has_events = false;
    {
        auto p = h->lock_ignoring_poison();
        p->trimmed_bytes += p->kept_output.append(text, kKeptBytes);
        has_events = p->events != nullptr;
    }
    if (is_stdout) cli_input::observe(id, text);
    if (!has_events) return;
    Json chunk = Json::object();
    chunk["id"] = id;
    chunk["chunk"] = std::string(text);
    emit_from(h, "agent-process-output", chunk, framework::EventKind::stream);
}

void pump(Handle h, int fd, bool is_stdout) {
    const std::string id = h->lock_ignoring_poison()->id;
    Utf8Carry carry;
    char buf[kReadBytes];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        const std::string_view text =
            n > 0 ? carry.feed(std::string_view(buf, static_cast<std::size_t>(n))) : carry.finish();
        if (!text.empty()) deliver(h, id, text, is_stdout);
        if (n <= 0) break;
    }
    ::close(fd);
    std::shared_ptr<EndSignal> ended;
    {
        auto p = h->lock_ignoring_poison();
        --p->open_pumps;
        ended = p->ended;
    }
    ended->notify();
}

// A descriptor that becomes readable when the child ends; -1 where the kernel
// has none, and the watcher then only polls.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Checks the child at least every watch_poll, and at once when its pidfd says
// it ended.
void watch(Handle h, int pidfd) {
    for (;;) {
        pollfd ready{pidfd, POLLIN, 0};
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timing().watch_poll).count();
        (void)::poll(&ready, 1, static_cast<int>(std::clamp<long long>(wait, 0, INT_MAX)));
        Json summary;
        std::shared_ptr<EndSignal> ended;
        {
            auto p = h->lock_ignoring_poison();
            if (p->status != Status::Running) break;
            Status outcome = Status::Failed;
            std::optional<std::int32_t> code;
            if (p->child) {
                int wstatus = 0;
                const pid_t r = ::waitpid(*p->child, &wstatus, WNOHANG);
                if (r == 0 || (r < 0 && errno == EINTR)) continue;
                if (r > 0) {
                    outcome = Status::Exited;
                    if (WIFEXITED(wstatus)) code = WEXITSTATUS(wstatus);
                }
            }
            p->status = outcome;
            p->exit_code = code;
            p->ended_ms = now_ms();
            p->child.reset();
            cli_input::close(p->id);
            summary = p->summary();
            ended = p->ended;
        }
        ended->notify();
        emit_from(h, "agent-process-state", summary);
        break;
    }
    if (pidfd >= 0) ::close(pidfd);
}

// Forgets the oldest finished entries beyond kPruneTo; running ones stay.
void prune(Registry& r) {
    if (r.size() <= kPruneTo) return;
    std::vector<std::pair<std::uint64_t, std::string>> finished;
    for (const auto& [id, h] : r) {
        auto p = h->lock();
        if (p && (*p)->status != Status::Running) finished.emplace_back((*p)->started_ms, id);
    }
    std::sort(finished.begin(), finished.end());
    for (const auto& f : finished) {
        if (r.size() <= kPruneTo) break;
        r.erase(f.second);
    }
}

std::string normalised(const fs::path& folder) {
    std::string text = agent_code::display_path(folder);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') text.pop_back();
    return unicode::lower(text);
}

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    int take(int end) { return std::exchange(fd[end], -1); }
};

std::string os_error(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace

void EndSignal::notify() {
    {
        std::lock_guard lock(mutex);
        ++generation;
    }
    changed.notify_all();
}

Timing timing() {
    std::lock_guard lock(g_timing_mutex);
    return g_timing;
}

void set_timing(const Timing& t) {
    std::lock_guard lock(g_timing_mutex);
    g_timing = t;
}

std::string_view to_string(Status s) {
    switch (s) {
        case Status::Running: return "running";
        case Status::Exited: return "exited";
        case Status::Stopped: return "stopped";
        case Status::Failed: return "failed";
    }
    return "failed";
}

Json Proc::summary() const {
    Json s = Json::object();
    s["id"] = id;
    s["command"] = command;
    s["cwd"] = cwd;
    s["status"] = to_string(status);
    s["exit_code"] = exit_code ? Json(*exit_code) : Json(nullptr);
    s["started_ms"] = started_ms;
    s["ended_ms"] = ended_ms ? Json(*ended_ms) : Json(nullptr);
    s["output_bytes"] = output_bytes();
    return s;
}

CommandLine shell(std::string command) { return CommandLine{"/bin/sh", {"-c", std::move(command)}, std::nullopt, true}; }

Result<WorkFolder> WorkFolder::open(const fs_guard::ReadFile& root, std::string_view sub) {
    auto resolved = confine::resolve(root, sub);
    if (!resolved) return std::unexpected(resolved.error());
    fs::path rel = resolved->lexically_relative(root.path());
    if (rel == ".") rel.clear();
    const int fd = confine::openat_beneath(root.fd(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP || errno == EXDEV) return std::unexpected(std::string(kPathOutsideProject));
        return std::unexpected(std::string(kNotAFolder));
    }
    return WorkFolder(*resolved, fd);
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

WorkFolder::~WorkFolder() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Handle> start(App app, const fs_guard::ReadFile& root, std::string_view sub, std::string_view command) {
    const std::string trimmed(common::trim_unicode_space(command));
    if (trimmed.empty()) return std::unexpected(std::string(kEmptyCommand));
    auto folder = WorkFolder::open(root, sub);
    if (!folder) return std::unexpected(folder.error());
    return spawn_with(app, folder->cwd(), trimmed, shell(trimmed), std::nullopt, false);
}

Result<Handle> start(App app, const fs::path& folder, std::string_view sub, std::string_view command) {
    const std::string trimmed(common::trim_unicode_space(command));
    if (trimmed.empty()) return std::unexpected(std::string(kEmptyCommand));
    auto root = open_folder(folder);
    if (!root) return std::unexpected(root.error());
    return start(app, *root, sub, trimmed);
}

Result<Handle> spawn_with(App app, const Cwd& cwd, std::string display, const CommandLine& line,
                          std::optional<std::string> stdin_text, bool interactive) {
    auto id = common::uuid_v4();
    if (!id) return std::unexpected(std::string(kSpawnFailed) + id.error());
    const std::string folder = agent_code::display_path(cwd.path);

    Pipe in, out, err;
    if ((stdin_text && !in.open()) || !out.open() || !err.open())
        return std::unexpected(std::string(kSpawnFailed) + os_error(errno));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_text)
        posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    if (cwd.fd >= 0)
        posix_spawn_file_actions_addfchdir_np(&actions, cwd.fd);
    else
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (line.new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<std::string> words;
    words.push_back(line.program);
    words.insert(words.end(), line.args.begin(), line.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy;
    std::vector<char*> envp;
    if (line.env) {
        env_copy = *line.env;
        for (auto& e : env_copy) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    char** env = line.env ? envp.data() : common::user_environ();

    pid_t pid = 0;
    const int rc = line.program.find('/') != std::string::npos
                       ? ::posix_spawn(&pid, line.program.c_str(), &actions, &attr, argv.data(), env)
                       : ::posix_spawnp(&pid, line.program.c_str(), &actions, &attr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The environment may carry access tokens.
    for (auto& e : env_copy) common::wipe(e.data(), e.size());
    if (rc != 0) return std::unexpected(std::string(kSpawnFailed) + os_error(rc));
    // Opened before anyone may reap the child, so the number cannot name another process.
    const int pidfd = open_pidfd(pid);
    if (stdin_text) ::close(in.take(0));
    ::close(out.take(1));
    ::close(err.take(1));

    if (stdin_text && !interactive) {
        std::thread([fd = in.take(1), text = std::move(*stdin_text)] {
            (void)cli_input::write_all(fd, text);
            ::close(fd);
        }).detach();
    } else if (stdin_text) {
        cli_input::register_input(*id, in.take(1), std::move(*stdin_text));
    }

    auto h = std::make_shared<common::Guarded<Proc>>();
    {
        auto p = h->lock_ignoring_poison();
        p->id = *id;
        p->command = std::move(display);
        p->cwd = folder;
        p->started_ms = now_ms();
        p->child = pid;
        p->leads_group = line.new_group;
        p->open_pumps = 2;
        p->events = app;
    }
    std::thread(pump, h, out.take(0), true).detach();
    std::thread(pump, h, err.take(0), false).detach();

    Handle replaced;
    {
        auto r = R().lock_ignoring_poison();
        auto& slot = (*r)[*id];
        replaced = std::exchange(slot, h);
        prune(*r);
    }
    const Json summary = h->lock_ignoring_poison()->summary();
    if (app) app->emit("agent-process-state", summary);
    std::thread(watch, h, pidfd).detach();
    return h;
}

Result<Handle> get(std::string_view id) {
    auto r = R().lock_ignoring_poison();
    auto it = r->find(id);
    if (it == r->end()) return std::unexpected(std::string(kUnknownProcess));
    return it->second;
}

Json list() {
    std::vector<std::pair<std::uint64_t, Json>> rows;
    {
        auto r = R().lock_ignoring_poison();
        for (const auto& [id, h] : *r) {
            auto p = h->lock();
            if (p) rows.emplace_back((*p)->started_ms, (*p)->summary());
        }
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    Json out = Json::array();
    for (auto& row : rows) out.push_back(std::move(row.second));
    return out;
}

Result<Json> stop(App app, std::string_view id) {
    auto h = get(id);
    if (!h) return std::unexpected(h.error());
    Json summary;
    std::shared_ptr<EndSignal> ended;
    {
        auto locked = (*h)->lock();
        if (!locked) return std::unexpected(std::string(kPoisoned));
        auto& p = *locked;
        if (p->status == Status::Running) {
            if (auto pid = std::exchange(p->child, std::nullopt)) {
                if (p->leads_group) ::killpg(*pid, SIGKILL);
                ::kill(*pid, SIGKILL);
                while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }
            p->status = Status::Stopped;
            p->ended_ms = now_ms();
        }
        cli_input::close(p->id);
        summary = p->summary();
        ended = p->ended;
    }
    ended->notify();
    if (app) app->emit("agent-process-state", summary);
    return summary;
}

void stop_all() {
    std::vector<std::string> ids;
    {
        std::unique_lock gate(emit_gate());
        auto r = R().lock_ignoring_poison();
        for (const auto& [id, h] : *r) {
            ids.push_back(id);
            h->lock_ignoring_poison()->events = nullptr;
        }
    }
    for (const auto& id : ids) (void)stop(nullptr, id);
}

void clear_finished() {
    auto r = R().lock_ignoring_poison();
    std::erase_if(*r, [](const auto& entry) {
        auto p = entry.second->lock();
        return !p || (*p)->status != Status::Running;
    });
}

bool running_under(const fs::path& folder) {
    const std::string want = normalised(folder);
    auto r = R().lock();
    if (!r) return false;
    for (const auto& [id, h] : **r) {
        auto p = h->lock();
        if (!p || (*p)->status != Status::Running) continue;
        const std::string cwd = normalised((*p)->cwd);
        if (cwd == want || (cwd.size() > want.size() && cwd.starts_with(want) && cwd[want.size()] == '/'))
            return true;
    }
    return false;
}

std::string tail(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    if (chars <= n) return std::string(text);
    // The byte where the last n characters begin.
    std::size_t skip = chars - n, at = 0;
    for (std::size_t seen = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
            if (seen == skip) break;
            ++seen;
        }
    }
    return "[… " + std::to_string(skip) + " earlier characters not shown]\n" + std::string(text.substr(at));
}

}  // namespace quorvy::agent_code::exec
