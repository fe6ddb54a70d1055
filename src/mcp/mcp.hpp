#pragma once
// The MCP server host: the one process-wide McpState, the server's start,
// stop, autostart and restart, its status, the reason it cannot serve, change
// notices to a running server, and the server control commands.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/guarded.hpp"
#include "common/json.hpp"
#include "mcp/server/activity.hpp"
#include "mcp/host/app_bus.hpp"
#include "mcp/server/launch_tokens.hpp"
#include "mcp/server/ratelimit.hpp"
#include "mcp/server/run_objects.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::mcp {

using Json = common::json::Json;

inline constexpr std::string_view LOCK_POISONED = "mcp state lock poisoned";
inline constexpr std::string_view NOT_SIGNED_IN = "Sign in to Quorvy to use the MCP server.";
inline constexpr std::string_view CONFIRM_AGAIN =
    "Sign in to Quorvy: the app has been offline for more than 14 days, so the account must be confirmed again.";
inline constexpr std::string_view NO_TOKEN = "Generate an access token before starting the MCP server.";

// Set while the account must be confirmed again; only mcp_set_sign_in_required writes it.
extern std::atomic<bool> SIGN_IN_REQUIRED;

namespace terminal_approval {
class Approvals;  // the approval book of terminal proposals (module mcp_terminal)
}
class NativeHost;

// The terminal tools of one server run: its approval book and tool host.
struct TerminalParts {
    std::shared_ptr<terminal_approval::Approvals> book;
    std::shared_ptr<NativeHost> host;
};
// Installed by the terminal tools at start-up: `start` at every server start
// (with the server's port), `stop` on the book at the server's stop.
struct TerminalHooks {
    std::function<TerminalParts(framework::AppHandle&, std::uint16_t)> start;
    std::function<void(const std::shared_ptr<terminal_approval::Approvals>&)> stop;
};
void set_terminal_hooks(TerminalHooks hooks);
// Installed by the browser tools at start-up: the browser host of each server run.
void set_browser_host(std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make);
// Installed by the media and agent tools at start-up: their hosts of each server run.
void set_media_host(std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make);
void set_agents_host(std::function<std::shared_ptr<NativeHost>(framework::AppHandle&)> make);

struct McpState {
    std::optional<std::string> last_error;
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::thread> server_thread;
    std::shared_ptr<std::atomic<bool>> stop_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<PendingMap> pending = std::make_shared<PendingMap>();
    std::shared_ptr<ratelimit::SharedLimiter> limiter = std::make_shared<ratelimit::SharedLimiter>();
    std::shared_ptr<activity::SharedActivity> activity = std::make_shared<activity::SharedActivity>();
    std::shared_ptr<terminal_approval::Approvals> approvals;
    std::shared_ptr<subscriptions::SubscriptionHub> subscriptions;
    std::shared_ptr<launch_tokens::LaunchTokens> launch_tokens;

    McpState() = default;
    McpState(McpState&&) = default;
    // A state dropped while serving stops its loop first.
    ~McpState();
};

using SharedState = std::shared_ptr<common::Guarded<McpState>>;
using LockedState = common::Guarded<McpState>::Lock;

struct McpStatus {
    bool running = false;
    std::optional<std::uint16_t> port;
    std::optional<std::string> last_error;
    std::optional<std::int64_t> last_agent_at;
    std::optional<std::int64_t> last_rejected_at;

    // {running, port, lastError, endpoint, lastAgentAt, lastRejectedAt}
    Json to_json() const;
};

McpState init_state();
std::expected<LockedState, std::string> lock(common::Guarded<McpState>& state);
McpStatus status_of(LockedState& locked);

std::expected<McpStatus, std::string> start_server(framework::AppHandle& app, const SharedState& state);
std::expected<McpStatus, std::string> stop_server(const SharedState& state);
void autostart(framework::AppHandle& app);
void restart_for_account(framework::AppHandle& app);
std::string why_unavailable(framework::AppHandle& app);
// Hands the change to the running server's streams; nothing while stopped.
void publish_change(const SharedState& state, subscriptions::ChangeKind kind);

// The managed state, or null when none is registered.
SharedState state_of(const framework::AppHandle& app);

// Start-up: offers launch tokens to the terminals, then runs autostart on a thread of its own.
void start_autostart_thread(framework::AppHandle& app);
// Exit: waits for every autostart thread, so none reads the application after it ends.
void join_autostarts();

// mcp_start, mcp_stop, mcp_status, mcp_set_sign_in_required, mcp_generate_token,
// mcp_respond and mcp_usage_drain.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::mcp
