#pragma once
// The program's JSON value: objects keep their members in insertion order, so
// records go out with their members in the order they were written.
#include <nlohmann/json.hpp>

namespace quorvy::common::json {

using Json = nlohmann::ordered_json;

// An empty object with room for `members` members. A growing object copies its
// members (their keys are const, so they cannot move): a large value put in
// before the list grows is copied whole.
inline Json object_with_room(std::size_t members) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(members);
    return out;
}

}  // namespace quorvy::common::json
