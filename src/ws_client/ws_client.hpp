#pragma once
// WebSocket client connections for the front end: "ws-open-<id>",
// "ws-message-<id>", "ws-close-<id>" and "ws-error-<id>" events, and the
// commands ws_connect, ws_send and ws_close. Beast stays in the .cpp files.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "framework/app_handle.hpp"

namespace quorvy::command {
class CommandTable;
}  // namespace quorvy::command

namespace quorvy::ws_client {

using Json = common::json::Json;
using HeaderMap = std::map<std::string, std::string>;

struct WsOptions {
    std::uint64_t handshake_timeout_ms = 0;  // 0: 30 s
    std::uint64_t max_message_size_mb = 0;   // 0: 64 MiB per message
    std::optional<bool> verify_certificate;  // false: no certificate or host-name check
};

inline constexpr std::uint64_t kDefaultMaxMessage = 64ull << 20;
inline constexpr std::uint64_t kDefaultMaxFrame = 16ull << 20;
inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{30'000};

struct OpenPayload {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> request_headers;
    std::vector<std::pair<std::string, std::string>> response_headers;
};
Json to_json(const OpenPayload& p);

// The handshake request of a URL and the user's headers.
struct HandshakeRequest {
    bool secure = false;
    std::string host;       // brackets removed
    std::uint16_t port = 0;
    std::string host_header;
    std::string target;     // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // the user's, filtered
};
std::expected<HandshakeRequest, std::string> build_request(const std::string& url, const HeaderMap& headers);

// An open WebSocket connection (plain or TLS).
class Connection {
public:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Connects, sets up TLS and performs the handshake, blocking; emits nothing.
std::expected<std::pair<Connection, OpenPayload>, std::string> open(const std::string& url, const HeaderMap& headers,
                                                                   const WsOptions& options);
// The turn length of the connection's loop, and a 5 s write time-out.
void set_read_timeout(Connection& connection, std::chrono::milliseconds duration);

// Commands.
std::expected<void, std::string> ws_connect(framework::AppHandle* app, std::string id, std::string url,
                                            std::optional<HeaderMap> headers, std::optional<WsOptions> options);
bool ws_send(std::string id, std::string text);
bool ws_close(std::string id);

void register_commands(command::CommandTable& table);

}  // namespace quorvy::ws_client

template <>
struct quorvy::common::FromJson<quorvy::ws_client::WsOptions> {
    static constexpr std::string_view expecting = "struct WsOptions";
    static Result<quorvy::ws_client::WsOptions> read(const quorvy::common::json::Json& v);
};
