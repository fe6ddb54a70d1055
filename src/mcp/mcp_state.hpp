#pragma once
// The managed state the shell registers for this subsystem at start-up.
namespace quorvy::mcp {

struct McpState {};

inline McpState init_state() { return {}; }

}  // namespace quorvy::mcp
