#pragma once
// Between the registry and the connection thread.
#include <cstdint>
#include <memory>
#include <string>

#include "framework/app_handle.hpp"
#include "ws_client/outgoing.hpp"
#include "ws_client/ws_client.hpp"

namespace quorvy::ws_client {

// The connection thread: opens, emits, takes turns between the queue and the
// socket, and at its end removes its own registry entry.
void pump(framework::AppHandle& app, const std::string& id, const std::string& url, const HeaderMap& headers,
          const WsOptions& options, std::shared_ptr<Channel> channel, std::uint64_t generation);

// Removes the id's entry when it still has this generation.
void leave_registry(const std::string& id, std::uint64_t generation);

inline constexpr std::string_view kSentAfterClose = "Sending after closing is not allowed";
inline constexpr std::string_view kNoCloseAnswer = "Closed from Quorvy (the server did not answer the close).";

}  // namespace quorvy::ws_client
