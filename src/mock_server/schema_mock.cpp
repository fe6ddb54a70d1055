#include "mock_server/schema_mock.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "common/text.hpp"
#include "mock_server/unicode_text.hpp"

namespace quorvy::mock_server::schema_mock {

namespace {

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
    const SchemaItem* found = ctx.find_schema(id);
    if (!found) return nullptr;
    ctx.ref_chain.insert(id);
    Json document = generate_schema_item(*found, ctx);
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

struct NotPrintable {};

// The document written straight into its pretty-printed text, as the JSON
// writer's two-space form would print the tree of the same draws: no tree, one
// growing buffer.
class Writer {
public:
    Writer(std::string& out, Context& ctx) : out_(out), ctx_(ctx) {}

    void schema_item(const SchemaItem& item, std::size_t indent) {
        if (item.root_type && *item.root_type == "array") return array(item.nodes, 2, indent);
        object(item.nodes, indent);
    }

private:
    void object(const std::vector<SchemaNode>& nodes, std::size_t indent) {
        // A repeated name replaces the earlier value in its place: the tree keeps that order.
        if (has_repeated_name(nodes)) return tree(generate_object_nodes(nodes, ctx_), indent);
        bool first = true;
        for (const auto& node : nodes) {
            const std::string_view name = trim_white_space(node.name ? std::string_view(*node.name) : std::string_view{});
            if (name.empty()) continue;
            out_.append(first ? "{\n" : ",\n");
            first = false;
            out_.append(indent + 2, ' ');
            string(name);
            out_.append(": ");
            node_value(node, indent + 2);
        }
        close(first, '{', '}', indent);
    }

    void array(const std::vector<SchemaNode>& children, std::uint32_t length, std::size_t indent) {
        bool first = true;
        if (!children.empty()) {
            length = std::min(length, kMaxArrayItems);
            for (std::uint32_t i = 0; i < length && ctx_.values_left > 0; ++i) {
                out_.append(first ? "[\n" : ",\n");
                first = false;
                out_.append(indent + 2, ' ');
                if (children.size() == 1)
                    node_value(children.front(), indent + 2);
                else
                    object(children, indent + 2);
            }
        }
        close(first, '[', ']', indent);
    }

    void close(bool empty, char open, char end, std::size_t indent) {
        if (empty) {
            out_.push_back(open);
        } else {
            out_.push_back('\n');
            out_.append(indent, ' ');
        }
        out_.push_back(end);
    }

    void node_value(const SchemaNode& node, std::size_t indent) {
        if (!take_value(ctx_)) return out_.append("null"), void();
        const std::string_view type = node.type ? std::string_view(*node.type) : std::string_view("string");
        if (type == "object") return object(node.children, indent);
        if (type == "array") return array(node.children, array_length(node, ctx_.rng), indent);
        if (type == "ref") return reference(node, indent);
        if (type == "null") return out_.append("null"), void();
        leaf(node, type);
    }

    void reference(const SchemaNode& node, std::size_t indent) {
        const SchemaItem* item = nullptr;
        if (node.ref_schema_id && !node.ref_schema_id->empty()) {
            const std::string& id = *node.ref_schema_id;
            if (!ctx_.ref_chain.contains(id) && ctx_.ref_chain.size() < kMaxRefDepth) {
                item = ctx_.find_schema(id);
            }
        }
        if (!item) return out_.append("null"), void();
        const std::string& id = *node.ref_schema_id;
        ctx_.ref_chain.insert(id);
        schema_item(*item, indent);
        ctx_.ref_chain.erase(id);
    }

    void leaf(const SchemaNode& node, std::string_view type) {
        if (!node.enum_values.empty()) {
            const auto i = std::uniform_int_distribution<std::size_t>(0, node.enum_values.size() - 1)(ctx_.rng);
            return coerced(type, node.enum_values[i]);
        }
        const std::string_view fixed = node.value ? trim_white_space(*node.value) : std::string_view{};
        if (!fixed.empty()) {
            const std::string expanded = expand_template(fixed, ctx_.rng);
            if (expanded.find("{{") == std::string::npos) return coerced(type, expanded);
        }
        coerced(type, sample_text(type, node.name.value_or(""), ctx_.rng));
    }

    void coerced(std::string_view type, std::string_view text) {
        if (type != "null" && type != "number" && type != "integer" && type != "boolean") return string(text);
        const Json value = coerce_type(type, text);
        char digits[64];
        switch (value.type()) {
            case Json::value_t::null: out_.append("null"); break;
            case Json::value_t::boolean: out_.append(value.get<bool>() ? "true" : "false"); break;
            case Json::value_t::number_integer:
                out_.append(digits, std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr);
                break;
            case Json::value_t::number_float: {
                const double x = value.get<double>();
                if (!std::isfinite(x)) return out_.append("null"), void();
                out_.append(digits, nlohmann::detail::to_chars(digits, digits + sizeof digits, x));
                break;
            }
            default: tree(value, 0);
        }
    }

    // A JSON string as the writer escapes it (no ASCII-only form); text that is
    // not UTF-8 fails the document as the writer would.
    void string(std::string_view text) {
        if (!common::is_valid_utf8(text)) throw NotPrintable{};
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        std::size_t plain = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out_.append(text.substr(plain, i - plain));
            plain = i + 1;
            switch (c) {
                case '"': out_.append("\\\""); break;
                case '\\': out_.append("\\\\"); break;
                case '\b': out_.append("\\b"); break;
                case '\f': out_.append("\\f"); break;
                case '\n': out_.append("\\n"); break;
                case '\r': out_.append("\\r"); break;
                case '\t': out_.append("\\t"); break;
                default:
                    out_.append("\\u00");
                    out_.push_back(kHex[c >> 4]);
                    out_.push_back(kHex[c & 0x0F]);
            }
        }
        out_.append(text.substr(plain));
        out_.push_back('"');
    }

    // A value printed by the JSON writer itself, at this depth.
    void tree(const Json& value, std::size_t indent) {
        nlohmann::detail::serializer<Json> printer(nlohmann::detail::output_adapter<char>(out_), ' ');
        printer.dump(value, true, false, 2, static_cast<unsigned>(indent));
    }

    static bool has_repeated_name(const std::vector<SchemaNode>& nodes) {
        if (nodes.size() < 2) return false;
        constexpr std::size_t kFew = 32;
        if (nodes.size() <= kFew) {
            std::array<std::string_view, kFew> names;
            std::size_t count = 0;
            for (const auto& node : nodes) {
                if (!node.name) continue;
                const std::string_view name = trim_white_space(*node.name);
                if (name.empty()) continue;
                if (std::find(names.begin(), names.begin() + count, name) != names.begin() + count) return true;
                names[count++] = name;
            }
            return false;
        }
        std::unordered_set<std::string_view> seen;
        for (const auto& node : nodes) {
            if (!node.name) continue;
            const std::string_view name = trim_white_space(*node.name);
            if (!name.empty() && !seen.insert(name).second) return true;
        }
        return false;
    }

    std::string& out_;
    Context& ctx_;
};

}  // namespace

std::optional<std::string> write_schema_item(const SchemaItem& item, Context& ctx) {
    std::string out;
    out.reserve(1024);
    try {
        Writer(out, ctx).schema_item(item, 0);
    } catch (const Json::exception&) {
        return std::nullopt;
    } catch (const NotPrintable&) {
        return std::nullopt;
    }
    return out;
}

Context::Context(const SchemasDataset& dataset, Rng& random) : rng(random), dataset_(dataset) {}

const SchemaItem* Context::find_schema(const std::string& id) {
    if (!indexed_) {
        for (const auto& item : dataset_.items) by_id_.insert_or_assign(std::string_view(item.id), &item);
        indexed_ = true;
    }
    auto found = by_id_.find(id);
    return found == by_id_.end() ? nullptr : found->second;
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
    return write_schema_item(*found, ctx).value_or("{}");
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
