#pragma once
// The managed state the shell registers for this subsystem at start-up.
namespace quorvy::mock_server {

struct MockServerState {};

inline MockServerState init_state() { return {}; }

}  // namespace quorvy::mock_server
