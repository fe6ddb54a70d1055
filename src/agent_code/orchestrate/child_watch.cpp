// The watcher of one delegated child: it follows the child's process until it
// ends, then records the outcome and usage, takes down an untouched worktree
// and announces the end.
#include <cstdio>
#include <mutex>

#include "agent_code/orchestrate/child_worktree.hpp"
#include "agent_code/orchestrate/orchestrate_run.hpp"
#include "ai_usage_history/ai_usage_history.hpp"
#include "common/thread_set.hpp"
#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"

namespace quorvy::agent_code::orchestrate_run {

namespace {

using chat_cli::ChatCli;
using namespace std::chrono_literals;

// Used in place of the normal poll once the process has ended, when just its output pumps are left
// to wait for.
constexpr auto kPumpPoll = 50ms;

struct Timing {
    std::mutex mutex;
    WatchTiming value;
};

Timing& timing_slot() {
    static Timing t;
    return t;
}

common::ThreadSet& watchers() {
    static common::ThreadSet w;
    return w;
}

// Sleeps for the period; false when the application is finishing.
bool pause(std::chrono::milliseconds period) { return watchers().pause(period); }

struct Ended {
    Json outcome;
    std::vector<ai_usage_history::child::ChildUse> usage;
    bool stopped = false;
};

// The outcome once the process has ended and both pumps reached end of file
// (or their grace ran out); none when the record's lock is poisoned or the
// application is finishing.
std::optional<Ended> wait_for_end(ChatCli kind, const exec::Handle& proc) {
    // Empty while the process runs. It is set once, on the first pass that finds the process
    // ended, so later passes do not push the deadline back.
    std::optional<std::chrono::steady_clock::time_point> pumps_until;
    for (;;) {
        const auto period = pumps_until ? std::chrono::milliseconds(kPumpPoll) : watch_timing().poll;
        // The sleep comes before the record is locked, so the lock is not held while waiting.
        if (!pause(period)) return std::nullopt;
        auto record = proc->lock("process record");
        if (!record) return std::nullopt;
        exec::Proc& p = **record;
        if (p.status == exec::Status::Running) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!pumps_until) pumps_until = now + exec::timing().output_grace;
        // An ended process may still have output on its way into kept_output, which both the
        // outcome and the usage are read from. With one pump open the loop looks again every 50 ms
        // until the count is 0 or the grace has run out.
        if (p.open_pumps > 0 && now < *pumps_until) continue;
        Ended e;
        e.outcome = outcome(kind, p.kept_output, p.exit_code, p.status);
        e.usage = ai_usage_history::child::child_usage(chat_cli::word(kind), p.kept_output);
        e.stopped = p.status == exec::Status::Stopped;
        return e;
    }
}

// The table is locked twice, with the worktree removal between the two, so that the git and file
// work does not hold up other users of the table. The child is therefore looked up again by id
// afterwards, as a pointer from the first lock could be stale.
void settle(framework::AppHandle& app, const std::string& task_id, ChatCli kind, const exec::Handle& proc) {
    auto ended = wait_for_end(kind, proc);
    if (!ended) return;
    bool in_worktree = false;
    {
        auto table = orchestrate::state::S().lock_ignoring_poison();
        for (const auto& c : table->children)
            if (c.task_id == task_id && c.branch) {
                in_worktree = true;
                break;
            }
    }
    const bool removed = in_worktree && drop_untouched_worktree(app, task_id);

    std::vector<Json> usage_lines;
    {
        auto table = orchestrate::state::S().lock_ignoring_poison();
        orchestrate::Child* c = table->get_mut(task_id);
        // A cancelled child counts as finished, so a later reserve may have pruned it while this
        // thread was waiting.
        if (!c) return;
        // A cancel may have set "stopped" and its own result first. That result is kept and
        // usage_lines stays empty, so the append below is skipped.
        if (c->status == "running") {
            const std::string agent(chat_cli::word(kind));
            usage_lines = ai_usage_history::child::lines(ended->usage, now_ms(), agent, c->model, c->parent.chat_id);
            // Usage and status are taken from the outcome before it is moved into the child; after
            // the move it can no longer be read.
            if (!usage_lines.empty()) ended->outcome["usage"] = Json(usage_lines);
            c->status = ended->stopped ? "stopped" : ended->outcome["status"].get<std::string>();
            c->result = std::move(ended->outcome);
        }
        // Clearing the branch makes the summary show null instead of a branch that was removed
        // with its worktree.
        if (removed) {
            c->branch.reset();
            if (c->result) (*c->result)["worktree"] = std::string(kRemovedNote);
        } else if (in_worktree && c->result) {
            (*c->result)["worktree"] = "kept: its changes are on branch " + c->branch.value_or("") + " in " + c->folder;
        }
        // Also sent for a child that cancel already announced as ended; this second event carries
        // the worktree note.
        emit(app, *c, "ended");
    }
    // The log is written after the table's lock is released, and a failed write leaves the
    // recorded outcome as it is.
    if (usage_lines.empty()) return;
    auto folder = sync::account_dir(app);
    auto written = folder ? ai_usage_history::child::append(*folder, usage_lines)
                          : Result<void>(std::unexpected(folder.error()));
    if (!written)
        std::fprintf(stderr, "[usage] could not log a delegated child's usage: %s\n", written.error().c_str());
}

}  // namespace

// Gives a copy made under the lock. wait_for_end asks again on each pass while the process runs,
// so a new poll period takes effect after the current sleep.
WatchTiming watch_timing() {
    Timing& t = timing_slot();
    std::lock_guard held(t.mutex);
    return t.value;
}

void set_watch_timing(const WatchTiming& timing) {
    Timing& t = timing_slot();
    std::lock_guard held(t.mutex);
    t.value = timing;
}

// The thread owns its copies of the task id and the process handle but holds the application by
// reference, so the application must outlive the watchers.
void watch(framework::AppHandle& app, std::string task_id, ChatCli kind, exec::Handle proc) {
    auto refused = watchers().start(
        [&app, task_id = std::move(task_id), kind, proc = std::move(proc)] { settle(app, task_id, kind, proc); });
    // The child stays "running" until it is cancelled.
    if (refused) std::fprintf(stderr, "delegated child watcher did not start: %s\n", refused->c_str());
}

// A watcher whose pause is cut short by this returns without recording an outcome or sending an
// event.
void finish_watchers() { watchers().finish(); }

}  // namespace quorvy::agent_code::orchestrate_run
