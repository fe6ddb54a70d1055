/*
 * Turns refused ops into the payload the front end receives: make settles the error text once,
 * to_json renders one op, and event_payload collects them in the order given.
 */
#include "sync/engine/rejection.hpp"

#include <algorithm>

namespace quorvy::sync::rejection {
namespace {

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    });
}

}  // namespace

RejectedOp RejectedOp::make(std::string entity_id, std::string entity_type, std::optional<std::string_view> error) {
    RejectedOp op{std::move(entity_id), std::move(entity_type), {}};
    // An absent error, "" and " \n" all become kNoReason, since all_of holds for an empty range; "
    // denied " stays as it is, spaces included.
    op.error = (!error || blank(*error)) ? std::string(kNoReason) : std::string(*error);
    return op;
}

Json RejectedOp::to_json() const {
    Json out = Json::object();
    out["entityId"] = entity_id;
    out["entityType"] = entity_type;
    out["error"] = error;
    return out;
}

Json event_payload(std::string_view scope_id, const std::vector<RejectedOp>& rejected) {
    Json list = Json::array();
    for (const auto& op : rejected) list.push_back(op.to_json());
    Json out = Json::object();
    out["workspaceId"] = std::string(scope_id);
    out["rejected"] = std::move(list);
    return out;
}

}  // namespace quorvy::sync::rejection
