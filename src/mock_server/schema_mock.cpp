#include "mock_server/schema_mock.hpp"

#include <algorithm>

#include "mock_server/unicode_text.hpp"

namespace quorvy::mock_server::schema_mock {

namespace {

std::string pretty(const Json& value, std::string_view fallback) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return std::string(fallback);
    }
}

// Takes one value from the document's budget; false once it is spent.
bool take_value(Context& ctx) {
    if (ctx.values_left == 0) return false;
    --ctx.values_left;
    return true;
}

// An element of an array node or array document: the bare value of a single
// child, or the object of several.
Json element_of(const std::vector<SchemaNode>& children, Context& ctx) {
    if (children.size() == 1) return generate_node_value(children.front(), ctx);
    return generate_object_nodes(children, ctx);
}

Json array_of(const std::vector<SchemaNode>& children, std::uint32_t length, Context& ctx) {
    Json out = Json::array();
    if (children.empty()) return out;
    length = std::min(length, kMaxArrayItems);
    for (std::uint32_t i = 0; i < length && ctx.values_left > 0; ++i) out.push_back(element_of(children, ctx));
    return out;
}

std::uint32_t array_length(const SchemaNode& node, Rng& rng) {
    const std::uint32_t length = node.min_items.value_or(2);
    if (node.max_items && *node.max_items > length)
        return std::uniform_int_distribution<std::uint32_t>(length, *node.max_items)(rng);
    return length;
}

Json reference(const SchemaNode& node, Context& ctx) {
    if (!node.ref_schema_id || node.ref_schema_id->empty()) return nullptr;
    const std::string& id = *node.ref_schema_id;
    if (ctx.ref_chain.contains(id) || ctx.ref_chain.size() >= kMaxRefDepth) return nullptr;
    auto found = ctx.schemas.find(id);
    if (found == ctx.schemas.end()) return nullptr;
    ctx.ref_chain.insert(id);
    Json document = generate_schema_item(*found->second, ctx);
    ctx.ref_chain.erase(id);
    return document;
}

Json leaf(const SchemaNode& node, std::string_view type, Context& ctx) {
    if (!node.enum_values.empty()) {
        const auto i = std::uniform_int_distribution<std::size_t>(0, node.enum_values.size() - 1)(ctx.rng);
        return coerce_type(type, node.enum_values[i]);
    }
    const std::string_view fixed = node.value ? trim_white_space(*node.value) : std::string_view{};
    if (!fixed.empty()) {
        std::string expanded = expand_template(fixed, ctx.rng);
        if (expanded.find("{{") == std::string::npos) return coerce_type(type, expanded);
    }
    return coerce_type(type, sample_text(type, node.name.value_or(""), ctx.rng));
}

}  // namespace

Context::Context(const SchemasDataset& dataset, Rng& random) : rng(random) {
    for (const auto& item : dataset.items) schemas.insert_or_assign(item.id, &item);
}

std::string generate_for_schema_id(std::string_view schema_id, const SchemasDataset& schemas) {
    auto found = std::find_if(schemas.items.begin(), schemas.items.end(),
                              [&](const SchemaItem& item) { return item.id == schema_id; });
    if (found == schemas.items.end()) {
        Json error = Json::object();
        error["error"] = "Schema not found: " + std::string(schema_id);
        try {
            return error.dump(2, ' ', false, Json::error_handler_t::replace);
        } catch (const Json::exception&) {
            return R"({"error":"Schema not found"})";
        }
    }
    Context ctx(schemas, thread_rng());
    return pretty(generate_schema_item(*found, ctx), "{}");
}

Json generate_schema_item(const SchemaItem& item, Context& ctx) {
    if (item.root_type && *item.root_type == "array") return array_of(item.nodes, 2, ctx);
    return generate_object_nodes(item.nodes, ctx);
}

Json generate_object_nodes(const std::vector<SchemaNode>& nodes, Context& ctx) {
    Json out = Json::object();
    for (const auto& node : nodes) {
        const std::string_view name = trim_white_space(node.name ? std::string_view(*node.name) : std::string_view{});
        if (name.empty()) continue;
        out[std::string(name)] = generate_node_value(node, ctx);
    }
    return out;
}

Json generate_node_value(const SchemaNode& node, Context& ctx) {
    if (!take_value(ctx)) return nullptr;
    const std::string_view type = node.type ? std::string_view(*node.type) : std::string_view("string");
    if (type == "object") return generate_object_nodes(node.children, ctx);
    if (type == "array") return array_of(node.children, array_length(node, ctx.rng), ctx);
    if (type == "ref") return reference(node, ctx);
    if (type == "null") return nullptr;
    return leaf(node, type, ctx);
}

}  // namespace quorvy::mock_server::schema_mock
