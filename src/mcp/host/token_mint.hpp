#pragma once
// Launch tokens made and revoked on the running server for one session.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::launch_tokens {

struct Minted {
    std::uint16_t port = 0;
    common::SecretBytes token;  // 64 lower-case hex digits
};

// None while the server does not run, when the set is full or no random bytes came.
std::optional<Minted> mint_for_session(framework::AppHandle& app, std::string_view session_id);
// Forgets the terminal pane, then withdraws every token of the session.
void revoke_for_session(framework::AppHandle& app, std::string_view session_id);

// Whether a tracked run still runs: true, false, or none when its record's lock is poisoned.
using RunProbe = std::function<std::optional<bool>()>;
// Every 2 s asks the probe; once the run is no longer running (or the probe
// cannot tell), revokes the session. Runs on a thread of its own; not joined.
void revoke_when_done(framework::AppHandle& app, std::string session_id, RunProbe still_running,
                      std::chrono::milliseconds period = std::chrono::seconds(2));

// Registers the seam the terminal module mints and revokes through.
void offer_to_terminals(framework::AppHandle& app);

}  // namespace quorvy::mcp::launch_tokens
