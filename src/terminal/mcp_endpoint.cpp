#include "terminal/mcp_endpoint.hpp"

#include <mutex>
#include <set>

#include "framework/framework.hpp"

namespace quorvy::terminal::mcp_endpoint {

namespace {

struct Panes {
    std::mutex mutex;
    std::set<std::string, std::less<>> ids;
};

Panes& panes() {
    static Panes p;
    return p;
}

bool is_pane_id(std::string_view id) {
    constexpr std::string_view prefix = "term-";
    if (!id.starts_with(prefix)) return false;
    const std::string_view digits = id.substr(prefix.size());
    if (digits.empty() || digits.size() > 20) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

std::optional<LaunchToken> mint_for_session(framework::AppHandle& app, std::string_view session_id) {
    const auto* tokens = app.try_state<McpLaunchTokens>();
    if (!tokens || !tokens->mint) return std::nullopt;
    return tokens->mint(session_id);
}

void revoke_for_session(framework::AppHandle& app, std::string_view session_id) {
    forget_terminal_pane(session_id);
    const auto* tokens = app.try_state<McpLaunchTokens>();
    if (tokens && tokens->revoke) tokens->revoke(session_id);
}

void remember_terminal_pane(std::string_view session_id) {
    if (!is_pane_id(session_id)) return;
    std::lock_guard lock(panes().mutex);
    panes().ids.emplace(session_id);
}

void forget_terminal_pane(std::string_view session_id) {
    std::lock_guard lock(panes().mutex);
    if (auto it = panes().ids.find(session_id); it != panes().ids.end()) panes().ids.erase(it);
}

void forget_all_terminal_panes() {
    std::lock_guard lock(panes().mutex);
    panes().ids.clear();
}

bool is_terminal_pane(std::string_view session_id) {
    std::lock_guard lock(panes().mutex);
    return panes().ids.contains(session_id);
}

}  // namespace quorvy::terminal::mcp_endpoint
