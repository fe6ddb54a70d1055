#pragma once
// Deep JSON equality for documents read through json_canonical.hpp: objects
// are equal with the same member names and equal values whatever their
// order, arrays element by element, numbers by their JSON form (1 and 1.0
// differ, a number held as its lexeme compares by that lexeme).
#include "common/json.hpp"

namespace quorvy::common::json {

bool deep_equal(const Json& a, const Json& b);

}  // namespace quorvy::common::json
