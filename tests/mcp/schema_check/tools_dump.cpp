// Prints the tool list as tools/list renders it, and the server instructions,
// as one JSON object for the schema check script.
#include <iostream>

#include "common/json.hpp"
#include "mcp/server/registry.hpp"

int main() {
    namespace registry = quorvy::mcp::registry;
    quorvy::common::json::Json out = quorvy::common::json::Json::object();
    out["tools"] = quorvy::common::json::Json::array();
    for (const auto& tool : registry::TOOLS) out["tools"].push_back(registry::tool_json(tool));
    out["instructions"] = registry::INSTRUCTIONS;
    std::cout << out.dump() << '\n';
    return 0;
}
