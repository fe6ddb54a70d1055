// The launch of a one-shot delegated run and its three commands.
#include <thread>

#include "agent_code/cli/delegate.hpp"
#include "agent_code/cli/spawn.hpp"
#include "agent_code/files/confine.hpp"
#include "agent_code/files/errors.hpp"
#include "agent_code/files/unicode.hpp"
#include "common/local_path.hpp"
#include "common/text.hpp"

namespace quorvy::agent_code {

namespace fs = std::filesystem;
using delegate::Agent;

namespace {

// Pause between two looks at a run that is still going, so the deadline can be noticed up to about
// half a second late.
constexpr auto kWaitPoll = std::chrono::milliseconds(500);

// This is returned as a successful result, not as an error, so a caller has to look at "status" to
// learn that nothing was started.
Json not_installed_answer(Agent agent) {
    Json a = Json::object();
    a["agent"] = std::string(delegate::display_name(agent));
    a["status"] = "not_installed";
    a["error"] = std::string(delegate::not_installed(agent));
    return a;
}

// A missing value gives 20 minutes. Zero gives 60 seconds instead of no wait, and larger numbers
// are capped: 45 stays 45 minutes, 90 becomes 60.
std::chrono::steady_clock::duration wait_limit(std::optional<std::uint64_t> timeout_min) {
    if (!timeout_min) return std::chrono::minutes(20);
    if (*timeout_min == 0) return std::chrono::seconds(60);
    return std::chrono::minutes(std::min<std::uint64_t>(*timeout_min, 60));
}

// Waits for the end of the run (and for the pumps to deliver the rest of its
// output, within the registry's grace) or the deadline; then the summary.
Result<Json> wait_and_summarize(const exec::Handle& proc, Agent agent, std::chrono::steady_clock::time_point deadline) {
    using clock = std::chrono::steady_clock;
    // Set at the first look that finds the run ended. The grace period counts from that moment,
    // and from then on the deadline is no longer consulted.
    std::optional<clock::time_point> ended_at;
    const auto grace = exec::timing().output_grace;
    for (;;) {
        {
            // The lock lives only in this inner block, so it is released before the sleep below
            // and others can reach the process between two looks.
            auto locked = proc->lock();
            if (!locked) return std::unexpected(std::string(exec::kPoisoned));
            auto& p = *locked;
            const auto now = clock::now();
            const bool running = p->status == exec::Status::Running;
            bool stop = false;
            if (!running) {
                if (!ended_at) ended_at = now;
                // An ended program may still have output in its pipes. Stopping at once could lose
                // the final result line, so the loop waits until no pump is open or the grace is
                // used up.
                stop = p->open_pumps == 0 || now - *ended_at >= grace;
            } else {
                // Reaching the deadline does not stop the process. The summary then says
                // still_running, and its process_id lets the caller ask again later.
                stop = now >= deadline;
            }
            if (stop) {
                Json s = delegate::summarize(agent, p->kept_output, p->exit_code, running);
                s["process_id"] = p->id;
                return s;
            }
        }
        // Once the run has ended only the pumps are awaited, so the looks come every 50 ms instead
        // of every 500 ms.
        std::this_thread::sleep_for(ended_at ? std::chrono::milliseconds(50) : kWaitPoll);
    }
}

}  // namespace

// Checks run from the request to the machine: agent word, task, root, folder, then the program. A
// bad folder is therefore reported even when the agent is not installed, and nothing is launched
// until all of them pass.
Result<DelegateOutcome> delegate_spawn(App app, const std::string& root_id, const std::string& agent_word,
                                       const std::string& task, const std::optional<std::string>& cwd,
                                       bool allow_commands) {
    auto agent = delegate::parse(agent_word);
    if (!agent) return std::unexpected(agent.error());
    // The limit is counted in characters after trimming, and the trimmed text is also what the
    // agent receives. A task of spaces alone is refused as empty.
    const std::string trimmed(common::trim_unicode_space(task));
    if (trimmed.empty() || unicode::char_count(trimmed) > delegate::kMaxTaskChars)
        return std::unexpected(std::string(delegate::kBadTask));
    // The run starts in the folder opened beneath the checked root.
    auto checked = open_root(*app, root_id);
    if (!checked) return std::unexpected(checked.error());
    auto folder = exec::WorkFolder::open(*checked, cwd.value_or(""));
    if (!folder) return std::unexpected(folder.error());
    auto program = delegate::find(*agent);
    if (!program) return DelegateOutcome(not_installed_answer(*agent));

    // The task is cut to 70 characters first and its line feeds are replaced afterwards, which
    // keeps the label on one line without changing its length.
    std::string title(unicode::first_chars(trimmed, delegate::kLabelChars));
    std::replace(title.begin(), title.end(), '\n', ' ');
    std::string label = std::string(delegate::display_name(*agent)) + ": " + title;

    // Codex is launched directly with the task as its input, and allow_commands is not passed on
    // here. Claude Code takes the other path, which attaches the application's tools under a fresh
    // session key for this run.
    if (*agent == Agent::Codex) {
        auto proc = exec::spawn_with(app, folder->cwd(), std::move(label), delegate::command(*program, *agent, false),
                                     trimmed, false);
        if (!proc) return std::unexpected(proc.error());
        return DelegateOutcome(*proc);
    }
    auto started = spawn_claude_attached(*app, *program, delegate::args(*agent, allow_commands), folder->cwd(),
                                         std::move(label), trimmed, false, run_key("claude-run:"));
    if (!started) return std::unexpected(started.error());
    return DelegateOutcome(started->proc);
}

Result<Json> agent_delegate_run(App app, const common::RootId& root_id, const std::string& agent,
                                const std::string& task, const std::optional<common::LocalPath>& cwd,
                                std::optional<bool> allow_commands, std::optional<std::uint64_t> timeout_min) {
    // Parsed here as well as in delegate_spawn, because the summary needs to know the output
    // format, and a bad word is answered before any blocking work is queued.
    auto parsed = delegate::parse(agent);
    if (!parsed) return std::unexpected(parsed.error());
    // The captures are copies, so the work does not depend on the caller's references. The
    // deadline is taken after the launch, which leaves the time spent starting out of the limit.
    return blocking(app, [=, kind = *parsed] -> Result<Json> {
        auto outcome = delegate_spawn(app, root_id, agent, task, cwd, allow_commands.value_or(false));
        if (!outcome) return std::unexpected(outcome.error());
        if (auto* ready = std::get_if<Json>(&*outcome)) return *ready;
        const auto deadline = std::chrono::steady_clock::now() + wait_limit(timeout_min);
        return wait_and_summarize(std::get<exec::Handle>(*outcome), kind, deadline);
    });
}

Result<Json> agent_delegate_start(App app, const common::RootId& root_id, const std::string& agent,
                                  const std::string& task, const std::optional<common::LocalPath>& cwd,
                                  std::optional<bool> allow_commands) {
    // Returns as soon as the process exists. The lock is needed only to read its id, and "running"
    // is written without looking at the current state.
    return blocking(app, [=] -> Result<Json> {
        auto outcome = delegate_spawn(app, root_id, agent, task, cwd, allow_commands.value_or(false));
        if (!outcome) return std::unexpected(outcome.error());
        if (auto* ready = std::get_if<Json>(&*outcome)) return *ready;
        auto p = std::get<exec::Handle>(*outcome)->lock();
        if (!p) return std::unexpected(std::string(exec::kPoisoned));
        Json a = Json::object();
        a["process_id"] = (*p)->id;
        a["status"] = "running";
        return a;
    });
}

// The agent word comes from the caller and selects how the output is read; it has to be the agent
// the process was started with, as it is not compared with the process.
Result<Json> agent_delegate_result(App, const std::string& process_id, const std::string& agent) {
    auto parsed = delegate::parse(agent);
    if (!parsed) return std::unexpected(parsed.error());
    auto proc = exec::get(process_id);
    if (!proc) return std::unexpected(proc.error());
    // Held until the return, because summarize reads the kept output through a view instead of a
    // copy.
    auto locked = (*proc)->lock();
    if (!locked) return std::unexpected(std::string(exec::kPoisoned));
    auto& p = *locked;
    Json s = delegate::summarize(*parsed, p->kept_output, p->exit_code, p->status == exec::Status::Running);
    // A stopped run would otherwise be summed up as done or failed. Only status and error are
    // replaced, so a result that was already printed stays in the answer.
    if (p->status == exec::Status::Stopped) {
        s["status"] = "stopped";
        s["error"] = std::string(delegate::kStoppedByUser);
    }
    s["process_id"] = p->id;
    return s;
}

}  // namespace quorvy::agent_code
