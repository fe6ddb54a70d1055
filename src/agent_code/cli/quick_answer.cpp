/*
 * Runs Claude Code once as a child process, feeds it a prompt through a pipe and turns its output
 * into an answer with the elapsed time. The command checks the prompt, model, program and time
 * limit first, then does the slow part as blocking work. One loop there both drains the output and
 * watches for the exit, so a full pipe cannot stall the child. Small owner types close the
 * descriptors and kill and reap the child on every early return.
 */
#include "agent_code/cli/quick_answer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "agent_code/cli/chat_cli.hpp"
#include "agent_code/cli/private_folder.hpp"
#include "agent_code/processes/cli_input.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/bounded_read.hpp"
#include "common/child_env.hpp"
#include "common/text.hpp"


namespace quorvy::agent_code::quick_answer {

namespace fs = std::filesystem;

namespace {

// Longest wait of one look, and so roughly how late an exit or the time-out may be noticed.
constexpr auto kPoll = std::chrono::milliseconds(50);

std::string os_error(int code) { return std::strerror(code); }

// The child and its process group, killed whole and reaped unless it was reaped already.
struct Child {
    // Also the id of the process group, because the child is started as the leader of its own
    // group.
    pid_t pid = -1;
    bool reaped = false;
    ~Child() {
        // The guard matters: after reaping, the pid may belong to another process.
        if (pid <= 0 || reaped) return;
        ::killpg(pid, SIGKILL);
        // A signal can interrupt the wait; without the retry the child would stay a zombie.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads what is there within wait; false at end of file, a read error or
// output past the bound.
bool read_some(int fd, common::BoundedBody& out, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    // Nothing ready, or a failed poll, still counts as open. The caller's own time limit ends the
    // waiting.
    if (ready <= 0) return true;
    char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    return out.append(std::string_view(buf, static_cast<std::size_t>(n))).has_value();
}

}  // namespace

// Zero becomes 5 and 600 becomes 120, so a caller can neither switch the limit off nor stretch it.
std::chrono::seconds timeout_of(std::optional<std::uint64_t> timeout_s) {
    if (!timeout_s) return std::chrono::seconds(30);
    return std::chrono::seconds(std::clamp<std::uint64_t>(*timeout_s, 5, 120));
}

// An unusable id falls back silently; the caller gets no error for it.
std::string model_of(const std::optional<std::string>& model) {
    if (model && chat_cli::valid_id(*model)) return *model;
    return std::string(kDefaultModel);
}

Result<fs::path> folder(const framework::AppHandle& app) { return private_folder(app, kFolder); }

Result<Json> answer(const fs::path& dir, const fs::path& program, std::string_view prompt, std::string_view model,
                    std::chrono::milliseconds timeout) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    int in[2], out[2];
    // Close-on-exec keeps these ends out of other programs started at the same time, which could
    // otherwise hold a pipe open. The copies made by dup2 for the child do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected("Claude Code could not start: " + os_error(errno));
    Fd in_read{in[0]}, in_write{in[1]};
    // The first pair already has its owners, so a failure here closes both ends.
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected("Claude Code could not start: " + os_error(errno));
    Fd out_read{out[0]}, out_write{out[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Changes the folder in the child only; the working folder of this process is shared by all
    // its threads.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the signal mask survive an exec. The child therefore starts with an
    // empty mask and default handling of the listed signals, and in a group of its own so that its
    // descendants can be killed with it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<std::string> words = {program.string(),   "-p",       "--model",   std::string(model),
                                      "--output-format",  "json",     "--strict-mcp-config",
                                      "--setting-sources", "local",   "--disable-slash-commands",
                                      "--no-session-persistence", "--tools", ""};
    // The pointers lead into the strings of words, so that vector must not change until the spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Child child;
    const int rc = ::posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), common::user_environ());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        // The pid is not dependable after a failed spawn; -1 keeps the destructor from signalling
        // or waiting for it.
        child.pid = -1;
        return std::unexpected("Claude Code could not start: " + os_error(rc));
    }
    ::close(std::exchange(in_read.fd, -1));
    ::close(std::exchange(out_write.fd, -1));

    // A program that does not read its input must not hold up the time-out.
    std::thread([fd = std::exchange(in_write.fd, -1), text = std::string(prompt)] {
        (void)cli_input::write_all(fd, text);
        ::close(fd);
    }).detach();

    common::BoundedBody output(common::kMessageLimit, common::over_limit("Claude Code's answer", common::kMessageLimit));
    bool open = true;
    for (;;) {
        // While the pipe is open this read is also the pause of the loop. After end of file the
        // sleep at the bottom takes over, which prevents a busy loop.
        if (open) open = read_some(out_read.fd, output, kPoll);
        if (output.over()) return std::unexpected(output.error());  // Child kills the group
        int status = 0;
        const pid_t r = ::waitpid(child.pid, &status, WNOHANG);
        // There is no child left to wait for, so it is marked as reaped and the destructor leaves
        // the pid alone. The error number is saved before other calls can change it.
        if (r < 0 && errno != EINTR) {
            const int error = errno;
            child.reaped = true;
            return std::unexpected(os_error(error));
        }
        if (r == child.pid) {
            child.reaped = true;
            break;
        }
        // Tested after the exit check, so a program that has just finished is still accepted.
        if (clock::now() - start > timeout) return std::unexpected(std::string("timeout"));  // Child kills the group
        if (!open) std::this_thread::sleep_for(kPoll);
    }
    // The rest of the output, for a bounded time: a grandchild may keep the pipe open.
    const auto read_until = clock::now() + kReadAfterExit;
    while (open && clock::now() < read_until) open = read_some(out_read.fd, output, kPoll);
    // The child is reaped by now and its destructor does nothing, so descendants that still hold
    // the pipe, or flooded it, are killed here.
    if (open || output.over()) ::killpg(child.pid, SIGKILL);
    if (output.over()) return std::unexpected(output.error());

    std::string text = output.take();
    // Output that is not valid UTF-8 is dropped whole and ends as "no answer".
    if (!common::is_valid_utf8(text)) text.clear();
    auto read = read_answer(text);
    if (!read) return std::unexpected(read.error());
    Json a = Json::object();
    a["text"] = std::move(*read);
    // Counted from before the pipes were made, so start-up and the reading after the exit are
    // included.
    a["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count();
    return a;
}

}  // namespace quorvy::agent_code::quick_answer

namespace quorvy::agent_code {

// Request errors and a missing program are answered before any work is queued. The trimmed prompt
// is both what is measured and what is sent.
Result<Json> claude_quick_answer(App app, const std::string& prompt, const std::optional<std::string>& model,
                                 std::optional<std::uint64_t> timeout_s) {
    namespace qa = quick_answer;
    const std::string trimmed(common::trim_unicode_space(prompt));
    if (trimmed.empty() || unicode::char_count(trimmed) > qa::kMaxPromptChars)
        return std::unexpected(std::string(qa::kBadPrompt));
    const std::string chosen = qa::model_of(model);
    auto program = chat_cli::find(chat_cli::ChatCli::ClaudeCode);
    if (!program) return std::unexpected(std::string(qa::kNotInstalled));
    const auto limit = qa::timeout_of(timeout_s);
    return blocking(app, [app, program = *program, trimmed, chosen, limit] -> Result<Json> {
        auto dir = qa::folder(*app);
        if (!dir) return std::unexpected(dir.error());
        return qa::answer(*dir, program, trimmed, chosen, limit);
    });
}

}  // namespace quorvy::agent_code
