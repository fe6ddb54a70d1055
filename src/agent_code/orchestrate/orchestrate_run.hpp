#pragma once
// The orchestrator's run-side helpers: the delegation event, the clock, and the
// registration of running agent chats as delegating parents.
#include <cstdint>
#include <string>
#include <string_view>

#include "agent_code/exec.hpp"
#include "agent_code/orchestrate/orchestrate.hpp"

namespace quorvy::agent_code::orchestrate_run {

inline constexpr std::string_view kDelegationEvent = "agent-delegation";

// The child's summary with "event": phase; a failed emission is ignored.
void emit(framework::AppHandle& app, const orchestrate::Child& child, std::string_view phase);
// Milliseconds since 1970 on the system clock; 0 before it.
std::uint64_t now_ms();

// Records the parent under the MCP session key, replacing an earlier one.
void remember_parent(const std::string& session_key, orchestrate::Parent parent);
// Forgets the key's attended screenshot turn, then its parent.
void forget_parent(const std::string& session_key);
// Does what forget_parent does once the chat's process has ended; returns at once.
void forget_parent_when_done(std::string session_key, exec::Handle proc);

}  // namespace quorvy::agent_code::orchestrate_run
