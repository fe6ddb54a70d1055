#pragma once
// The browser tool host: whose browser an MCP call drives, the dispatcher of
// the browser tools, browser_tabs_list and browser_read_page, and the
// screen_capture tool handed on to its owner.
#include <functional>
#include <optional>
#include <string>

#include "browser/owner.hpp"
#include "mcp_browser/browser_tools_page.hpp"
#include "mcp/server/native.hpp"

namespace quorvy::mcp::browser_tools {

// Who asks for a screenshot of the screen.
struct CaptureCaller {
    std::string label;
    std::string session_key;  // "mcp-main" or "mcp:<session id>"
    std::optional<std::string> chat_id;
    std::optional<std::string> mode;
    bool sub_agent = false;
    bool attended = false;
};

// The trimmed known label when it is not blank, else
// "External MCP client (claims: <name>)", or "unknown" without a name.
std::string client_label(const std::optional<std::string>& known, const std::optional<std::string>& client);

// The agent orchestrator's answers, installed once at start-up. Until then
// lookups find nothing and screen_capture is not ready.
namespace orchestrator {
struct Parent {
    std::string label;
    std::optional<std::string> mode;
};
struct SessionInfo {
    std::optional<std::string> chat;   // the chat the session acts for
    std::optional<Parent> parent;      // the delegating parent registered for it
};
struct Seam {
    // Both lookups under the orchestrator's state lock; none when the state is unreadable.
    std::function<std::optional<SessionInfo>(const std::optional<std::string>& session)> session;
    std::function<bool(const std::optional<std::string>& session)> attended_turn;
    std::function<Result(framework::AppHandle& app, const Json& args, const CaptureCaller& caller)> screen_capture;
};
void set_seam(Seam seam);
Seam seam();
}  // namespace orchestrator

class BrowserTools final : public NativeHost {
public:
    explicit BrowserTools(framework::AppHandle& app) : app_(app) {}

    Result call(std::string_view tool, Json args) override { return call_from(tool, std::move(args), ToolCaller{}); }
    Result call_from(std::string_view tool, Json args, const ToolCaller& caller) override;

    // The dispatcher for the thread's current owner.
    static Result call_as(framework::AppHandle& app, std::string_view tool, const Json& args);
    // Whose browser a call of this caller drives, or the refusal.
    static std::expected<browser::owner::Owner, NativeError> owner_of(const ToolCaller& caller);
    static CaptureCaller capture_caller(const ToolCaller& caller);

private:
    framework::AppHandle& app_;
};

Result tabs_list(framework::AppHandle& app);
Result read_page(framework::AppHandle& app, const Json& args);
// The text limit of browser_read_page.
std::uint64_t text_limit(const Json& args);

// Installs the tools in the built-in browser and the host in the MCP server.
void install();

}  // namespace quorvy::mcp::browser_tools
