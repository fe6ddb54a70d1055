#pragma once
// The managed state the shell registers for this subsystem at start-up.
namespace quorvy::terminal {

struct TerminalState {};

inline TerminalState init_state() { return {}; }

}  // namespace quorvy::terminal
