#pragma once
// The objects one run of the server hands every request: the way tool calls
// reach the page and the back-end hosts, the open notification streams and the
// client names. Their behaviour arrives with the tool pipeline; a run holds
// them already so every request context has its final shape.
#include <cstdint>

namespace quorvy::mcp {

// Carries front-end tool calls to the page and waits for the answer.
class ToolBus {
public:
    virtual ~ToolBus() = default;
};

// A back-end tool host (terminal, media, browser, agents).
class NativeHost {
public:
    virtual ~NativeHost() = default;
};

// The router over the back-end hosts.
class NativeHosts final : public NativeHost {};

namespace subscriptions {
// The notification streams open during one run.
class SubscriptionHub {
public:
    void publish(std::uint8_t /*kind*/) {}
    // Closes every open stream.
    void retire() {}
};
}  // namespace subscriptions

namespace client_agent {
// The names outside clients gave at their handshake, for this run.
class ClientNames {};
}  // namespace client_agent

}  // namespace quorvy::mcp
