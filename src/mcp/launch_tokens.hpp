#pragma once
// Launch tokens: bearer tokens made for one agent or terminal session while it
// runs, accepted beside the user's own access token. Only the token's hash is
// kept, with its session; the set belongs to one run of the server.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/secret.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::launch_tokens {

inline constexpr std::size_t MAX_TOKENS = 64;

class LaunchTokens {
public:
    // Compare every entry in constant time, never stopping at a match.
    bool accepts(std::string_view hash);
    std::optional<std::string> session_of(std::string_view hash);

    // False when the set is full (nothing is evicted) or poisoned.
    bool insert(std::string hash, std::string session);
    void revoke(std::string_view session);
    std::size_t size();

private:
    common::Guarded<std::map<std::string, std::string>> entries_;  // hash -> session
};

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
