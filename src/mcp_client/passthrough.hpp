#pragma once
// The outside MCP servers the user connected that coding agents started by the
// application may reach directly, with their current access tokens.
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace quorvy::mcp_client {

struct PassthroughServer {
    std::string name;  // lower-case ASCII letters, digits and "_", unique in the list
    std::string url;   // https
    common::SecretBytes token;
};

// Servers reached over https whose access token is known and valid for at least
// another minute, ordered by name.
std::vector<PassthroughServer> passthrough();
// The name made from a server's display name.
std::string passthrough_name(std::string_view server_name);

}  // namespace quorvy::mcp_client
