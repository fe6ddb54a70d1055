// The result schema check over random schemas and values: it never crashes,
// answers the same twice, and every answer names a place under the root path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "mcp/server/outputs.hpp"

namespace outputs = quorvy::mcp::outputs;
using quorvy::common::json::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The schema, a line feed, then the value.
    const auto split = input.find('\n');
    if (split == std::string_view::npos) return 0;
    const Json schema = Json::parse(input.substr(0, split), nullptr, /*allow_exceptions=*/false);
    const Json value = Json::parse(input.substr(split + 1), nullptr, /*allow_exceptions=*/false);
    if (schema.is_discarded() || value.is_discarded()) return 0;

    const auto first = outputs::check(schema, value, "$");
    if (outputs::check(schema, value, "$") != first) std::abort();
    if (first && !first->starts_with("$")) std::abort();
    // A value always conforms to a schema that is not an object, and to the empty one.
    if (outputs::check(Json::array(), value, "$") || outputs::check(Json::object(), value, "$")) std::abort();
    if (schema.is_object())
        for (auto it = schema.begin(); it != schema.end(); ++it)
            if (it.key() == "type" && it->is_string()) (void)outputs::one_type_matches(it->get<std::string>(), value);
    return 0;
}
