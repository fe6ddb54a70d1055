#include "mcp/server/resources.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "common/text.hpp"
#include "mcp/server/dispatch.hpp"
#include "mcp/server/protocol.hpp"
#include "mcp/server/transport.hpp"

namespace quorvy::mcp {

namespace resources {

namespace {

bool id_char(char c, bool resource) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') return true;
    return resource && (c == '.' || c == ':');
}

bool valid_id(std::string_view id, std::size_t max, bool resource) {
    if (id.empty() || id.size() > max) return false;
    for (char c : id)
        if (!id_char(c, resource)) return false;
    return true;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = common::hex_value(text[i + 1]), lo = common::hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!common::is_valid_utf8(out)) return std::nullopt;
    return out;
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 15]);
        }
    }
    return out;
}

bool valid_scope(std::string_view scope) {
    if (scope == "personal") return true;
    std::string_view id;
    if (scope.size() > 8 && scope.starts_with("personal/")) id = scope.substr(9);
    else if (scope.size() >= 5 && scope.starts_with("team:")) id = scope.substr(5);
    else return false;
    return valid_id(id, 64, false);
}

bool valid_resource_id(std::string_view id) { return valid_id(id, 200, true); }

std::string iso8601_from_ms(std::int64_t ms) {
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds{ms}};
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<milliseconds> tod{t - day};
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                  static_cast<int>(tod.seconds().count()), static_cast<int>(tod.subseconds().count()));
    return buf;
}

}  // namespace resources

namespace transport {

namespace {

struct Kind {
    std::string_view name, tool, id_arg, mime;
    double priority;
};
constexpr Kind KINDS[] = {
    {"documents", "document_read", "document_id", "text/markdown", 0.5},
    {"boards", "board_read", "board_id", "application/json", 0.4},
};

struct Address {
    const Kind* kind;
    std::string scope, id;
};

std::optional<Address> parse_uri(const Json& params) {
    const Json* uri = params.is_object() && params.contains("uri") ? &params["uri"] : nullptr;
    if (!uri || !uri->is_string()) return std::nullopt;
    std::string_view rest = uri->get_ref<const std::string&>();
    if (!rest.starts_with(resources::URI_SCHEME)) return std::nullopt;
    rest.remove_prefix(resources::URI_SCHEME.size());
    const auto first = rest.find('/');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = rest.find('/', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::string_view kind = rest.substr(0, first), scope = rest.substr(first + 1, second - first - 1),
                           id = rest.substr(second + 1);
    if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
    const Kind* found = nullptr;
    for (const auto& k : KINDS)
        if (k.name == kind) found = &k;
    if (!found) return std::nullopt;
    auto scope_text = resources::percent_decode(scope);
    auto id_text = resources::percent_decode(id);
    if (!scope_text || !id_text) return std::nullopt;
    if (!resources::valid_scope(*scope_text) || !resources::valid_resource_id(*id_text)) return std::nullopt;
    return Address{found, std::move(*scope_text), std::move(*id_text)};
}

std::optional<std::int64_t> millis_of(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer()) return value->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

HttpResponse resources_read(const ServerCtx& ctx, const Json& id, const Json& params) {
    const HttpResponse not_found{std::nullopt, errors::error_response(id, -32602, "Resource not found"), 400};
    auto address = parse_uri(params);
    if (!address) return not_found;

    Json args = Json::object();
    args[std::string(address->kind->id_arg)] = address->id;
    args["scope"] = address->scope;
    const dispatch::ToolCallCtx call{ctx.limiter, ctx.activity, ctx.bus, ctx.native, std::nullopt, std::nullopt};
    auto result = dispatch::call_tool(call, ctx.grants, address->kind->tool, std::move(args));
    if (!result || (*result)["isError"] == true) return not_found;

    const Json structured = result->contains("structuredContent") ? (*result)["structuredContent"] : Json(nullptr);
    const Json* text_member = structured.is_object() && structured.contains("text") ? &structured["text"] : nullptr;
    std::string text;
    if (text_member && text_member->is_string()) {
        text = text_member->get<std::string>();
    } else {
        try {
            text = structured.dump(2);
        } catch (const Json::exception&) {
            return HttpResponse{std::nullopt, errors::error_response(id, -32603, "Internal error"), 500};
        }
    }
    const bool note = structured.is_object() && structured.contains("agentNote") && structured["agentNote"] == true;

    Json annotations = Json::object();
    annotations["audience"] = note ? Json::array({"assistant"}) : Json::array({"user", "assistant"});
    annotations["priority"] = note ? 0.9 : address->kind->priority;
    if (auto ms = millis_of(structured.is_object() && structured.contains("updatedAt") ? &structured["updatedAt"]
                                                                                         : nullptr))
        annotations["lastModified"] = resources::iso8601_from_ms(*ms);

    Json content = Json::object();
    content["uri"] = std::string(resources::URI_SCHEME) + std::string(address->kind->name) + "/" +
                     resources::percent_encode(address->scope) + "/" + resources::percent_encode(address->id);
    content["mimeType"] = address->kind->mime;
    content["text"] = std::move(text);
    content["annotations"] = std::move(annotations);
    Json out = Json::object();
    out["contents"] = Json::array({std::move(content)});
    // Revision 2026-07-28 clients need cache hints on every read; a document
    // changes under the user's hands, so a read is stale at once.
    protocol::with_cache_hints(out, 0);
    return ok(ctx.version, id, std::move(out));
}

}  // namespace transport

}  // namespace quorvy::mcp
