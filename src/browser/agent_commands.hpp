#pragma once
// The agent browser commands of the front end.
#include <expected>
#include <functional>
#include <string>

#include "browser/owner.hpp"
#include "common/json.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::browser::agent {

// The agent browser commands, and the gate's links into the tabs' hooks.
void register_commands(command::CommandTable& table);
// Cancels every running delegated task after the agent browsers close at
// sign-out; until the orchestrator installs it, nothing is cancelled.
using CancelAll = std::function<void(framework::AppHandle& app)>;
void set_cancel_all(CancelAll cancel);

// browser_agent_respond, _stop, _take_over and _auto_allow.
void register_approval_commands(command::CommandTable& table);

// The in-app agent's browser call, run on a blocking thread: agent_browser_call
// hands its tool, arguments and owner here and answers with the result.
std::expected<common::json::Json, std::string> in_app_job(framework::AppHandle& app, std::string tool,
                                                          common::json::Json args, owner::Owner owner);

}  // namespace quorvy::browser::agent
