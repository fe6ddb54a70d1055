#pragma once
// The one road of every tool call: grants, rate windows, argument and scope
// checks, the hand-off to the front end or a back-end host, the shaping of the
// MCP tool result, its output-schema check and the activity log's rows.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "mcp/server/activity.hpp"
#include "mcp/server/native.hpp"
#include "mcp/server/ratelimit.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/settings.hpp"

namespace quorvy::mcp::dispatch {

using Json = common::json::Json;

inline constexpr std::string_view NOT_READY_MESSAGE = "Quorvy is still starting; retry in a moment.";

// What the caller lends one call; any shared object may be absent.
struct ToolCallCtx {
    ratelimit::SharedLimiter* limiter = nullptr;
    activity::SharedActivity* activity = nullptr;
    ToolBus* bus = nullptr;
    NativeHost* native = nullptr;
    std::optional<std::string> agent;
    std::optional<std::string> session;
};

// A refusal answered as a JSON-RPC error instead of a tool result.
struct RpcError {
    std::int32_t code = 0;
    std::string message;
};

// The MCP tool result ({content, structuredContent, isError}) or the JSON-RPC error.
std::expected<Json, RpcError> call_tool(const ToolCallCtx& ctx, const settings::Grants& grants, std::string_view name,
                                        Json args);

// {content: [text block of message], structuredContent: {error: code, ...extra}, isError: true}
Json tool_error(std::string_view code, std::string_view message, const Json& extra);
// The same for one tool: without structuredContent when its output schema
// does not allow that object (the text still says why).
Json tool_error_for(const registry::ToolDef& tool, std::string_view code, std::string_view message,
                    const Json& extra);
// The blocks appended to the result's `content` array, when there is one.
Json with_resource_links(Json result, std::vector<Json> blocks);
// One row in the log; nothing when the lock is poisoned or there is no log.
void record(activity::SharedActivity* log, std::string_view tool, bool allowed,
            std::optional<std::string_view> reason = std::nullopt);

// The first problem of the arguments against an input schema, as the agent reads it.
std::optional<std::string> argument_problem(const Json& schema, const Json& args);

}  // namespace quorvy::mcp::dispatch
