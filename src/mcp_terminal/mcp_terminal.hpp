#pragma once
// The MCP terminal tools as the shell sees them: the six settings-page and
// approval commands, and the hooks that give every MCP server start its
// approval book and tool host.
#include "mcp/mcp.hpp"

namespace quorvy::command {
class CommandTable;
}

namespace quorvy::mcp::terminal_commands {

// Refusal of the commands that steer the tools when they come from a page that is not the application's own.
inline constexpr std::string_view NOT_APP_VIEW = "only Quorvy's own window may steer the MCP terminal tools";

// mcp_terminal_allowlist_get, _allowlist_set, _session_grant, _revoke_session_grant, _audit and _respond.
void register_commands(command::CommandTable& table);
// Makes the MCP server build the approval book and the terminal tool host at every start.
void install_server_hooks();

}  // namespace quorvy::mcp::terminal_commands
