#pragma once
// The program's JSON value: objects keep their members in insertion order, so
// records go out with their members in the order they were written.
#include <nlohmann/json.hpp>

namespace quorvy::common::json {

using Json = nlohmann::ordered_json;

}  // namespace quorvy::common::json
