#pragma once
// The outbox as the push reads and settles it: batches within the size
// budget, deletion of acknowledged rows, the push bookkeeping in sync_state,
// and the parking of batches the service refused for good.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/cloud_target.hpp"
#include "sync/db/connection.hpp"
#include "sync/engine/rejection.hpp"

namespace quorvy::sync::remote {

// Up to `limit` rows of the scope in queue order, skipping the entity ids of
// `excluded_ids` (a JSON array of texts), cut at the push size budget.
std::expected<std::vector<Mutation>, std::string> pending_outbox_except(Connection& conn,
                                                                        std::string_view workspace_id,
                                                                        std::uint32_t limit,
                                                                        std::string_view excluded_ids);

// Adds to each upsert's "set" the members the pull reads back from the
// service's copy and that the queued diff may lack: the sort key, a
// request's collection, a variable scope's name, and a record's extension,
// type and parent. Members already in "set" are kept; values come from the
// local rows.
std::expected<void, std::string> carry_pull_members(Connection& conn, std::vector<Mutation>& batch);

std::expected<void, std::string> delete_outbox_rows(Connection& conn, const std::vector<std::int64_t>& seqs);

// Raises last_acked_outbox_seq (never lowers it) and stamps last_push_at.
std::expected<void, std::string> set_last_acked(Connection& conn, std::string_view workspace_id,
                                                std::string_view target, std::int64_t seq);

// Moves the batch's rows to outbox_parked in one transaction; one refused op
// per distinct entity, in batch order.
std::expected<std::vector<rejection::RejectedOp>, std::string> park_outbox_batch(Connection& conn,
                                                                                 const std::vector<Mutation>& batch,
                                                                                 std::uint16_t http_status,
                                                                                 std::string_view reason);

}  // namespace quorvy::sync::remote
