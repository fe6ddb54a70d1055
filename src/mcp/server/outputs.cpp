/*
 * Checks a JSON value against a schema by walking both together, and describes the first mismatch
 * with the path that leads to it. Each level tests the value itself before its members or
 * elements, for which check calls itself with a longer path. Schema keywords that are not looked
 * at here, or that have an unexpected shape, set no limit.
 */
#include "mcp/server/outputs.hpp"

#include "common/json_canonical.hpp"
#include "common/json_compare.hpp"

namespace quorvy::mcp::outputs {

using common::json::Json;

bool one_type_matches(std::string_view type_name, const Json& value) {
    if (type_name == "null") return value.is_null();
    if (type_name == "boolean") return value.is_boolean();
    if (type_name == "integer") return value.is_number_integer();
    // Numbers the strict reader keeps as their lexeme (1.50, 1e2) are numbers too.
    if (type_name == "number") return common::json::is_number(value);
    if (type_name == "string") return value.is_string();
    if (type_name == "array") return value.is_array();
    if (type_name == "object") return value.is_object();
    return true;
}

namespace {

// An array of type names is a choice, so ["string","null"] accepts either, and an empty array
// accepts nothing. A `type` that is neither string nor array is ignored.
bool type_ok(const Json& type, const Json& value) {
    if (type.is_string()) return one_type_matches(type.get_ref<const std::string&>(), value);
    if (type.is_array()) {
        for (const auto& member : type)
            if (member.is_string() && one_type_matches(member.get_ref<const std::string&>(), value)) return true;
        return false;
    }
    return true;
}

std::string member_path(std::string_view path, std::string_view key) {
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

}  // namespace

std::optional<std::string> check(const Json& schema, const Json& value, std::string_view path) {
    // Ends the recursion for schemas that are not objects, such as a boolean or an `items` given
    // as an array: they accept any value.
    if (!schema.is_object()) return std::nullopt;

    if (auto type = schema.find("type"); type != schema.end() && !type_ok(*type, value))
        return std::string(path) + " has the wrong type";

    if (auto allowed = schema.find("enum"); allowed != schema.end() && allowed->is_array()) {
        bool found = false;
        for (const auto& member : *allowed)
            if (common::json::deep_equal(member, value)) {
                found = true;
                break;
            }
        if (!found) return std::string(path) + " is not one of the allowed values";
    }

    const auto properties = schema.find("properties");
    // Guards the uses of `properties` below, since the iterator may be at the end or lead to
    // something that is not an object.
    const bool has_properties = properties != schema.end() && properties->is_object();
    if (value.is_object()) {
        if (auto required = schema.find("required"); required != schema.end() && required->is_array()) {
            for (const auto& member : *required) {
                const std::string key = member.is_string() ? member.get<std::string>() : std::string();
                if (!value.contains(key)) return member_path(path, key) + " is missing";
            }
        }
        // Only a literal false closes the object; a schema given here is not applied. If
        // `properties` is absent, each member counts as extra.
        if (auto extra = schema.find("additionalProperties");
            extra != schema.end() && extra->is_boolean() && !extra->get<bool>()) {
            for (auto it = value.begin(); it != value.end(); ++it)
                if (!has_properties || !properties->contains(it.key()))
                    return member_path(path, it.key()) + " is not in the schema";
        }
        if (has_properties) {
            for (auto it = properties->begin(); it != properties->end(); ++it) {
                auto member = value.find(it.key());
                // An optional member may be absent; a required one has already been reported
                // above.
                if (member == value.end()) continue;
                if (auto problem = check(it.value(), *member, member_path(path, it.key()))) return problem;
            }
        }
    }

    // With path "out" and a schema asking for strings in `files`, the value {"files":["a",3]}
    // passes at index 0 and is reported as "out.files[1] has the wrong type".
    if (auto items = schema.find("items"); items != schema.end() && value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) {
            std::string item_path(path);
            item_path += '[';
            item_path += std::to_string(i);
            item_path += ']';
            if (auto problem = check(*items, value[i], item_path)) return problem;
        }
    }
    return std::nullopt;
}

}  // namespace quorvy::mcp::outputs
