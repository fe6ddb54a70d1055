#include "mcp_client/passthrough.hpp"

namespace quorvy::mcp_client {

// HTTP sessions carry no access token until the OAuth sign-in of outside
// servers exists, so no connected server qualifies yet.
std::vector<PassthroughServer> passthrough() { return {}; }

}  // namespace quorvy::mcp_client
