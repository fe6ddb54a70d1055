// terminal_kill and stop_all_trees: taking sessions out and ending them.
#include <signal.h>

#include "common/log.hpp"
#include "framework/framework.hpp"
#include "terminal/mcp_endpoint.hpp"
#include "terminal/terminal.hpp"

namespace quorvy::terminal {

namespace {
auto log() { return common::logger("quorvy::terminal::stopping"); }
}  // namespace

// Moves the session out of the map under the lock and ends it after the lock is released. A
// missing state or an unknown id counts as success, so killing the same id twice gives no error; a
// poisoned lock does.
Result<void> terminal_kill(App app, const std::string& id) {
    const auto* state = app->try_state<SharedTerminalState>();
    if (!state) return {};
    std::optional<TerminalSession> session;
    {
        auto lock = (*state)->lock();
        if (!lock) return std::unexpected(std::string(kPoisonedLock));
        auto& sessions = (*lock)->sessions;
        auto it = sessions.find(id);
        if (it == sessions.end()) return {};
        session.emplace(std::move(it->second));
        sessions.erase(it);
    }
    session->killed = true;
    if (session->tree) session->tree->stop();
    session->killer.kill();
    if (session->mcp_attached) mcp_endpoint::revoke_for_session(*app, id);
    session.reset();
    return {};
}

// Empties the map in one locked step and does the waiting outside it, so other users of the state
// are not held up for the grace period. A poisoned lock answers 0 and stops nothing.
std::size_t stop_all_trees(const SharedTerminalState& state) {
    std::vector<TerminalSession> sessions;
    std::shared_ptr<Workers> workers;
    {
        auto lock = state->lock();
        if (!lock) return 0;
        for (auto& [id, session] : (*lock)->sessions) sessions.push_back(std::move(session));
        (*lock)->sessions.clear();
        workers = (*lock)->workers;
    }
    std::vector<std::int32_t> groups;
    for (auto& session : sessions) {
        session.killed = true;
        if (!session.tree) continue;
        // The group id has to be read before the reset below lets go of the tree.
        if (session.tree->take_for_escalation()) groups.push_back(session.tree->pgid());
        session.tree.reset();
    }
    // One call covers all groups, so ten sessions share one grace period instead of waiting for
    // ten.
    escalate(groups, kGracePeriod, workers.get());
    for (auto& session : sessions) session.killer.kill();
    // Counts sessions, including those without a tree, and must be read before the clear.
    const std::size_t n = sessions.size();
    sessions.clear();
    if (n > 0) log()->info("[terminal] stopped {} run process tree(s)", n);
    return n;
}

std::size_t stop_all_trees(framework::AppHandle& app) {
    const auto* state = app.try_state<SharedTerminalState>();
    return state ? stop_all_trees(*state) : 0;
}

void stop_all_trees_in_background(framework::AppHandle& app) {
    const auto* state = app.try_state<SharedTerminalState>();
    if (!state) return;
    std::shared_ptr<Workers> workers;
    {
        auto lock = (*state)->lock();
        if (!lock) return;
        workers = (*lock)->workers;
    }
    auto started = workers->start("term-stop-all", [state = *state] { stop_all_trees(state); });
    if (!started) log()->warn("[terminal] could not stop the terminals in the background: {}", started.error());
}

void join_threads(framework::AppHandle& app) {
    const auto* state = app.try_state<SharedTerminalState>();
    if (!state) return;
    std::shared_ptr<Workers> workers;
    {
        // Exit has to join the threads even when the lock is poisoned, where the functions above
        // give up.
        auto lock = (*state)->lock_ignoring_poison();
        workers = (*lock).workers;
    }
    // Joined after the lock is released: a worker still inside stop_all_trees needs that lock, and
    // joining while holding it would never end.
    workers->stop_and_join();
}

}  // namespace quorvy::terminal
