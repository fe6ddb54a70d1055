/*
 * Holds one process-wide set of screenshot callbacks and forwards turn, forget and revoke notices
 * to it. Each notice takes a copy of the gate and skips a callback that is not set.
 */
#include "agent_code/orchestrate/screen_gate.hpp"

#include <mutex>

namespace quorvy::agent_code::orchestrate::screen_gate {

namespace {

std::mutex& gate_mutex() {
    static std::mutex m;
    return m;
}

// Call only with gate_mutex held; the reference gives no protection of its own.
Gate& installed() {
    static Gate g;
    return g;
}

// Copies under the lock so that callbacks run after it is released; one that calls install
// therefore does not deadlock.
Gate current() {
    std::lock_guard lock(gate_mutex());
    return installed();
}

}  // namespace

void install(Gate gate) {
    std::lock_guard lock(gate_mutex());
    installed() = std::move(gate);
}

void on_turn(framework::AppHandle& app, const std::string& run_key, const std::optional<std::string>& chat_id,
             const std::string& mode, bool attended) {
    if (auto g = current(); g.on_turn) g.on_turn(app, run_key, chat_id, mode, attended);
}

void forget_turn(const std::string& run_key) {
    if (auto g = current(); g.forget_turn) g.forget_turn(run_key);
}

void revoke_chat(framework::AppHandle& app, const std::string& chat_id) {
    if (auto g = current(); g.revoke_chat) g.revoke_chat(app, chat_id);
}

}  // namespace quorvy::agent_code::orchestrate::screen_gate
