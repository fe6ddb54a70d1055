// Connecting: the transport, the handshake with its paged tool listing, and
// filing the session.
#include "common/text.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/rpc/rpc.hpp"

namespace quorvy::mcp_client {
namespace {

constexpr std::string_view kAuthPrefix = "auth_required:";

std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += std::max<std::size_t>(1, common::utf8_step(text, at).length);
    return std::string(text.substr(0, std::min(at, text.size())));
}

bool hint_is_true(const Json& tool, const char* name) {
    auto a = tool.find("annotations");
    if (a == tool.end() || !a->is_object()) return false;
    auto h = a->find(name);
    return h != a->end() && h->is_boolean() && h->get<bool>();
}

std::expected<Transport, std::string> start_transport(const ServerConfig& config, const PairResolver& resolve) {
    if (config.transport == "http") {
        auto headers = resolve(config.headers);
        if (!headers) return std::unexpected(headers.error());
        auto conn = http::HttpConn::make(config.url, std::move(*headers));
        if (!conn) return std::unexpected(conn.error());
        return Transport(std::shared_ptr<http::HttpConn>(std::move(*conn)));
    }
    if (config.transport == "stdio") {
        const std::string command(common::trim(config.command));
        if (command.empty()) return std::unexpected(std::string(kNoCommand));
        auto env = resolve(config.env);
        if (!env) return std::unexpected(env.error());
        auto conn = stdio::StdioConn::start(command, config.args, config.cwd, *env);
        if (!conn) return std::unexpected(conn.error());
        return Transport(std::move(*conn));
    }
    return std::unexpected(std::string(kUnknownTransport) + config.transport);
}

}  // namespace

std::optional<Json> tool_entry(const std::string& server_name, const Json& tool) {
    if (!tool.is_object()) return std::nullopt;
    auto name = tool.find("name");
    if (name == tool.end() || !name->is_string()) return std::nullopt;
    Json entry = Json::object();
    entry["name"] = rpc::model_tool_name(server_name, name->get_ref<const std::string&>());
    entry["tool"] = *name;
    auto description = tool.find("description");
    entry["description"] = description != tool.end() && description->is_string()
                               ? first_chars(description->get_ref<const std::string&>(), kMaxDescriptionChars)
                               : std::string();
    if (auto schema = tool.find("inputSchema"); schema != tool.end()) {
        entry["input_schema"] = *schema;
    } else {
        Json fallback = Json::object();
        fallback["type"] = "object";
        fallback["properties"] = Json::object();
        entry["input_schema"] = std::move(fallback);
    }
    entry["read_only"] = hint_is_true(tool, "readOnlyHint");
    entry["destructive"] = hint_is_true(tool, "destructiveHint");
    return entry;
}

std::expected<Json, std::string> handshake(Session& session, const std::string& name) {
    auto init = session.call("initialize", rpc::initialize_params(), kHandshakeTimeout);
    if (!init) return std::unexpected(init.error());
    if (auto* conn = std::get_if<std::shared_ptr<http::HttpConn>>(&session.transport); conn && init->is_object())
        if (auto v = init->find("protocolVersion"); v != init->end() && v->is_string())
            (*conn)->set_protocol_version(v->get_ref<const std::string&>());
    if (auto sent = session.notify("notifications/initialized"); !sent) return std::unexpected(sent.error());

    std::vector<Json> listed;
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < kMaxListPages; ++page) {
        Json params = Json::object();
        if (cursor) params["cursor"] = *cursor;
        auto result = session.call("tools/list", params, kHandshakeTimeout);
        if (!result) return std::unexpected(result.error());
        if (result->is_object()) {
            if (auto tools = result->find("tools"); tools != result->end() && tools->is_array())
                for (auto& tool : *tools) listed.push_back(std::move(tool));
            auto next = result->find("nextCursor");
            cursor = next != result->end() && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt;
        } else {
            cursor.reset();
        }
        if (!cursor || listed.size() > kMaxTools - 1) break;
    }

    Json out = Json::object();
    auto member_of = [&](const char* key) {
        if (init->is_object())
            if (auto it = init->find(key); it != init->end()) return *it;
        return Json(nullptr);
    };
    out["server"] = member_of("serverInfo");
    out["protocol"] = member_of("protocolVersion");
    Json tools = Json::array();
    for (std::size_t i = 0; i < listed.size() && i < kMaxTools; ++i)
        if (auto entry = tool_entry(name, listed[i])) tools.push_back(std::move(*entry));
    out["tools"] = std::move(tools);
    return out;
}

std::expected<Json, std::string> connect(ServerConfig config, const PairResolver& resolve) {
    // From here on the previous session of this id is gone, whatever happens.
    sessions::remove(config.id);
    auto transport = start_transport(config, resolve);
    if (!transport) return std::unexpected(transport.error());
    auto session = std::make_shared<Session>(config.name, config.url, std::move(*transport));
    auto result = handshake(*session, config.name);
    if (!result) {
        if (result.error().starts_with(kAuthPrefix)) return std::unexpected(std::string(kSignInNeeded));
        return std::unexpected(result.error());
    }
    sessions::put(config.id, std::move(session));
    return result;
}

std::expected<Json, std::string> mcp_client_connect(framework::AppHandle& app, ServerConfig config) {
    return connect(std::move(config),
                   [&app](const std::vector<Pair>& pairs) { return resolve_pairs(app, pairs); });
}

std::expected<Json, std::string> call_tool(const std::string& server_id, const std::string& tool, Json arguments) {
    auto session = sessions::find(server_id);
    if (!session) return std::unexpected(std::string(kNotConnected));
    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = arguments.is_object() ? std::move(arguments) : Json::object();
    return session->call("tools/call", params, kToolCallTimeout);
}

}  // namespace quorvy::mcp_client
