#pragma once
// The objects one run of the server hands every request: the way tool calls
// reach the page and the back-end hosts, the open notification streams and the
// client names.
#include <cstdint>
#include <optional>

#include "mcp/native.hpp"

namespace quorvy::mcp {

namespace subscriptions {
// What an accepted notification stream is registered as.
struct Registration {};

// The notification streams open during one run. Streams are not served yet:
// every registration is refused, as by a hub that is full.
class SubscriptionHub {
public:
    void publish(std::uint8_t /*kind*/) {}
    std::optional<Registration> register_stream(bool /*tools*/, bool /*resources*/) { return std::nullopt; }
    // Closes every open stream.
    void retire() {}
};
}  // namespace subscriptions

namespace client_agent {
class ClientNames;
}  // namespace client_agent

}  // namespace quorvy::mcp
