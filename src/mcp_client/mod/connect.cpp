// Connecting: the transport, the handshake with its paged tool listing, and
// filing the session.
#include <thread>

#include "common/text.hpp"
#include "mcp_client/presets/presets.hpp"
#include "vault/secure_storage.hpp"
#include "mcp_client/mcp_client.hpp"
#include "mcp_client/rpc/rpc.hpp"

namespace quorvy::mcp_client {
namespace {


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

std::optional<Json> tool_entry(const std::string& server_name, Json tool) {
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
        entry["input_schema"] = std::move(*schema);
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
    // The handshake's requests end within their time-out, streamed or not.
    auto init = session.call("initialize", rpc::initialize_params(), handshake_timeout(), true);
    if (!init) return std::unexpected(init.error());
    if (auto* conn = std::get_if<std::shared_ptr<http::HttpConn>>(&session.transport); conn && init->is_object())
        if (auto v = init->find("protocolVersion"); v != init->end() && v->is_string())
            (*conn)->set_protocol_version(v->get_ref<const std::string&>());
    // Only these two members of the answer are kept.
    Json out = Json::object();
    auto member_of = [&](const char* key) {
        if (init->is_object())
            if (auto it = init->find(key); it != init->end()) return std::move(*it);
        return Json(nullptr);
    };
    out["server"] = member_of("serverInfo");
    out["protocol"] = member_of("protocolVersion");
    init = Json();
    if (auto sent = session.notify("notifications/initialized"); !sent) return std::unexpected(sent.error());

    // Each page's first tools become entries as it arrives, until kMaxTools
    // were listed; the page itself is dropped before the next is asked for.
    Json tools = Json::array();
    std::size_t listed = 0;
    common::JsonSpend kept(kToolsBudget);
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < kMaxListPages; ++page) {
        Json params = Json::object();
        if (cursor) params["cursor"] = *cursor;
        auto result = session.call("tools/list", params, handshake_timeout(), true);
        if (!result) return std::unexpected(result.error());
        if (result->is_object()) {
            if (auto page_tools = result->find("tools"); page_tools != result->end() && page_tools->is_array())
                for (auto& tool : *page_tools) {
                    if (listed++ >= kMaxTools) break;
                    auto entry = tool_entry(name, std::move(tool));
                    if (!entry) continue;
                    if (!kept.add(common::json_cost(*entry)))
                        return std::unexpected(std::string(kToolsTooLarge) + kept.error());
                    tools.push_back(std::move(*entry));
                }
            auto next = result->find("nextCursor");
            cursor = next != result->end() && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt;
        } else {
            cursor.reset();
        }
        if (!cursor || listed > kMaxTools - 1) break;
    }

    out["tools"] = std::move(tools);
    return out;
}

namespace {

using MaybeTokens = std::optional<oauth::Tokens>;

// The sign-in connect sends: held, stored or carried over from the previous session.
std::expected<MaybeTokens, std::string> choose_sign_in(framework::AppHandle& app, const ServerConfig& config,
                                                       const std::string& slot, const std::string& owner,
                                                       MaybeTokens carried) {
    MaybeTokens held = held_for(slot, owner, config.url, config.connector);
    if (delete_pending(slot, owner)) return MaybeTokens();
    auto stored = load_tokens(app, slot, true);
    if (stored && !*stored && slot != config.id) stored = load_tokens(app, config.id, true);
    if (stored) {
        if (held) return held;
        if (*stored && tokens_fit(**stored, config.url, config.connector)) return stored;
        return MaybeTokens();
    }
    if (held) return held;
    if (carried) return carried;
    return std::unexpected(stored.error());
}

}  // namespace

std::expected<Json, std::string> connect_with(framework::AppHandle* app, ServerConfig config,
                                              const PairResolver& resolve) {
    if (google_gate::is_google(config.connector, config.url) && !google_gate::ALLOWED.load()) {
        sessions::remove(config.id);
        return std::unexpected(std::string(kGoogleOff));
    }
    // From here on the previous session of this id is gone, whatever happens.
    std::shared_ptr<Session> previous;
    for (auto& s : sessions::take_if([&](const std::string& key, const Session&) { return key == config.id; }))
        previous = std::move(s);
    const std::string owner = app ? secure_storage::backend_owner(*app) : std::string();
    MaybeTokens carried;
    if (previous && previous->auth && previous->auth->owner == owner && same_server(previous->url, config.url))
        carried = previous->auth->copy();
    previous.reset();

    auto transport = start_transport(config, resolve);
    if (!transport) return std::unexpected(transport.error());
    const std::string slot = token_slot(config.id, config.connector);
    MaybeTokens chosen;
    if (app) {
        auto picked = choose_sign_in(*app, config, slot, owner, std::move(carried));
        if (!picked) return std::unexpected(picked.error());
        chosen = std::move(*picked);
    }
    if (config.connector)
        if (auto preset = presets::preset(*config.connector))
            if (!chosen || !presets::granted(chosen->scope, preset->required_scope))
                return std::unexpected(std::string(kAuthRequired) + "Sign in with Google to use " + config.name + ".");
    std::unique_ptr<Auth> auth;
    if (auto* conn = std::get_if<std::shared_ptr<http::HttpConn>>(&*transport); conn && chosen && app) {
        (*conn)->set_bearer(chosen->access_token);
        auto store = std::make_unique<VaultTokens>(*app, slot, config.url, owner, sign_out_gen(slot, owner));
        auth = std::make_unique<Auth>(owner, std::move(store), std::move(*chosen));
    }
    auto session = std::make_shared<Session>(config.name, config.url, slot, std::move(auth), std::move(*transport));
    auto result = handshake(*session, config.name);
    if (!result) {
        if (result.error().starts_with(kAuthRequired)) return std::unexpected(std::string(kSignInNeeded));
        return std::unexpected(result.error());
    }
    if (google_gate::is_google(config.connector, config.url) && !google_gate::ALLOWED.load())
        return std::unexpected(std::string(kGoogleOff));
    if (session->auth) std::thread(keep_fresh, std::weak_ptr<Session>(session)).detach();
    sessions::put(config.id, std::move(session));
    return result;
}

std::expected<Json, std::string> connect(ServerConfig config, const PairResolver& resolve) {
    return connect_with(nullptr, std::move(config), resolve);
}

std::expected<Json, std::string> mcp_client_connect(framework::AppHandle& app, ServerConfig config) {
    return connect_with(&app, std::move(config),
                        [&app](const std::vector<Pair>& pairs) { return resolve_pairs(app, pairs); });
}

std::expected<Json, std::string> call_tool(const std::string& server_id, const std::string& tool, Json arguments) {
    auto session = sessions::find(server_id);
    if (!session) return std::unexpected(std::string(kNotConnected));
    if (!google_gate::ALLOWED.load() && google_gate::session_is_google(*session))
        return std::unexpected(std::string(kGoogleOff));
    Json params = Json::object();
    params["name"] = tool;
    params["arguments"] = arguments.is_object() ? std::move(arguments) : Json::object();
    return session->call("tools/call", params, tool_call_timeout());
}

}  // namespace quorvy::mcp_client
