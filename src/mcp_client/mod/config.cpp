// Reading a server configuration: member types are checked here, content
// only when connecting.
#include "mcp_client/mcp_client.hpp"

namespace quorvy::mcp_client {
namespace {

using common::Result;

// A type error names the member it is about.
template <class T>
std::expected<void, std::string> member(const Json& v, std::string_view name, T& out, bool required = false) {
    if (common::traced_field<T>(name)) return {};
    auto it = v.find(name);
    if (it == v.end()) {
        if (required) return std::unexpected(common::missing_field(name));
        return {};
    }
    auto r = common::FromJson<T>::read(*it);
    if (!r) return std::unexpected("`" + std::string(name) + "`: " + r.error());
    out = std::move(*r);
    return {};
}

std::expected<void, std::string> pairs(const Json& v, std::string_view name, std::vector<Pair>& out) {
    auto it = v.find(name);
    if (it == v.end()) return {};
    if (!it->is_array())
        return std::unexpected("`" + std::string(name) + "`: " + common::invalid_type(*it, "a sequence"));
    for (const auto& element : *it) {
        auto p = pair_from_json(element);
        if (!p) return std::unexpected("`" + std::string(name) + "`: " + p.error());
        out.push_back(std::move(*p));
    }
    return {};
}

}  // namespace
}  // namespace quorvy::mcp_client

auto quorvy::common::FromJson<quorvy::mcp_client::ServerConfig>::read(const Json& v)
    -> Result<quorvy::mcp_client::ServerConfig> {
    using namespace quorvy::mcp_client;
    if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
    ServerConfig c;
    std::expected<void, std::string> ok;
    if (!(ok = member(v, "id", c.id, true)) || !(ok = member(v, "name", c.name, true)) ||
        !(ok = member(v, "transport", c.transport, true)) || !(ok = member(v, "command", c.command)) ||
        !(ok = member(v, "args", c.args)) || !(ok = member(v, "cwd", c.cwd)) || !(ok = pairs(v, "env", c.env)) ||
        !(ok = member(v, "url", c.url)) || !(ok = pairs(v, "headers", c.headers)) ||
        !(ok = member(v, "connector", c.connector)))
        return std::unexpected(ok.error());
    return c;
}
