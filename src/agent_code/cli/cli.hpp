#pragma once
// The agent program commands: which programs are installed, the quick answer
// and the one-shot delegated runs.
#include "agent_code/agent_code.hpp"

namespace quorvy::agent_code {

Result<Json> claude_code_status(App app);
Result<Json> cli_status(App app);

// cli_status, claude_code_status, claude_quick_answer, agent_delegate_run,
// agent_delegate_start, agent_delegate_result.
void register_cli_commands(command::CommandTable& table);

}  // namespace quorvy::agent_code
