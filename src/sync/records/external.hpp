#pragma once
// The git target's view of a workspace's outbox: how far it reaches and how
// far the git target has taken it.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/db/connection.hpp"

namespace quorvy::sync::external {

std::expected<std::int64_t, std::string> outbox_max_seq(Connection& conn, std::string_view workspace_id);
// Keeps the larger of the stored and the given mark; always moves last_push_at.
std::expected<void, std::string> git_ack_into(Connection& conn, std::string_view workspace_id, std::int64_t seq);

}  // namespace quorvy::sync::external
