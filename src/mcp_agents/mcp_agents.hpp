#pragma once
// The agent delegation tools: list the coding agents, hand a task to one of
// them, read or cancel it, and show a file in the caller's agent chat. The
// tasks and their processes belong to the orchestrator; this host reads the
// arguments, keys every task to the calling MCP session and words refusals.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent_code/orchestrate/orchestrate.hpp"
#include "mcp/server/native.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::mcp::agents_tools {

using Result = std::expected<Json, native::NativeError>;

inline constexpr std::uint64_t MAX_WAIT_S = 50;

// A session of at least 10 characters beginning with "child-run:".
bool is_child_session(const std::optional<std::string>& session);
// "mcp:" and the session, or "mcp:main" without one.
std::string owner_key(const std::optional<std::string>& session);

// The tool error for an orchestrator's refusal text.
native::NativeError delegate_error(std::string_view text);
// A running task's summary with the next-step hint, unless it has a `next`.
Json with_next(Json summary);

class AgentsTools final : public NativeHost {
public:
    explicit AgentsTools(framework::AppHandle& app) : app_(app) {}

    Result call(std::string_view tool, Json args) override { return call_from(tool, std::move(args), ToolCaller{}); }
    Result call_from(std::string_view tool, Json args, const ToolCaller& caller) override;

private:
    Result available();
    Result delegate(const Json& args, const ToolCaller& caller, const std::string& owner);
    Result result(const Json& args, const std::string& owner);
    Result cancel(const Json& args, bool child, const std::string& owner);
    Result attach_file(const Json& args, const ToolCaller& caller);

    framework::AppHandle& app_;
};

// Installs the host in the MCP server.
void install();

}  // namespace quorvy::mcp::agents_tools
