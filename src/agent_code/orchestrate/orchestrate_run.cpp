/*
 * Publishes child events, supplies the clock and keeps the shared table of parents that may
 * delegate, keyed by session. A parent is remembered under its session key and later forgotten at
 * once or when its process ends; both ways also clear the key's turn in the screen gate.
 */
#include "agent_code/orchestrate/orchestrate_run.hpp"

#include <chrono>

#include "agent_code/cli/app_mcp.hpp"
#include "agent_code/orchestrate/screen_gate.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::agent_code::orchestrate_run {

void emit(framework::AppHandle& app, const orchestrate::Child& child, std::string_view phase) {
    // Building the summary sits inside the try as well, so a failed notification cannot break the
    // run that reports it.
    try {
        Json payload = child.summary();
        payload["event"] = std::string(phase);
        app.emit(std::string(kDelegationEvent), payload);
    } catch (const std::exception&) {
    }
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

void drop_parent(const std::string& session_key) {
    // The lock ends with this statement, so it is not held while the screen gate's callback runs.
    orchestrate::state::S().lock_ignoring_poison()->parents.erase(session_key);
}

}  // namespace

void remember_parent(const std::string& session_key, orchestrate::Parent parent) {
    orchestrate::state::S().lock_ignoring_poison()->parents.insert_or_assign(session_key, std::move(parent));
}

void forget_parent(const std::string& session_key) {
    orchestrate::screen_gate::forget_turn(session_key);
    drop_parent(session_key);
}

// The run-end watchers of the agent programs: looked at every 2 s, joined at exit.
void forget_parent_when_done(std::string session_key, exec::Handle proc) {
    // The closure owns its copy of the key, because it runs after this function has returned.
    app_mcp::when_done(std::move(proc), [key = std::move(session_key)] {
        drop_parent(key);
        orchestrate::screen_gate::forget_turn(key);
    });
}

}  // namespace quorvy::agent_code::orchestrate_run
