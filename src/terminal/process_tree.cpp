/*
 * Ties one process group to an object whose release ends the group. attach vets the id before an
 * object exists, take_for_escalation makes the stopped flag and SIGTERM a one-time step, and stop
 * passes the group id to escalate on a worker thread, which probes with group_alive until nothing
 * answers or SIGKILL is due. The flag is a plain bool with no lock, so calls on one object must
 * not overlap.
 */
#include "terminal/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "terminal/workers.hpp"

namespace quorvy::terminal {

namespace {
auto log() { return common::logger("quorvy::terminal::process_tree"); }
}  // namespace

std::expected<ProcessTree, std::string> ProcessTree::attach(std::int64_t pid, std::shared_ptr<Workers> workers) {
    if (pid < 0) return std::unexpected(std::string("no_process_id"));
    // Checked before the cast: a wider value would be narrowed to some other process's id.
    if (pid > std::numeric_limits<std::int32_t>::max()) return std::unexpected(std::string("bad_pid"));
    const auto id = static_cast<pid_t>(pid);
    const pid_t group = ::getpgid(id);
    const pid_t own = ::getpgrp();
    // A failed getpgid returns -1, which differs from id, so a process that is already gone is
    // refused here too.
    if (id < 2 || group != id || id == own) return std::unexpected("not_a_group_leader:" + std::to_string(pid));
    return ProcessTree(id, std::move(workers));
}

// The source is left marked stopped, so its destructor sends nothing to the group that now belongs
// to the new object.
ProcessTree::ProcessTree(ProcessTree&& other) noexcept
    : pgid_(other.pgid_), stopped_(std::exchange(other.stopped_, true)), workers_(std::move(other.workers_)) {}

ProcessTree& ProcessTree::operator=(ProcessTree&& other) noexcept {
    if (this != &other) {
        stop();
        pgid_ = other.pgid_;
        stopped_ = std::exchange(other.stopped_, true);
        workers_ = std::move(other.workers_);
    }
    return *this;
}

ProcessTree::~ProcessTree() { stop(); }

bool ProcessTree::take_for_escalation() {
    if (stopped_) return false;
    // Set before the signal is sent, so a failed killpg also uses up the one attempt and stop then
    // starts no escalation.
    stopped_ = true;
    if (pgid_ < 2) return false;
    return ::killpg(pgid_, SIGTERM) == 0;
}

void ProcessTree::stop() {
    if (!take_for_escalation()) return;
    const std::int32_t group = pgid_;
    std::shared_ptr<Workers> workers = workers_;
    if (workers) {
        auto started = workers->start("term-escalate", [group, workers = workers.get()] {
            escalate({group}, kGracePeriod, workers);
        });
        if (started) return;
        log()->warn("[terminal] no escalation thread for group {}: {}; killing it now", group, started.error());
    }
    // Without a thread to wait on the grace period, the group is not left running.
    ::killpg(group, SIGKILL);
}

bool group_alive(std::int32_t pgid) {
    // killpg with 0 would address the caller's own group, so low ids count as dead.
    if (pgid < 2) return false;
    if (::killpg(pgid, 0) == 0) return true;
    return errno == EPERM;
}

void escalate(const std::vector<std::int32_t>& groups, std::chrono::milliseconds grace, const Workers* workers) {
    if (groups.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        bool any = false;
        for (auto g : groups) any = any || group_alive(g);
        if (!any) return;
        const bool stop_asked = workers && workers->stopping();
        // Survivors are probed first, so a grace of 0 still spares groups already gone; at 5000 ms
        // with 100 ms polls, about 50 rounds pass before SIGKILL.
        if (stop_asked || std::chrono::steady_clock::now() >= deadline) {
            for (auto g : groups)
                if (group_alive(g)) ::killpg(g, SIGKILL);
            return;
        }
        if (workers)
            workers->wait_stop(kPollInterval);
        else
            std::this_thread::sleep_for(kPollInterval);
    }
}

}  // namespace quorvy::terminal
