#pragma once
// The objects one run of the server hands every request: the way tool calls
// reach the page and the back-end hosts, the open notification streams and the
// client names.
#include "mcp/server/native.hpp"
#include "mcp/server/subscriptions.hpp"

namespace quorvy::mcp {

namespace client_agent {
class ClientNames;
}  // namespace client_agent

}  // namespace quorvy::mcp
