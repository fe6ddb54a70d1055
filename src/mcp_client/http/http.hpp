#pragma once
// The streamable HTTP transport: one POST per message, answered with a JSON
// body or an event stream that carries the answer. The session id the server
// hands out is sent back with every later message. libcurl stays in the .cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/bounded_read.hpp"
#include "common/json.hpp"
#include "common/secret.hpp"

namespace quorvy::mcp_client::http {

using Json = common::json::Json;
using HeaderPairs = std::vector<std::pair<std::string, common::SecretBytes>>;

inline constexpr std::string_view kAddressError =
    "a remote MCP server needs an https:// address (http only for localhost)";

// The most an answer body, or one event of a stream, may hold.
inline constexpr std::size_t kAnswerLimit = common::kMessageLimit;

// https://, or plain http whose host is exactly localhost, 127.0.0.1 or [::1]
// and which holds no user information; scheme case-sensitive.
bool allowed_address(std::string_view trimmed);

class HttpConn {
public:
    // The address is trimmed and checked; the headers are checked on each post.
    static std::expected<std::unique_ptr<HttpConn>, std::string> make(std::string_view address, HeaderPairs headers);
    ~HttpConn();
    HttpConn(const HttpConn&) = delete;
    HttpConn& operator=(const HttpConn&) = delete;

    // Replaces the bearer token (none clears it); the old one is wiped.
    void set_bearer(std::optional<std::string_view> token);

    // Posts one message and keeps the answer's session id; success for any
    // 2xx status, whose body is not read.
    std::expected<std::uint16_t, std::string> post(const Json& message, std::chrono::milliseconds timeout);
    // Posts a request and gives the answer with its id from a JSON body or an
    // event stream (read only until the answer arrives). An event stream has
    // the time-out once more from its head; with `whole`, the time-out bounds
    // the whole exchange, so a handshake ends within it whatever the server
    // streams before its answer.
    std::expected<Json, std::string> send(const Json& request, std::uint64_t id, std::chrono::milliseconds timeout,
                                          bool whole = false);

    // A plain request on the connection's client settings, without its
    // headers, session id or bearer token: the status and the whole body.
    std::expected<std::pair<std::uint16_t, std::string>, std::string> fetch(
        std::string method, std::string url, std::vector<std::pair<std::string, std::string>> headers,
        std::optional<std::string> body, std::chrono::milliseconds limit);

    // The version sent in "mcp-protocol-version" from now on: the one the
    // server answered to initialize.
    void set_protocol_version(std::string_view version);

    // Ends every post in progress and every later one with "the connection was closed".
    void cancel();

    const std::string& address() const;
    std::optional<std::string> session_id() const;

    struct Impl;

private:
    explicit HttpConn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvy::mcp_client::http
