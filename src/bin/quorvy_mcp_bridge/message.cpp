#include "bin/quorvy_mcp_bridge/bridge.hpp"
#include "bin/quorvy_mcp_bridge/text.hpp"

namespace quorvy_mcp_bridge {
namespace {

const Json* member(const Json* v, std::string_view name) {
    if (v == nullptr || !v->is_object()) return nullptr;
    const auto it = v->find(name);
    return it == v->end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

} // namespace

ClientName CLIENT_NAME;

void remember_client_name(std::string_view name) {
    std::lock_guard guard(CLIENT_NAME.lock);
    CLIENT_NAME.value = std::string(text::first_chars(name, 128));
}

std::optional<std::string> client_name() {
    std::lock_guard guard(CLIENT_NAME.lock);
    return CLIENT_NAME.value;
}

LineOutcome read_line(std::string_view line) {
    LineOutcome outcome;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::valid_utf8(line)) {
        outcome.kind = LineOutcome::Kind::unreadable;
        return outcome;
    }
    const std::string_view body = text::trim(line);
    if (body.empty()) return outcome;
    auto parsed = text::parse_json(body);
    if (!parsed) {
        outcome.kind = LineOutcome::Kind::parse_error;
        return outcome;
    }
    outcome.kind = LineOutcome::Kind::message;
    Message& m = outcome.message;
    const Json* root = &*parsed;
    if (const Json* id = member(root, "id")) m.id = *id;
    m.method = string_at(member(root, "method")).value_or("");
    const Json* params = member(root, "params");
    m.protocol_version =
        string_at(member(member(params, "_meta"), "io.modelcontextprotocol/protocolVersion")).value_or("");
    if (m.method == "tools/call" || m.method == "prompts/get") m.name = string_at(member(params, "name"));
    else if (m.method == "resources/read") m.name = string_at(member(params, "uri"));
    if (m.method == "initialize") m.client_name = string_at(member(member(params, "clientInfo"), "name"));
    m.body = std::string(body);
    return outcome;
}

std::vector<std::pair<std::string, std::string>> request_headers(const Message& m, const std::string& token,
                                                                  const std::optional<std::string>& client_name) {
    std::vector<std::pair<std::string, std::string>> headers{
        {"Content-Type", "application/json"},
        {"Accept", "application/json, text/event-stream"},
        {"MCP-Protocol-Version", encode_header(m.protocol_version)},
        {"Mcp-Method", encode_header(m.method)},
        {"Authorization", "Bearer " + token},
        {"User-Agent", client_name ? encode_header(*client_name) + " (via quorvy-mcp-bridge)" : "quorvy-mcp-bridge"},
    };
    if (m.name) headers.emplace_back("Mcp-Name", encode_header(*m.name));
    return headers;
}

} // namespace quorvy_mcp_bridge
