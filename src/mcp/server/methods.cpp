// The JSON-RPC methods: the legacy handler with its handshake, and the
// dispatch of the workspace methods shared by both protocol generations.
#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <mutex>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "mcp/server/capability.hpp"
#include "mcp/server/client_agent.hpp"
#include "mcp/server/dispatch.hpp"
#include "mcp/server/protocol.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/transport.hpp"

namespace quorvy::mcp::transport {

namespace {

// Serves both as the largest page and as the page size when the client gives none that can be
// used.
constexpr std::size_t MAX_PAGE = 50;

HttpResponse error_answer(std::uint16_t status, const Json& id, std::int32_t code, std::string_view message) {
    return HttpResponse{std::nullopt, errors::error_response(id, code, message), status};
}

// The pointer leads into `object` and lasts only as long as that object is neither changed nor
// destroyed. Null means a missing key or a value that is no object; a key that holds JSON null
// still gives a pointer, which is how handle_legacy tells an id of null from no id.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

dispatch::ToolCallCtx call_ctx(const ServerCtx& ctx, std::optional<std::string> agent,
                               std::optional<std::string> session) {
    return {ctx.limiter, ctx.activity, ctx.bus, ctx.native, std::move(agent), std::move(session)};
}

Json initialize_result(const ServerCtx& ctx, std::string_view revision) {
    Json listed = Json::object();
    // The legacy handshake promises no change notices, since handle_legacy does not pass
    // subscriptions/listen on.
    listed["listChanged"] = false;
    Json capabilities = Json::object();
    capabilities["tools"] = listed;
    capabilities["resources"] = listed;
    Json info = Json::object();
    info["name"] = "Quorvy";
    info["version"] = ctx.version;
    Json out = Json::object();
    out["protocolVersion"] = std::string(revision);
    out["capabilities"] = std::move(capabilities);
    out["serverInfo"] = std::move(info);
    out["instructions"] = registry::INSTRUCTIONS;
    return out;
}

// The decimal position a cursor stands for: URL-safe Base64 without "=", then
// an unsigned number with at most one leading "+".
std::optional<std::size_t> decode_cursor(std::string_view cursor) {
    auto bytes = common::base64::decode(cursor, common::base64::Alphabet::url_safe, common::base64::Padding::forbidden);
    if (!bytes) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!common::is_valid_utf8(text)) return std::nullopt;
    // from_chars accepts no plus sign, so one is dropped here: "+12" gives 12, while "++12" still
    // fails below.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "12x" stops at the x and is refused, and so is a
    // value beyond 64 bits.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(value);
}

// The inverse of decode_cursor: position 50 becomes the text "50" and then the cursor "NTA".
std::string encode_cursor(std::size_t position) {
    return common::base64::encode(std::to_string(position), common::base64::Alphabet::url_safe,
                                  common::base64::Padding::forbidden);
}

std::size_t page_size(const Json& params) {
    const Json* size = member(params, "pageSize");
    if (!size) return MAX_PAGE;
    // Usable sizes are clamped, others fall back to the full page: 0 gives 1, 20 gives 20, 200
    // gives 50, and -3 or the string "10" gives 50.
    std::uint64_t n = 0;
    if (size->is_number_unsigned()) n = size->get<std::uint64_t>();
    else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(size->get<std::int64_t>());
    else return MAX_PAGE;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, MAX_PAGE));
}

// Keeps the order of first appearance. Each value is searched for in the whole target, which suits
// short lists such as scopes.
void append_unique(Json& into, const Json* from) {
    if (!from || !from->is_array()) return;
    for (const auto& v : *from)
        if (std::find(into.begin(), into.end(), v) == into.end()) into.push_back(v);
}

// The serialized tools/list answer for one set of listed tools and one server
// version, split where the request's id goes. The tools and their schemas are
// fixed texts, so the listed set and the version decide every other byte.
struct ListText {
    std::string before, after;
};

constexpr std::size_t MAX_LIST_TEXTS = 64;

// Answers from a kept text and puts the id into it, so a repeated request builds no tool JSON. The
// kept texts are shared by all calls in the process, which is why the mutex guards each access to
// the map.
HttpResponse tools_list(const ServerCtx& ctx, const Json& id) {
    std::string key = ctx.version;
    // Marks where the version ends and the flags begin. With version "1.2" and three tools of
    // which the second is refused, the key is "1.2", a zero byte and "101".
    key.push_back('\0');
    // This must stay the same test, over the same registry, as in fresh_tools_list. If they
    // differed, one key could stand for texts that list different tools.
    for (const auto& tool : registry::TOOLS)
        key.push_back(capability::authorize(ctx.grants, tool.name) == capability::Verdict::Allowed ? '1' : '0');

    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const ListText>, std::less<>> kept;
    std::shared_ptr<const ListText> text;
    {
        std::lock_guard lock(mutex);
        // The copied pointer keeps the text alive once the lock is released, even if another
        // thread clears the map meanwhile.
        if (auto it = kept.find(key); it != kept.end()) text = it->second;
    }
    if (!text) {
        // Built without holding the lock, so two threads may make the same text at once. The later
        // emplace then leaves the first entry in place, and each thread answers from the text it
        // made.
        const std::string whole = serialize_response(*fresh_tools_list(ctx, nullptr).body);
        // Found only if the id is serialized without spaces and between two other members. If the
        // envelope's layout changes, the search fails and each request gets a freshly built answer
        // instead.
        constexpr std::string_view slot = ",\"id\":null,";
        const std::size_t at = whole.find(slot);
        if (at == std::string::npos) return fresh_tools_list(ctx, id);
        auto made = std::make_shared<ListText>();
        // The slot has 11 characters. Taking off the last 5, "null,", leaves the first half ending
        // in "id": with its colon, and the second half starts at the comma after null.
        made->before = whole.substr(0, at + slot.size() - 5);
        made->after = whole.substr(at + slot.size() - 1);
        text = made;
        std::lock_guard lock(mutex);
        // At the limit all texts are dropped at once and built again on demand. Answers being
        // assembled hold their own pointer and are not disturbed.
        if (kept.size() >= MAX_LIST_TEXTS) kept.clear();
        kept.emplace(std::move(key), text);
    }
    // Serialized as JSON, so a string id brings its quotes and escapes along and a number goes in
    // bare.
    const std::string id_text = serialize_response(id);
    std::string body;
    body.reserve(text->before.size() + id_text.size() + text->after.size());
    body.append(text->before).append(id_text).append(text->after);
    HttpResponse answer{std::nullopt, std::nullopt, 200};
    answer.text = std::move(body);
    return answer;
}

HttpResponse tools_call(const ServerCtx& ctx, const Json& id, const Json& params,
                        const std::optional<std::string>& agent, const std::optional<std::string>& session) {
    const Json* name = member(params, "name");
    const Json* args = member(params, "arguments");
    // A missing or non-string name is passed on as an empty name and missing arguments as an empty
    // object, leaving the verdict on both to the dispatcher.
    auto result = dispatch::call_tool(call_ctx(ctx, agent, session), ctx.grants,
                                      name && name->is_string() ? name->get_ref<const std::string&>() : "",
                                      args ? *args : Json::object());
    if (!result) return error_answer(400, id, result.error().code, result.error().message);
    return ok(ctx.version, id, std::move(*result));
}

HttpResponse resources_list(const ServerCtx& ctx, const Json& id, const Json& params) {
    std::size_t position = 0;
    // A cursor that is not a string is passed over and the listing starts at 0, whereas a string
    // that fails to decode is an error.
    if (const Json* cursor = member(params, "cursor"); cursor && cursor->is_string() && !cursor->empty()) {
        auto decoded = decode_cursor(cursor->get_ref<const std::string&>());
        if (!decoded) return error_answer(400, id, -32602, "Invalid params");
        position = *decoded;
    }
    const std::size_t size = page_size(params);

    Json all = Json::array(), consulted = Json::array(), unavailable = Json::array();
    // Both tools run again for each page, without an agent or session. A cursor is an index into
    // the joined list, so the order of these two names must not change between pages.
    for (std::string_view tool : {"documents_tree", "boards_list"}) {
        auto result = dispatch::call_tool(call_ctx(ctx, std::nullopt, std::nullopt), ctx.grants, tool, Json::object());
        // A tool that fails adds nothing and does not fail the listing; the other tool's resources
        // are still returned.
        if (!result || (*result)["isError"] == true) continue;
        const Json* structured = member(*result, "structuredContent");
        if (!structured) continue;
        if (const Json* listed = member(*structured, "resources"); listed && listed->is_array())
            for (const auto& r : *listed) all.push_back(r);
        append_unique(consulted, member(*structured, "scopesConsulted"));
        append_unique(unavailable, member(*structured, "scopesUnavailable"));
    }

    Json page = Json::array();
    for (std::size_t i = position; i < all.size() && page.size() < size; ++i) page.push_back(all[i]);
    // With 120 resources and pages of 50, cursor 100 yields 20 items and next becomes 120, so no
    // further cursor is sent. A position past the end gives an empty page and also ends the
    // listing.
    const std::size_t next = position < all.size() ? position + page.size() : position;
    Json result = Json::object();
    result["resources"] = std::move(page);
    result["scopesConsulted"] = std::move(consulted);
    result["scopesUnavailable"] = std::move(unavailable);
    if (next < all.size()) result["nextCursor"] = encode_cursor(next);
    protocol::with_cache_hints(result);
    return ok(ctx.version, id, std::move(result));
}

HttpResponse subscriptions_listen(const ServerCtx& ctx, const Json& id, const Json& params) {
    const Json* wanted = member(params, "notifications");
    auto wants = [&](std::string_view key) {
        const Json* flag = wanted ? member(*wanted, key) : nullptr;
        // Only a JSON true counts; 1 or "true" leaves the notice unwanted.
        return flag && *flag == true;
    };
    const bool tools = wants("toolsListChanged"), resources = wants("resourcesListChanged");
    if (!tools && !resources) return error_answer(400, id, -32602, "Invalid params");
    // A server without a hub and a hub that grants no registration end alike, in the 503 below.
    auto registration = ctx.hub && *ctx.hub ? (*ctx.hub)->register_stream(tools, resources)
                                            : std::optional<subscriptions::Registration>();
    if (!registration) return error_answer(503, id, 1002, "No subscription stream is available");
    HttpResponse answer{std::nullopt, std::nullopt, 200};
    // The answer has no body; the plan takes over the registration and carries the request's id
    // and the two choices to whatever writes the stream.
    answer.stream = std::make_shared<subscriptions::StreamPlan>(
        subscriptions::StreamPlan{std::move(*registration), id, tools, resources});
    return answer;
}

}  // namespace

// Builds the answer from the registry, leaving out tools the grants do not allow. tools_list calls
// it with a null id to get the text it splits, so the result may depend only on the version, the
// grants and the id.
HttpResponse fresh_tools_list(const ServerCtx& ctx, const Json& id) {
    Json tools = Json::array();
    for (const auto& tool : registry::TOOLS)
        if (capability::authorize(ctx.grants, tool.name) == capability::Verdict::Allowed)
            tools.push_back(registry::tool_json(tool));
    Json result = Json::object();
    result["tools"] = std::move(tools);
    protocol::with_cache_hints(result);
    return ok(ctx.version, id, std::move(result));
}

// Only tools/call receives the agent and session. Names are matched exactly, and an unknown one
// gives 404 with the JSON-RPC code for an unknown method.
HttpResponse dispatch_method(const ServerCtx& ctx, const Json& id, std::string_view method, const Json& params,
                             const std::optional<std::string>& agent, const std::optional<std::string>& session) {
    if (method == "tools/list") return tools_list(ctx, id);
    if (method == "tools/call") return tools_call(ctx, id, params, agent, session);
    if (method == "resources/list") return resources_list(ctx, id, params);
    if (method == "resources/read") return resources_read(ctx, id, params);
    if (method == "server/discover") return ok(ctx.version, id, protocol::discover_result(ctx.version));
    if (method == "subscriptions/listen") return subscriptions_listen(ctx, id, params);
    return error_answer(404, id, -32601, "Method not found");
}

// Checks the envelope, then sorts out notifications, then picks the method. `revision` is used
// only to answer initialize; the workspace methods are served alike for each legacy revision.
HttpResponse handle_legacy(const ServerCtx& ctx, const Json& message, std::string_view revision,
                           const std::optional<std::string>& agent, const std::optional<std::string>& session) {
    const Json* method = member(message, "method");
    const Json* jsonrpc = member(message, "jsonrpc");
    if (!method || !method->is_string() || !jsonrpc || *jsonrpc != "2.0")
        return error_answer(400, nullptr, -32600, "Invalid request");
    const Json* id = member(message, "id");
    // A message without an id is a notification: it gets 202 with no body, and no method runs,
    // whatever its name. An initialize sent this way therefore creates no session.
    if (!id) return HttpResponse{std::nullopt, std::nullopt, 202};
    const Json* given = member(message, "params");
    const Json params = given ? *given : Json::object();
    const std::string& name = method->get_ref<const std::string&>();

    if (name == "ping") {
        Json out = Json::object();
        out["jsonrpc"] = "2.0";
        out["id"] = *id;
        out["result"] = Json::object();
        return HttpResponse{std::nullopt, std::move(out), 200};
    }
    if (name == "initialize") {
        auto uuid = common::uuid_v4();
        if (!uuid) return error_answer(500, *id, -32603, "Internal error");
        std::string session_id;
        for (char c : *uuid)
            if (c != '-') session_id.push_back(c);
        // Must come before session_id is moved into the response below. A client that gives no
        // usable name still gets its session, just without a remembered name.
        if (ctx.client_names)
            if (auto client = client_agent::initialize_client_name(params)) ctx.client_names->remember(session_id, *client);
        Json out = Json::object();
        out["jsonrpc"] = "2.0";
        out["id"] = *id;
        out["result"] = initialize_result(ctx, revision);
        return HttpResponse{std::move(session_id), std::move(out), 200};
    }
    // dispatch_method also knows server/discover and subscriptions/listen; this list keeps them
    // from legacy clients, who get "Method not found" for both.
    if (name == "tools/list" || name == "tools/call" || name == "resources/list" || name == "resources/read")
        return dispatch_method(ctx, *id, name, params, agent, session);
    return error_answer(404, *id, -32601, "Method not found");
}

}  // namespace quorvy::mcp::transport
