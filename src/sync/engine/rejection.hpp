#pragma once
// Ops the sync service refused, as the front end hears of them in `sync:rejected`.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace quorvy::sync::rejection {

using Json = common::json::Json;

inline constexpr std::string_view kNoReason = "The server refused this change without giving a reason.";

struct RejectedOp {
    std::string entity_id;
    std::string entity_type;  // the local table name, not the wire name
    std::string error;

    // The error is kept as given unless absent or only white space.
    static RejectedOp make(std::string entity_id, std::string entity_type, std::optional<std::string_view> error);

    // {"entityId", "entityType", "error"}
    Json to_json() const;
    bool operator==(const RejectedOp&) const = default;
};

// {"workspaceId": scope, "rejected": [...]}
Json event_payload(std::string_view scope_id, const std::vector<RejectedOp>& rejected);

}  // namespace quorvy::sync::rejection
