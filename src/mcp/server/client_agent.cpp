/*
 * Works out which AI client sent a request and keeps a tally of the clients and tool surfaces in
 * use. Names come from the request's _meta, from what ClientNames remembered for the session, or
 * from the User-Agent header; caller_agent maps them to an agent kind, note_request to a tally
 * key. ClientNames and the tally set each sit behind their own lock. Tally keys gather
 * process-wide until drain takes them out.
 */
#include "mcp/server/client_agent.hpp"

#include <set>

#include "common/text.hpp"
#include "mcp/server/protocol.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/transport.hpp"
#include "mcp/server/usage_tally.hpp"

namespace quorvy::mcp {

namespace {

using common::json::Json;

// /params/_meta/"io.modelcontextprotocol/clientInfo"/name, when a string.
std::optional<std::string> meta_client_name(const Json& body) {
    // Each level's type is tested before the next find, so a body of any other shape gives no name
    // instead of throwing.
    if (!body.is_object()) return std::nullopt;
    auto params = body.find("params");
    if (params == body.end() || !params->is_object()) return std::nullopt;
    auto meta = params->find("_meta");
    if (meta == params->end() || !meta->is_object()) return std::nullopt;
    auto info = meta->find(protocol::META_CLIENT_INFO);
    if (info == meta->end() || !info->is_object()) return std::nullopt;
    auto name = info->find("name");
    if (name == info->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

}  // namespace

namespace client_agent {

void ClientNames::remember(std::string_view session, std::string_view name) {
    auto locked = names_.lock("client names");
    if (!locked) return;
    // At 256 sessions the map is emptied before the insert, even when this session is already in
    // it. For a forgotten session caller_agent falls through to the User-Agent.
    if ((*locked)->size() >= MAX_NAMES) (*locked)->clear();
    (**locked)[std::string(session)] = std::string(name.substr(0, MAX_NAME_LENGTH));
}

std::optional<std::string> ClientNames::name_of(std::string_view session) {
    auto locked = names_.lock("client names");
    if (!locked) return std::nullopt;
    auto it = (*locked)->find(session);
    if (it == (*locked)->end()) return std::nullopt;
    // The name is copied out while the lock is held, so the caller keeps no reference into the
    // map.
    return it->second;
}

std::size_t ClientNames::size() {
    auto locked = names_.lock("client names");
    return locked ? (*locked)->size() : 0;
}

std::optional<std::string> initialize_client_name(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    auto info = params.find("clientInfo");
    if (info == params.end() || !info->is_object()) return std::nullopt;
    auto name = info->find("name");
    if (name == info->end() || !name->is_string()) return std::nullopt;
    return name->get<std::string>();
}

std::optional<std::string> agent_of(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> PATTERNS[] = {
        {"codex", "codex"},   {"claude", "claude"}, {"cursor", "cursor"},       {"grok", "grok"},
        {"gemini", "gemini"}, {"antigravity", "gemini"}, {"copilot", "copilot"},
    };
    // The patterns are lowercase, so the name must be too: "Antigravity 1.2" matches "antigravity"
    // and gives "gemini".
    const std::string lowered = common::ascii_lower(name);
    for (const auto& [pattern, kind] : PATTERNS)
        if (lowered.find(pattern) != std::string::npos) return std::string(kind);
    return std::nullopt;
}

std::optional<std::string> caller_agent(const transport::HttpRequest& request, const Json& body, ClientNames* names) {
    // A name that matches no pattern does not end the search: with "my-tool" in _meta, no session
    // name and "codex-cli" as User-Agent, the result is "codex".
    if (auto name = meta_client_name(body))
        if (auto kind = agent_of(*name)) return kind;
    if (auto session = request.header("mcp-session-id")) {
        if (names)
            if (auto name = names->name_of(*session))
                if (auto kind = agent_of(*name)) return kind;
    }
    if (auto ua = request.header("user-agent")) return agent_of(*ua);
    return std::nullopt;
}

}  // namespace client_agent

namespace usage_tally {

namespace {

common::Guarded<std::set<std::string>>& noted() {
    // Built on first use and shared by the whole process, so the tally outlives one server run.
    static common::Guarded<std::set<std::string>> keys;
    return keys;
}

std::optional<std::string_view> surface_key(registry::Surface surface) {
    using registry::Surface;
    switch (surface) {
        case Surface::Documents: return "mcp.surface.documents";
        case Surface::Memory: return "mcp.surface.memory";
        case Surface::Boards: return "mcp.surface.boards";
        case Surface::Calendar: return "mcp.surface.calendar";
        case Surface::Collections: return "mcp.surface.collections";
        case Surface::Terminal: return "mcp.surface.terminal";
        case Surface::Graph: return "mcp.surface.graph";
        case Surface::Attachments: return "mcp.surface.attachments";
        case Surface::Browser: return "mcp.surface.browser";
        case Surface::Artifacts: return "mcp.surface.artifacts";
        case Surface::Agents: return "mcp.surface.agents";
        case Surface::Drive:
        case Surface::DriveTrash:
        case Surface::DriveShare: return "mcp.surface.drive";
        case Surface::Schedules: return "mcp.surface.schedules";
        case Surface::Screen: return "mcp.surface.screen";
        case Surface::Any: return std::nullopt;
    }
    return std::nullopt;
}

std::string_view client_key(const std::optional<std::string>& name) {
    static constexpr std::pair<std::string_view, std::string_view> PATTERNS[] = {
        {"claude-code", "mcp.client.claude-code"}, {"claude code", "mcp.client.claude-code"},
        {"codex", "mcp.client.codex"},             {"claude", "mcp.client.claude-desktop"},
        {"cursor", "mcp.client.cursor"},           {"gemini", "mcp.client.gemini"},
        {"grok", "mcp.client.grok"},
    };
    if (name) {
        const std::string lowered = common::ascii_lower(*name);
        // Order matters: "claude-code/2.0" contains "claude" too, and would count as
        // claude-desktop if the shorter pattern came first.
        for (const auto& [pattern, key] : PATTERNS)
            if (lowered.find(pattern) != std::string::npos) return key;
    }
    return "mcp.client.other";
}

}  // namespace

void note_request(const transport::HttpRequest& request, const Json& body, client_agent::ClientNames* names) {
    if (!body.is_object()) return;
    auto method = body.find("method");
    // A method that is not a string also compares unequal and is skipped.
    if (method == body.end() || *method != "tools/call") return;
    auto params = body.find("params");
    if (params == body.end() || !params->is_object()) return;
    auto tool = params->find("name");
    if (tool == params->end() || !tool->is_string()) return;
    auto found = registry::lookup(tool->get_ref<const std::string&>());
    if (!found) return;
    auto surface = surface_key(found->tool->surface);
    // A tool of Surface::Any has no key, and its call leaves the client uncounted as well.
    if (!surface) return;

    // Unlike the agent kind, the first name found is final.
    std::optional<std::string> name = meta_client_name(body);
    if (!name)
        if (auto session = request.header("mcp-session-id"); session && names) name = names->name_of(*session);
    // An unrecognised _meta name thus counts as mcp.client.other even when the User-Agent holds
    // "codex".
    if (!name) name = request.header("user-agent");

    // The set keeps one copy of a key: ten calls to Boards tools from one client leave two keys.
    auto locked = noted().lock("usage tally");
    if (!locked) return;
    (*locked)->emplace(*surface);
    (*locked)->emplace(client_key(name));
}

std::vector<std::string> drain() {
    auto locked = noted().lock("usage tally");
    if (!locked) return {};
    std::set<std::string> taken;
    // Swapping under the lock empties the tally in one step, so a key is handed out once and comes
    // back only after a new request notes it. The set's order makes the result sorted.
    taken.swap(**locked);
    return {taken.begin(), taken.end()};
}

}  // namespace usage_tally

}  // namespace quorvy::mcp
