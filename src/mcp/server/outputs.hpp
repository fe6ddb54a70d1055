#pragma once
// The small JSON Schema subset that tool results are checked against (type,
// enum, required, additionalProperties false, properties, items), and the type
// rule that argument checks share with it.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quorvy::mcp::outputs {

// Whether `value` is of the JSON Schema type so named. "integer" is a number
// held as a whole number (3, not 3.0); an unknown type name matches anything.
bool one_type_matches(std::string_view type_name, const common::json::Json& value);

// Nothing when `value` conforms to `schema`, else the first mismatch as
// "<path> has the wrong type", "<path> is not one of the allowed values",
// "<path>.<key> is missing" or "<path>.<key> is not in the schema".
std::optional<std::string> check(const common::json::Json& schema, const common::json::Json& value,
                                 std::string_view path);

}  // namespace quorvy::mcp::outputs
