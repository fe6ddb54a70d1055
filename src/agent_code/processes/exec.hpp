#pragma once
// The process-wide registry of tracked agent processes: shell commands in a
// project folder and prepared agent command lines, each with two output pumps
// and a watcher; the waits that build an agent's run result.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_code/agent_code.hpp"
#include "agent_code/processes/exec_decode.hpp"
#include "common/guarded.hpp"
#include "common/local_path.hpp"
#include "common/root_id.hpp"

namespace quorvy::agent_code::exec {

using std::chrono::milliseconds;

// Every wait and poll of this file in one place, so tests can shorten them.
struct Timing {
    milliseconds watch_poll{150};          // the watcher's check of the child
    milliseconds wait_poll{100};           // the result waits' check of the record
    milliseconds output_grace{2000};       // how long an ended process's pumps may still deliver
    milliseconds foreground_idle{60000};   // agent_exec_run: quiet this long after output counts as idle
    milliseconds background_timeout{3000}; // the background start check
    milliseconds background_idle{1200};
    milliseconds lsof_limit{5000};         // then the port check gives no warning
};
Timing timing();
void set_timing(const Timing& t);

inline constexpr std::size_t kKeptBytes = 524'288;
inline constexpr std::size_t kReadBytes = 8192;
inline constexpr std::size_t kPruneTo = 50;
inline constexpr std::size_t kResultTailChars = 20'000;
inline constexpr std::uint64_t kDefaultTimeoutS = 120;
inline constexpr std::uint64_t kMaxTimeoutS = 600;

inline constexpr std::string_view kEmptyCommand = "empty_command";
inline constexpr std::string_view kUnknownProcess = "unknown_process";
inline constexpr std::string_view kSpawnFailed = "spawn_failed: ";
inline constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

enum class Status { Running, Exited, Stopped, Failed };
std::string_view to_string(Status s);

// Wakes the result waits when a process ends or a pump reaches end of file.
struct EndSignal {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
    void notify();
};

struct Proc {
    std::string id, command, cwd;
    Status status = Status::Running;
    std::optional<std::int32_t> exit_code;
    std::uint64_t started_ms = 0;
    std::optional<std::uint64_t> ended_ms;
    KeptText kept_output;
    std::uint64_t trimmed_bytes = 0;
    // The child's process id until it is reaped or taken by stop.
    std::optional<pid_t> child;
    // The child leads a process group of its own, so stop may kill the group.
    bool leads_group = false;
    // Output pumps not yet at end of file; a grandchild may hold a pipe open
    // after the child ended.
    int open_pumps = 0;
    // Where events go; cleared by stop_all so no thread emits after exit.
    App events = nullptr;
    std::shared_ptr<EndSignal> ended = std::make_shared<EndSignal>();

    Json summary() const;
    std::uint64_t output_bytes() const { return trimmed_bytes + kept_output.size(); }
};
using Handle = std::shared_ptr<common::Guarded<Proc>>;

// What spawn_with starts: the program (looked up on PATH when it has no "/"),
// its arguments, its environment (none: the application's own) and whether it
// leads a new process group.
struct CommandLine {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> env;
    bool new_group = true;
};

// "/bin/sh" "-c" command in a new process group.
CommandLine shell(std::string command);

// Where a child starts: the folder's path (its record and texts) and, for a
// folder opened beneath a checked code root, that descriptor (the caller's,
// open until the start returns), which the child enters with fchdir, so a
// name swapped for a link since cannot put it in another folder.
struct Cwd {
    Cwd(const std::filesystem::path& path) : path(path) {}
    Cwd(std::filesystem::path path, int fd) : path(std::move(path)), fd(fd) {}
    std::filesystem::path path;
    int fd = -1;  // none: entered by name
};

// The folder sub of a root opened for one use, opened beneath its descriptor
// without following a link; the confinement messages or "not_a_folder".
class WorkFolder {
public:
    static Result<WorkFolder> open(const fs_guard::ReadFile& root, std::string_view sub);
    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&&) = delete;
    WorkFolder(const WorkFolder&) = delete;
    ~WorkFolder();
    Cwd cwd() const { return Cwd(path_, fd_); }
    const std::filesystem::path& path() const { return path_; }

private:
    WorkFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    std::filesystem::path path_;
    int fd_;
};

// Runs a trimmed shell command in sub (confined to the root, entered through
// its descriptor); fails with "empty_command", the confinement messages,
// "not_a_folder" or "spawn_failed: ...". The path form opens the folder first.
Result<Handle> start(App app, const fs_guard::ReadFile& root, std::string_view sub, std::string_view command);
Result<Handle> start(App app, const std::filesystem::path& folder, std::string_view sub, std::string_view command);
// Starts and tracks a prepared command line; returns once the child runs.
// stdin_text goes to a writer thread, or with interactive to the chat input channel.
Result<Handle> spawn_with(App app, const Cwd& cwd, std::string display, const CommandLine& line,
                          std::optional<std::string> stdin_text, bool interactive);

Result<Handle> get(std::string_view id);
// Summaries, newest start first.
Json list();
// Kills the process group if it still runs; the summary.
Result<Json> stop(App app, std::string_view id);
// Every registered process, without events; no event is emitted afterwards.
void stop_all();
void clear_finished();
// A running process works in folder or below it (case-insensitive).
bool running_under(const std::filesystem::path& folder);
// The last n characters behind a line naming how many were left out.
std::string tail(std::string_view text, std::size_t n);

// Waits until the process ends, falls quiet for idle after printing, or the
// time-out passes; the summary with "output" and, where useful, "note".
Result<Json> wait_result_idle(const Handle& proc, milliseconds timeout, milliseconds idle);
// The short start check of a background command, with the port warning.
Result<Json> background_result(const Handle& proc);
// timeoutS as agent_exec_run reads it: absent 120, 0 is 1, at most 600.
std::uint64_t timeout_seconds(std::optional<std::uint64_t> timeout_s);
// The worker of agent_exec_run on the blocking pool.
Result<Json> run(App app, const fs_guard::ReadFile& root, std::string_view sub, std::string_view command,
                 bool background, std::optional<std::uint64_t> timeout_s);
Result<Json> run(App app, const std::filesystem::path& folder, std::string_view sub, std::string_view command,
                 bool background, std::optional<std::uint64_t> timeout_s);

// Commands.
Result<Json> agent_exec_run(App app, const common::RootId& root_id, const std::string& command,
                            const std::optional<common::LocalPath>& cwd, std::optional<bool> background,
                            std::optional<std::uint64_t> timeout_s);
Result<Json> agent_exec_output(App app, const std::string& id, std::optional<std::uint64_t> tail_chars);
Result<Json> agent_exec_stop(App app, const std::string& id);
Result<Json> agent_exec_list(App app);
Result<Json> agent_exec_clear_finished(App app);

}  // namespace quorvy::agent_code::exec
