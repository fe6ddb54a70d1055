/*
 * Passes a launch's token requests to the callbacks registered as McpLaunchTokens, looking them up
 * on each call.
 */
#include "terminal/mcp_endpoint.hpp"

#include "browser/owner.hpp"
#include "framework/framework.hpp"

namespace quorvy::terminal::mcp_endpoint {

std::optional<LaunchToken> mint_for_session(framework::AppHandle& app, std::string_view session_id) {
    const auto* tokens = app.try_state<McpLaunchTokens>();
    // Calling an empty std::function throws, so a callback that was not set counts as no server.
    if (!tokens || !tokens->mint) return std::nullopt;
    return tokens->mint(session_id);
}

void revoke_for_session(framework::AppHandle& app, std::string_view session_id) {
    browser::owner::forget_terminal_pane(session_id);
    const auto* tokens = app.try_state<McpLaunchTokens>();
    if (tokens && tokens->revoke) tokens->revoke(session_id);
}

}  // namespace quorvy::terminal::mcp_endpoint
