#pragma once
// Launch tokens: bearer tokens made for one agent or terminal session while it
// runs, accepted beside the user's own access token. Only the token's hash is
// kept, with its session; the set belongs to one run of the server.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"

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

}  // namespace quorvy::mcp::launch_tokens
