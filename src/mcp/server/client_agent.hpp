#pragma once
// Which AI client is calling: the names clients gave at `initialize` for this
// run, the agent kind of a name, and the caller's kind from the request.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/json.hpp"

namespace quorvy::mcp::transport {
struct HttpRequest;
}

namespace quorvy::mcp::client_agent {

inline constexpr std::size_t MAX_NAMES = 256;
inline constexpr std::size_t MAX_NAME_LENGTH = 128;

// Session id to client name, for one run; emptied whole when full.
class ClientNames {
public:
    ClientNames() = default;
    void remember(std::string_view session, std::string_view name);
    std::optional<std::string> name_of(std::string_view session);
    std::size_t size();

private:
    common::Guarded<std::map<std::string, std::string, std::less<>>> names_;
};

// clientInfo.name of `initialize` params, when a string.
std::optional<std::string> initialize_client_name(const common::json::Json& params);
// "codex", "claude", "cursor", "grok", "gemini" or "copilot" by the first pattern in the lowered name.
std::optional<std::string> agent_of(std::string_view name);
// The body's _meta client name, then the session's remembered name, then the User-Agent.
std::optional<std::string> caller_agent(const transport::HttpRequest& request, const common::json::Json& body,
                                        ClientNames* names);

}  // namespace quorvy::mcp::client_agent
