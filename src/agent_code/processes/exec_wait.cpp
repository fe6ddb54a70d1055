// The two waits behind agent_exec_run and the notes they leave for the agent.
#include <thread>

#include "agent_code/processes/exec.hpp"
#include "agent_code/processes/port_clash.hpp"

namespace quorvy::agent_code::exec {

namespace {

constexpr std::string_view kTimeoutNote =
    "still running in the background; read it with process_output, stop it with process_stop";
constexpr std::string_view kBackgroundNote =
    "running in the background; read it with process_output, stop it with process_stop";
// Used when a background command is no longer running once its start-up wait returns, whatever the
// reason it ended.
constexpr std::string_view kEndedNote =
    "it already ended, so it is NOT running in the background: read the output above (a port already in use, a "
    "missing module…), fix it and start it again";

// The time is cut to whole seconds, so 2500 ms reads as "2 s".
std::string idle_note(milliseconds idle) {
    return "no new output for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
           " s and it has not exited; it is still running in the background. If it should have finished, something "
           "keeps it alive: a test runner stays open when a required module starts a server or timer (export the app "
           "and call listen() only when the file is run directly, or close the server after the tests), or it waits "
           "for input. Read it with process_output, stop it with process_stop.";
}

}  // namespace

// Returns a snapshot at the first of three events: the process ended and its output is in, it
// printed something and then fell silent for idle, or timeout passed. The process is not stopped
// in any of these cases; a note tells the agent when it is still running.
Result<Json> wait_result_idle(const Handle& proc, milliseconds timeout, milliseconds idle) {
    using clock = std::chrono::steady_clock;
    const Timing t = timing();
    const auto begin = clock::now();
    const auto deadline = begin + timeout;
    auto last_growth = begin;
    // Zero also means that nothing was printed yet: a silent process is not treated as idle and is
    // waited for until the deadline.
    std::uint64_t seen = 0;
    std::optional<clock::time_point> ended_at;
    // The shared pointer lets the loop sleep on the signal without holding the process lock.
    std::shared_ptr<EndSignal> signal = proc->lock_ignoring_poison()->ended;
    for (;;) {
        // Taken before the check, so an end that comes after it cuts the sleep short.
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(signal->mutex);
            generation = signal->generation;
        }
        {
            auto locked = proc->lock();
            if (!locked) return std::unexpected(std::string(kPoisoned));
            auto& p = *locked;
            const auto now = clock::now();
            if (p->output_bytes() != seen) {
                seen = p->output_bytes();
                last_growth = now;
            }
            const bool running = p->status == Status::Running;
            const bool idle_now = running && seen != 0 && now - last_growth >= idle;
            // An ended process's pumps get a short grace to deliver the rest.
            bool ended = false;
            if (!running) {
                if (!ended_at) ended_at = now;
                // The grace counts from the first look that found the process ended, so a pump
                // that stays open delays the result by a bounded time only.
                ended = p->open_pumps == 0 || now - *ended_at >= t.output_grace;
            }
            if (ended || idle_now || now >= deadline) {
                Json result = p->summary();
                result["output"] = tail(p->kept_output.view(), kResultTailChars);
                // Idle wins when the deadline passes in the same round. A process that has ended
                // gets no note here, even at the deadline.
                if (idle_now)
                    result["note"] = idle_note(idle);
                else if (running)
                    result["note"] = kTimeoutNote;
                return result;
            }
        }
        std::unique_lock lock(signal->mutex);
        // A new generation ends the sleep at once. Otherwise it lasts at most wait_poll, because
        // fresh output, idleness and the deadline are only noticed by looking again.
        signal->changed.wait_for(lock, t.wait_poll, [&] { return signal->generation != generation; });
    }
}

// Watches the start of a background command with its own timeout and idle limits, then replaces
// the note: ended, port clash or plainly running.
Result<Json> background_result(const Handle& proc) {
    const Timing t = timing();
    auto result = wait_result_idle(proc, t.background_timeout, t.background_idle);
    if (!result) return result;
    if ((*result)["status"] != "running") {
        (*result)["note"] = kEndedNote;
        return result;
    }
    std::string output;
    std::optional<pid_t> child;
    {
        // Output and child are copied out so that the port lookup, which may take up to
        // lsof_limit, runs without the process lock. It searches all the kept output, not just the
        // tail in the result.
        auto p = proc->lock();
        if (!p) return std::unexpected(std::string(kPoisoned));
        output = (*p)->kept_output.view();
        child = (*p)->child;
    }
    std::optional<std::string> warning;
    if (child) warning = port_clash::clash_note(output, *child, t.lsof_limit);
    (*result)["note"] = warning ? *warning : std::string(kBackgroundNote);
    return result;
}

// Absent means kDefaultTimeoutS, 0 becomes 1 and larger values stop at kMaxTimeoutS.
std::uint64_t timeout_seconds(std::optional<std::uint64_t> timeout_s) {
    const std::uint64_t s = timeout_s.value_or(kDefaultTimeoutS);
    return s == 0 ? 1 : std::min(s, kMaxTimeoutS);
}

namespace {
// One body for both overloads of run, which differ only in how the folder is given to start. In
// the background case timeout_s has no effect.
template <class Folder>
Result<Json> run_in(App app, const Folder& folder, std::string_view sub, std::string_view command, bool background,
                    std::optional<std::uint64_t> timeout_s) {
    auto proc = start(app, folder, sub, command);
    if (!proc) return std::unexpected(proc.error());
    if (background) return background_result(*proc);
    return wait_result_idle(*proc, std::chrono::seconds(timeout_seconds(timeout_s)), timing().foreground_idle);
}
}  // namespace

Result<Json> run(App app, const fs_guard::ReadFile& root, std::string_view sub, std::string_view command,
                 bool background, std::optional<std::uint64_t> timeout_s) {
    return run_in(app, root, sub, command, background, timeout_s);
}

Result<Json> run(App app, const std::filesystem::path& folder, std::string_view sub, std::string_view command,
                 bool background, std::optional<std::uint64_t> timeout_s) {
    return run_in(app, folder, sub, command, background, timeout_s);
}

}  // namespace quorvy::agent_code::exec
