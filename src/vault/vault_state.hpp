#pragma once
// The managed state the shell registers for this subsystem at start-up.
namespace quorvy::vault {

struct VaultState {};

inline VaultState init_state() { return {}; }

}  // namespace quorvy::vault
