#pragma once
// The door of the local MCP server: the loopback listener, the accept loop with
// its cap on requests in flight, the ordered checks every request passes, the
// bearer check, the two JSON-RPC envelopes and the answer's wire text.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accept_loop/accept_loop.hpp"
#include "common/json.hpp"
#include "mcp/server/activity.hpp"
#include "mcp/server/launch_tokens.hpp"
#include "mcp/server/ratelimit.hpp"
#include "mcp/server/run_objects.hpp"
#include "mcp/server/settings.hpp"

namespace quorvy::mcp::transport {

using Json = common::json::Json;

inline constexpr std::size_t MAX_BODY = 1'048'576;
inline constexpr std::uint32_t MAX_IN_FLIGHT = 16;

using Headers = std::vector<std::pair<std::string, std::string>>;  // names lower-cased, in order

struct HttpRequest {
    std::string method;  // upper case
    std::string path;    // target up to the first "?"
    Headers headers;
    std::string body;    // empty when too large
    bool too_large = false;

    std::optional<std::string> header(std::string_view lower_name) const;
};

struct HttpResponse {
    std::optional<std::string> session;  // Mcp-Session-Id
    std::optional<Json> body;
    std::uint16_t status = 200;
    // Set only for the answer that opens a notification stream.
    std::shared_ptr<subscriptions::StreamPlan> stream = nullptr;
    // A body already serialized and scrubbed, sent instead of body.
    std::optional<std::string> text = std::nullopt;
};

struct ServerCtx;

// What a message that passed the door is handed to (the protocol layer).
using MessageHandler = std::function<HttpResponse(const ServerCtx&, const HttpRequest&, Json message)>;

struct OwnedCtx {
    std::string version;
    std::optional<std::string> token_hash;
    settings::Grants grants;
    std::shared_ptr<ratelimit::SharedLimiter> limiter;
    std::shared_ptr<activity::SharedActivity> activity;
    std::shared_ptr<ToolBus> bus;
    std::shared_ptr<NativeHost> native;
    std::shared_ptr<subscriptions::SubscriptionHub> hub;
    std::shared_ptr<launch_tokens::LaunchTokens> launch_tokens;
    std::shared_ptr<client_agent::ClientNames> client_names;
    std::uint16_t port = 0;
    MessageHandler handler;  // set: replaces the protocol layer (the door's own tests)
};

// The context lent to handlers for one request.
struct ServerCtx {
    std::string version;
    std::optional<std::string> token_hash;
    settings::Grants grants;
    ratelimit::SharedLimiter* limiter = nullptr;
    activity::SharedActivity* activity = nullptr;
    ToolBus* bus = nullptr;
    NativeHost* native = nullptr;
    const std::shared_ptr<subscriptions::SubscriptionHub>* hub = nullptr;
    launch_tokens::LaunchTokens* launch_tokens = nullptr;
    client_agent::ClientNames* client_names = nullptr;
    std::uint16_t port = 0;

    static ServerCtx lend(const OwnedCtx& owned);
};

using ContextProvider = std::shared_ptr<std::function<std::optional<OwnedCtx>()>>;

class Listener;
struct ListenerClose {
    void operator()(Listener* listener) const;
};
using ListenerPtr = std::unique_ptr<Listener, ListenerClose>;
// 127.0.0.1 only, plain HTTP.
std::expected<ListenerPtr, std::string> bind_canonical(std::uint16_t port);
// The port the listener is bound to (useful when asked for port 0).
std::uint16_t bound_port(const Listener& listener);

// The accept loop: runs until the stop flag is set or the listener fails;
// gives the failure's text when it ended on its own.
std::optional<std::string> serve_loop(ListenerPtr listener, std::shared_ptr<std::atomic<bool>> stop,
                                      std::shared_ptr<std::atomic<std::uint32_t>> in_flight,
                                      ContextProvider provider);
// The same with other bounds than the door's own (tests).
std::optional<std::string> serve_loop_with(ListenerPtr listener, std::shared_ptr<std::atomic<bool>> stop,
                                           std::shared_ptr<std::atomic<std::uint32_t>> in_flight,
                                           ContextProvider provider, accept_loop::Bounds bounds);
// The door's connection bounds.
accept_loop::Bounds door_bounds();

// Every check of one request, in order, up to the handler's answer.
HttpResponse serve_one(const HttpRequest& request, const ContextProvider& provider, const std::atomic<bool>& stop);

bool auth_ok_with(const Headers& headers, const std::optional<std::string>& token_hash,
                  launch_tokens::LaunchTokens* launch_tokens);
std::optional<std::string> launch_session(const Headers& headers, launch_tokens::LaunchTokens* launch_tokens);

// Lower-case hex SHA-256 of the text's bytes.
std::string hex_of_sha256(std::string_view text);
// One JSON value with white space around it, or nothing.
std::optional<Json> parse_body(std::string_view body);

HttpResponse ok(std::string_view version, Json id, Json result);

// The legacy revisions: notifications, ping and initialize here, the
// workspace methods through dispatch_method.
HttpResponse handle_legacy(const ServerCtx& ctx, const Json& message, std::string_view revision,
                           const std::optional<std::string>& agent, const std::optional<std::string>& session);
// tools/list, tools/call, resources/list, resources/read, server/discover, subscriptions/listen.
// tools/list built afresh as a tree, without the kept rendering dispatch_method answers with.
HttpResponse fresh_tools_list(const ServerCtx& ctx, const Json& id);
HttpResponse dispatch_method(const ServerCtx& ctx, const Json& id, std::string_view method, const Json& params,
                             const std::optional<std::string>& agent, const std::optional<std::string>& session);
// resources/read: one document or board through the tool pipeline.
HttpResponse resources_read(const ServerCtx& ctx, const Json& id, const Json& params);
// The JSON text written for a body: credentials scrubbed, compact.
std::string serialize_response(const Json& value);

// The bytes of a whole HTTP/1.1 answer; empty bodies carry no Content-Type.
std::string wire_text(const HttpResponse& response, bool keep_alive);

}  // namespace quorvy::mcp::transport

namespace quorvy::mcp::errors {

common::json::Json error_response(common::json::Json id, std::int32_t code, std::string_view message,
                                  std::optional<common::json::Json> data = std::nullopt);

}  // namespace quorvy::mcp::errors
