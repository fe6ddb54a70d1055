/*
 * Carries a tool call from permission to finished result. call_tool passes through authorize, the
 * rate limiter, the argument and scope checks, then hands the arguments to the native host or the
 * bus and shapes what comes back. A step that refuses ends the call there, after noting a row in
 * the activity log. Failures become tool results through tool_error_for; unknown or ungranted
 * tools become a JSON-RPC error instead. The arguments are moved away at the hand-off, so whatever
 * needs them has to run before it.
 */
#include "mcp/server/dispatch.hpp"

#include "common/log.hpp"
#include "mcp/server/capability.hpp"
#include "mcp/server/outputs.hpp"
#include "mcp/server/registry.hpp"
#include "mcp/server/resources.hpp"

namespace quorvy::mcp::dispatch {

namespace {

auto log() { return common::logger("quorvy::mcp::dispatch"); }

constexpr std::string_view DISABLED_MESSAGE =
    "This tool is turned off in Quorvy \u2192 Settings \u2192 MCP server. Ask the user to turn it on there.";
constexpr std::string_view SCOPE_MESSAGE =
    "Invalid arguments: scope must be \"personal\", \"personal/<workspaceId>\" or \"team:<teamId>\".";
constexpr std::string_view WITHHELD_MESSAGE =
    "The tool ran but its result did not match this server's declared output schema, so the result was withheld. "
    "Any change it made has already happened \u2014 read the current state before doing anything else, and do not "
    "simply retry.";

// The pointer aims into object, so it is valid only until that member is moved or erased. A
// non-object and an absent key both give null.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Removes a member the way the result's map does: the last member moves into
// the removed one's place. Gives the removed value.
std::optional<Json> swap_remove(Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    Json removed = std::move(*it);
    const bool last = std::next(it) == object.end();
    Json out = Json::object();
    std::optional<std::pair<std::string, Json>> moved;
    if (!last) {
        auto back = std::prev(object.end());
        moved.emplace(back.key(), std::move(*back));
    }
    // Removing b from a, b, c, d writes a, then d in b's slot, then c. When the key is the last
    // one, nothing is moved and the slot is just dropped.
    for (auto entry = object.begin(); entry != object.end(); ++entry) {
        if (entry.key() == key) {
            if (moved) out[moved->first] = std::move(moved->second);
            continue;
        }
        // The last member's old entry now holds a moved-from value, which would overwrite the one
        // already placed.
        if (moved && entry.key() == moved->first) continue;
        out[entry.key()] = std::move(*entry);
    }
    object = std::move(out);
    return removed;
}

bool type_matches(const Json& type, const Json& value) {
    if (type.is_string()) return outputs::one_type_matches(type.get_ref<const std::string&>(), value);
    if (type.is_array()) {
        for (const auto& t : type)
            if (t.is_string() && outputs::one_type_matches(t.get_ref<const std::string&>(), value)) return true;
        return false;
    }
    return true;
}

std::string pretty(const Json& value) {
    // dump throws on strings that are not valid UTF-8; the text block then falls back to an empty
    // object instead of failing the call.
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return "{}";
    }
}

void shape_scopes_list(const settings::Grants& grants, Json& v) {
    using registry::Surface;
    auto read = [&](Surface s) { return grants.surfaces[static_cast<std::size_t>(s)].read; };
    // Read on any one of the three leaves the list as it is; write alone does not count.
    if (read(Surface::Documents) || read(Surface::Boards) || read(Surface::Calendar)) return;
    if (!v.is_object()) return;
    auto scopes = v.find("scopes");
    if (scopes == v.end() || !scopes->is_array()) return;
    // Team names are only shown to agents that may read some team content.
    for (auto& entry : *scopes) {
        const Json* scope = member(entry, "scope");
        // The match is exact: "personal/w1" and an entry without a scope lose their label too.
        if (entry.is_object() && !(scope && *scope == "personal")) swap_remove(entry, "label");
    }
}

}  // namespace

// Looks at the top-level arguments only, in the order required, unknown, then type and enum, and
// stops at the first problem.
std::optional<std::string> argument_problem(const Json& schema, const Json& args) {
    if (!args.is_object()) return "arguments must be an object";
    if (const Json* required = member(schema, "required"); required && required->is_array())
        for (const auto& r : *required) {
            const std::string name = r.is_string() ? r.get<std::string>() : std::string();
            const Json* given = member(args, name);
            // A null counts as missing here; for an optional argument null goes on to the type
            // check below.
            if (!given || given->is_null()) return "missing required argument: " + name;
        }
    const Json* properties = member(schema, "properties");
    // Only a literal false closes the list. With no properties declared, a single argument is then
    // already unknown.
    if (const Json* extra = member(schema, "additionalProperties"); extra && *extra == false && !args.empty())
        for (const auto& [name, value] : args.items())
            if (!properties || !properties->is_object() || !properties->contains(name))
                return "unknown argument: " + name;
    if (properties && properties->is_object())
        for (const auto& [name, property] : properties->items()) {
            const Json* given = member(args, name);
            if (!given) continue;
            if (const Json* type = member(property, "type"); type && !type_matches(*type, *given))
                return "argument " + name + " has the wrong type";
            if (const Json* allowed = member(property, "enum"); allowed && allowed->is_array()) {
                bool found = false;
                for (const auto& a : *allowed) found = found || a == *given;
                if (!found) return "argument " + name + " is not one of the allowed values";
            }
        }
    return std::nullopt;
}

Json tool_error(std::string_view code, std::string_view message, const Json& extra) {
    Json structured = Json::object();
    structured["error"] = std::string(code);
    // Extra members are written after the code, so an "error" member in extra replaces it.
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) structured[key] = value;
    Json text = Json::object();
    text["type"] = "text";
    text["text"] = std::string(message);
    Json out = Json::object();
    out["content"] = Json::array({std::move(text)});
    out["structuredContent"] = std::move(structured);
    out["isError"] = true;
    return out;
}

Json tool_error_for(const registry::ToolDef& tool, std::string_view code, std::string_view message,
                    const Json& extra) {
    // A schema that demands, say, a "documents" member rejects the error object; structuredContent
    // is then erased, while content and isError remain.
    Json out = tool_error(code, message, extra);
    // Clients check structuredContent against the output schema, error or not.
    if (tool.output_schema)
        if (outputs::check(Json::parse(*tool.output_schema), out["structuredContent"], "$")) out.erase("structuredContent");
    return out;
}

Json with_resource_links(Json result, std::vector<Json> blocks) {
    if (blocks.empty() || !result.is_object()) return result;
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return result;
    for (auto& b : blocks) content->push_back(std::move(b));
    return result;
}

void record(activity::SharedActivity* log, std::string_view tool, bool allowed, std::optional<std::string_view> reason) {
    if (!log) return;
    if (auto locked = log->lock("activity log")) (*locked)->record(tool, allowed, reason);
}

std::expected<Json, RpcError> call_tool(const ToolCallCtx& ctx, const settings::Grants& grants, std::string_view name,
                                        Json args) {
    const Json empty = Json::object();
    // The three refusals share one answer, so a caller cannot tell a tool it lacks the grant for
    // from a name that does not exist. The log row keeps the real reason.
    auto unknown = [&](std::string_view reason) {
        record(ctx.activity, name, false, reason);
        return std::unexpected(RpcError{-32602, "Unknown tool"});
    };
    switch (capability::authorize(grants, name)) {
        case capability::Verdict::UnknownTool: return unknown("unknown_tool");
        case capability::Verdict::SurfaceNotGranted: return unknown("surface_not_granted");
        case capability::Verdict::DestructiveNotGranted: return unknown("destructive_not_granted");
        case capability::Verdict::Disabled:
            record(ctx.activity, name, false, "tool_disabled");
            // A disabled tool is answered openly, with its own error. authorize has already found
            // the name, so the lookup can be dereferenced.
            return tool_error_for(*registry::lookup(name)->tool, "tool_disabled", DISABLED_MESSAGE, empty);
        case capability::Verdict::Allowed: break;
    }
    const registry::ToolDef& tool = *registry::lookup(name)->tool;

    // The lock is held until this block ends, not during the hand-off, so a slow tool does not
    // hold up other calls' rate checks. An absent limiter or a lock that gives nothing skips this
    // step.
    if (ctx.limiter)
        if (auto limiter = ctx.limiter->lock("rate limiter")) {
            const auto verdict =
                (*limiter)->check(tool.surface, tool.access == registry::Access::Write, tool.destructive);
            if (verdict.over) {
                record(ctx.activity, name, false, "rate_limited");
                Json extra = Json::object();
                extra["retryAfterSeconds"] = verdict.retry_seconds;
                extra["bucket"] = ratelimit::bucket_name(*verdict.over);
                return tool_error_for(tool, "rate_limited", "Rate limited; retry in " + std::to_string(verdict.retry_seconds) + "s.",
                                  extra);
            }
        }

    if (auto problem = argument_problem(Json::parse(tool.input_schema), args)) {
        record(ctx.activity, name, false, "invalid_arguments");
        return tool_error_for(tool, "invalid_arguments", "Invalid arguments: " + *problem, empty);
    }
    // argument_problem tests type and enum but not the form of a scope, so its text is tested
    // here; a missing or non-string scope passes by.
    if (const Json* scope = member(args, "scope");
        scope && scope->is_string() && !resources::valid_scope(scope->get_ref<const std::string&>())) {
        record(ctx.activity, name, false, "invalid_arguments");
        return tool_error_for(tool, "invalid_arguments", SCOPE_MESSAGE, empty);
    }

    // The hand-off: the error object of a failure, none when not ready.
    std::expected<Json, std::optional<Json>> outcome;
    // Both routes fill outcome alike: a value on success, an error object when the tool failed, an
    // empty error when the host or bus is absent or not ready. Keep the last two apart, as they
    // are logged and worded differently below.
    if (registry::is_native(tool.surface)) {
        if (!ctx.native) {
            outcome = std::unexpected(std::nullopt);
        } else if (auto r = ctx.native->call_from(name, std::move(args), ToolCaller{ctx.session, ctx.agent})) {
            outcome = std::move(*r);
        } else if (r.error().is_not_ready()) {
            outcome = std::unexpected(std::nullopt);
        } else {
            Json error = Json::object();
            error["error"] = *r.error().code;
            error["message"] = r.error().message;
            outcome = std::unexpected(std::move(error));
        }
    } else if (!ctx.bus) {
        outcome = std::unexpected(std::nullopt);
    } else if (auto r = ctx.bus->call_in(name, std::move(args), ctx.agent, ctx.session)) {
        outcome = std::move(*r);
    } else {
        outcome = std::unexpected(std::move(r.error().error));
    }

    if (!outcome) {
        if (!outcome.error()) {
            record(ctx.activity, name, false, "not_ready");
            return tool_error_for(tool, "not_ready", NOT_READY_MESSAGE, empty);
        }
        // Logged as allowed although the tool failed: the flag records that the call was let
        // through, not that it succeeded.
        record(ctx.activity, name, true);
        const Json& error = *outcome.error();
        const Json* code = member(error, "error");
        const Json* message = member(error, "message");
        // The whole error object goes along as extra, so its other members reach
        // structuredContent.
        return tool_error_for(tool, code && code->is_string() ? code->get_ref<const std::string&>() : "tool_failed",
                          message && message->is_string() ? message->get_ref<const std::string&>()
                                                          : "The tool could not complete.",
                          error);
    }

    // Written before the output check, so a withheld result leaves two allowed rows, the second
    // with output_schema_mismatch as its reason.
    record(ctx.activity, name, true);
    Json v = std::move(*outcome);
    // Labels go before the text and structuredContent are built, so neither shows them.
    if (name == "scopes_list") shape_scopes_list(grants, v);

    std::vector<Json> images;
    // Images are taken out first, so "__images" is not held against the output schema and its data
    // is not repeated in the text block.
    if (auto attached = swap_remove(v, "__images"); attached && attached->is_array())
        for (auto& image : *attached) {
            const Json* data = member(image, "data");
            const Json* type = member(image, "mimeType");
            if (!data || !data->is_string() || !type || !(*type == "image/png" || *type == "image/jpeg")) continue;
            Json block = Json::object();
            block["type"] = "image";
            block["data"] = *data;
            block["mimeType"] = *type;
            images.push_back(std::move(block));
        }

    if (tool.output_schema) {
        if (auto mismatch = outputs::check(Json::parse(*tool.output_schema), v, "$")) {
            log()->warn("[mcp] {}: the result did not match its declared outputSchema ({}); withheld rather than "
                        "returned as conforming",
                        name, *mismatch);
            record(ctx.activity, name, true, "output_schema_mismatch");
            return tool_error_for(tool, "write_failed", WITHHELD_MESSAGE, empty);
        }
    }

    std::vector<Json> links;
    // Links are copied, so v keeps resourceLinks; this has to happen before v is moved into
    // structuredContent.
    if (const Json* listed = member(v, "resourceLinks"); listed && listed->is_array())
        links.assign(listed->begin(), listed->end());

    Json text = Json::object();
    text["type"] = "text";
    text["text"] = pretty(v);
    Json out = Json::object();
    out["content"] = Json::array({std::move(text)});
    out["structuredContent"] = std::move(v);
    out["isError"] = false;
    // The inner call runs first: one text, two images and one link give four content blocks in
    // that order.
    return with_resource_links(with_resource_links(std::move(out), std::move(images)), std::move(links));
}

}  // namespace quorvy::mcp::dispatch
