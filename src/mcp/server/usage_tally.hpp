#pragma once
// The process-wide tally of which kinds of client called tools on which
// surfaces, collected by the front end through mcp_usage_drain.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace quorvy::mcp::transport {
struct HttpRequest;
}
namespace quorvy::mcp::client_agent {
class ClientNames;
}

namespace quorvy::mcp::usage_tally {

// Adds the surface and client keys of a tools/call of a known tool.
void note_request(const transport::HttpRequest& request, const common::json::Json& body,
                  client_agent::ClientNames* names);
// The keys noted since the last drain, in byte order; empties the tally.
std::vector<std::string> drain();

}  // namespace quorvy::mcp::usage_tally
