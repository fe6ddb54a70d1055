#pragma once
// Content links waiting for the front end: at most 32, in arrival order.
#include <vector>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"

namespace quorvy::content_link {

// A parsed content link in the JSON form the front end receives.
using ContentLink = nlohmann::json;

struct Inbox {
    common::Guarded<std::vector<ContentLink>> links;
};

}  // namespace quorvy::content_link
