#pragma once
// The seam to the MCP server for terminal launches. The server is a subsystem
// of its own: when it runs, it registers McpLaunchTokens as managed state, and
// launches then mint a short-lived launch token bound to the terminal id and
// learn the port of its loopback endpoint. Without that state every attachment
// reports "server_off". The panes whose agents are attached are recorded with
// the built-in browser's owners (browser/owner.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::terminal::mcp_endpoint {

struct LaunchToken {
    std::uint16_t port = 0;
    common::SecretBytes token;  // 64 lower-case hex characters
};

struct McpLaunchTokens {
    // None when the server is not running, holds 64 tokens already, or no
    // token could be made.
    std::function<std::optional<LaunchToken>(std::string_view session_id)> mint;
    // Removes every token of the session; a second call changes nothing.
    std::function<void(std::string_view session_id)> revoke;
};

std::optional<LaunchToken> mint_for_session(framework::AppHandle& app, std::string_view session_id);
// Forgets the terminal pane first, then withdraws the session's tokens.
void revoke_for_session(framework::AppHandle& app, std::string_view session_id);

}  // namespace quorvy::terminal::mcp_endpoint
