#pragma once
// Where an item lives: an item is one top-level extension record with every
// record that belongs to it (its parent_id subtree, the rows attached through
// "$.scope_id" and the "::body" companions). Collecting an item, the checks
// every move makes, and the item moves between the personal cloud scope, this
// device and a team scope. The commands over them are in moves_commands.hpp.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/db/connection.hpp"
#include "sync/engine/engine.hpp"
#include "sync/records/ext_records.hpp"

namespace quorvy::sync::item_location {

using Json = common::json::Json;

inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kNotTopLevel = "not_top_level";
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kWrongAccount = "wrong_account";
inline constexpr std::string_view kEntityType = "extension_documents";

// "personal:<user id>", "device:<user id>", "team:<team id>"; no check on the id.
std::string cloud_scope(std::string_view user_id);
std::string device_scope(std::string_view user_id);
std::string team_scope(std::string_view team_id);

// One extension_documents row as the moves read it.
struct ItemRow {
    std::string id;
    std::string record_type;
    std::optional<std::string> parent_id;
    std::string sort_key;
    Json data;  // null when the stored text is not JSON
    std::int64_t version = 0;
    std::int64_t updated_at = 0;
    bool deleted = false;
};

// One row selected as id, record_type, parent_id, sort_key, data, version,
// updated_at, deleted.
ItemRow read_item_row(const Statement& stmt);

// The item of `root_id` in one scope under one extension, in one statement:
// the root first, then ascending id. Unknown roots give an empty list.
std::expected<std::vector<ItemRow>, std::string> collect_item_rows(Connection& conn, std::string_view scope_id,
                                                                   std::string_view extension_id,
                                                                   std::string_view root_id,
                                                                   bool include_tombstones);

// "not_found" unless the first row is the root; "not_top_level" when it has a parent.
std::expected<void, std::string> require_top_level(const std::vector<ItemRow>& rows, std::string_view root_id);

records::RecordInput record_input(const ItemRow& row);

// A copy of the sign-in settings when `user_id` is the signed-in user:
// "signed_out" without settings, "wrong_account" for anyone else.
std::expected<engine::AuthCfg, std::string> signed_in_as(engine::EngineState& engine, std::string_view user_id);

// Outbox rows queued in the scope for the item's live rows.
std::expected<std::int64_t, std::string> pending_ops_in_scope(Connection& conn, std::string_view scope_id,
                                                              std::string_view extension_id,
                                                              std::string_view root_id);

// ---- to this device (each runs inside the caller's transaction) ----

// Re-homes the rows from the personal to the device scope; drops their queued
// ops and, when deleting from the cloud, queues one delete each.
std::expected<std::vector<std::string>, std::string> rescope_to_device_in(Connection& conn,
                                                                          std::string_view user_id,
                                                                          const std::vector<ItemRow>& rows,
                                                                          bool delete_from_cloud);
std::expected<std::vector<std::string>, std::string> move_to_device_in(Connection& conn, std::string_view user_id,
                                                                       std::string_view extension_id,
                                                                       std::string_view root_id);
std::expected<std::vector<std::string>, std::string> copy_to_device_in(Connection& conn, std::string_view user_id,
                                                                       std::string_view extension_id,
                                                                       std::string_view root_id);
// Every live "documents" and "task-manager" row of the personal scope.
std::expected<std::int64_t, std::string> copy_cloud_scope_to_device_in(Connection& conn, std::string_view user_id);

// ---- personal scope to a team (inside the caller's transaction) ----

std::expected<std::vector<std::string>, std::string> move_to_team_local_in(Connection& conn,
                                                                           std::string_view user_id,
                                                                           std::string_view extension_id,
                                                                           std::string_view root_id,
                                                                           std::string_view team_id);

// ---- this device to the cloud ----

inline constexpr std::size_t kMaxAtomicRows = 500;
inline constexpr std::size_t kMaxFieldsBytes = 250000;
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kServerWithoutAtomic = "server_without_atomic";
// The service applied the batch but the local commit failed: the cloud holds
// the item while this device still keeps it in the device scope.
inline constexpr std::string_view kCloudHoldsItem = "cloud_holds_item";

// One upsert per snapshot row, in row order, into the personal scope, all
// written as of `stamp`, the time of the move: putting this device's copy
// into the cloud is a write of its own.
std::vector<Mutation> cloud_mutations(std::string_view user_id, std::string_view extension_id,
                                      const std::vector<ItemRow>& rows, std::int64_t stamp);

// Whether the answer proves every row was applied atomically:
// "server_without_atomic", "refused:<reason>" or "missing_ack:<id>". Merged
// fields are no refusal: the service kept newer values of its own, which the
// pull brings.
std::expected<void, std::string> accepted_atomically(const std::vector<ItemRow>& snapshot,
                                                     std::optional<bool> atomic_rejected,
                                                     const std::vector<PushAckWire>& results);

// Re-homes the item as it is now from the device to the personal scope with
// the acknowledged versions; rows changed since the snapshot get follow-up
// ops. Inside the caller's transaction; answers the rows re-homed.
std::expected<std::int64_t, std::string> commit_move_to_cloud(Connection& conn, std::string_view user_id,
                                                              std::string_view extension_id,
                                                              std::string_view root_id,
                                                              const std::vector<ItemRow>& snapshot,
                                                              const std::vector<PushAckWire>& results);

}  // namespace quorvy::sync::item_location
