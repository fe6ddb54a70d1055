#pragma once
// The MCP client: server configurations from the front end, live sessions to
// outside MCP servers keyed by server id, the handshake with its paged tool
// listing, and tool calls. Transports are in stdio/ and http/, messages in rpc/.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/json_read.hpp"
#include "mcp_client/http/http.hpp"
#include "mcp_client/stdio/stdio.hpp"
#include "vault/secret_reads.hpp"

namespace quorvy::framework {
class AppHandle;
}
namespace quorvy::command {
class CommandTable;
}

namespace quorvy::mcp_client {

using Json = common::json::Json;

// One outside server as the front end describes it; never stored.
struct ServerConfig {
    std::string id;
    std::string name;
    std::string transport;  // "stdio" or "http", case-sensitive
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::vector<Pair> env;
    std::string url;
    std::vector<Pair> headers;
    std::optional<std::string> connector;
};

inline constexpr std::string_view kUnknownTransport = "unknown transport ";
inline constexpr std::string_view kNoCommand = "Enter the command that starts the server";
inline constexpr std::string_view kNotConnected = "not connected: connect the server in Settings first";
inline constexpr std::string_view kSignInNeeded = "auth_required:This server needs you to sign in.";

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(60);
inline constexpr auto kNotifyTimeout = std::chrono::seconds(15);
inline constexpr auto kToolCallTimeout = std::chrono::seconds(180);
inline constexpr std::size_t kMaxListPages = 10;
inline constexpr std::size_t kMaxTools = 100;
inline constexpr std::size_t kMaxDescriptionChars = 1000;

using Transport = std::variant<std::shared_ptr<stdio::StdioConn>, std::shared_ptr<http::HttpConn>>;

// One live connection. Its fields never change after it is made; what changes
// lives in the transport and the request counter. The sign-in part of HTTP
// sessions arrives with the OAuth sign-in; until then no token is sent.
struct Session {
    Session(std::string name, std::string url, Transport transport)
        : name(std::move(name)), url(std::move(url)), transport(std::move(transport)) {}

    const std::string name;
    const std::string url;
    const Transport transport;
    std::atomic<std::uint64_t> next_id{1};

    // Sends one request and waits for its result within the time-out.
    std::expected<Json, std::string> call(std::string_view method, const Json& params,
                                          std::chrono::milliseconds timeout);
    // Sends one notification; over HTTP any success status is enough.
    std::expected<void, std::string> notify(std::string_view method);
    // Ends the program or the posts in progress, for calls still holding the session.
    void close();
};

// The handshake's result for the front end: server, protocol, tools.
std::expected<Json, std::string> handshake(Session& session, const std::string& name);
// One listed tool as the front end sees it; nothing for a tool without a string name.
std::optional<Json> tool_entry(const std::string& server_name, const Json& tool);

namespace sessions {
std::shared_ptr<Session> find(const std::string& id);
// Files the session, releasing what it replaces.
void put(const std::string& id, std::shared_ptr<Session> session);
// Removes and releases the entry; no entry is not an error.
void remove(const std::string& id);
std::vector<std::string> ids();
// Releases every session (each stdio program is killed).
void clear();
}  // namespace sessions

// Turns configured pairs into name and value pairs (the vault's resolution in
// the application; tests may give their own).
using PairResolver = std::function<std::expected<Resolved, std::string>(const std::vector<Pair>&)>;

// Starts the transport, runs the handshake and files the session under
// config.id; the previous session of that id is removed first, whatever happens.
std::expected<Json, std::string> connect(ServerConfig config, const PairResolver& resolve);
std::expected<Json, std::string> mcp_client_connect(framework::AppHandle& app, ServerConfig config);

// tools/call on a connected server; the result is handed back unchanged.
std::expected<Json, std::string> call_tool(const std::string& server_id, const std::string& tool, Json arguments);

// Stops every session when the application ends, calls in progress included.
void shutdown();

// mcp_client_connect, mcp_client_connected, mcp_client_disconnect, mcp_client_call.
void register_commands(command::CommandTable& table);

}  // namespace quorvy::mcp_client

template <>
struct quorvy::common::FromJson<quorvy::mcp_client::ServerConfig> {
    static constexpr std::string_view expecting = "struct ServerConfig";
    static Result<quorvy::mcp_client::ServerConfig> read(const Json& v);
};
