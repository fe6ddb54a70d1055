#pragma once
// The engine's data layer for vault rows: queueing them for push (size cap,
// folding of repeated updates, key epoch), the staging table of remote rows
// waiting for an unlocked vault, the device-local vault facts, and the
// bookkeeping vault sync needs. Payloads are opaque text here.
//
// Every operation runs on a connection lent by SyncDb::with_conn; only
// invalidate opens a transaction of its own. Errors are the database's text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::vault_records {

using Json = common::json::Json;

inline constexpr std::string_view kEntityType = "vault_records";
inline constexpr std::string_view kMetaItemId = "__meta__";
inline constexpr std::string_view kOversizeKey = "oversize_items";
// Largest payload, in bytes, that is queued; one byte more is refused.
inline constexpr std::size_t kPayloadCap = 90000;

// One vault_incoming row (received_at is not carried).
struct StagedChange {
    std::int64_t seq = 0;
    std::string item_id;
    std::string source;
    bool deleted = false;
    std::string data;
    std::optional<std::string> vault_id;
    std::optional<std::int64_t> version;
    std::optional<std::int64_t> server_seq;
    std::int64_t updated_at = 0;

    bool operator==(const StagedChange&) const = default;
};

// Queues one vault row for push, folding earlier queued upserts of the item.
// A payload over the cap is recorded in the oversize record instead and
// still succeeds. Does not wake the scope's task.
std::expected<void, std::string> enqueue(Connection& conn, std::string_view scope_id, std::string_view item_id,
                                         std::string_view op, std::string_view vault_id, std::string_view payload,
                                         std::optional<std::int64_t> base_version);

// The scope's key epoch: the epoch of a version-2 key block, else 1.
std::expected<std::uint64_t, std::string> current_key_epoch(Connection& conn, std::string_view scope_id);

// version and server_seq of the vault_items row with that id, each only when given.
std::expected<void, std::string> adopt_bookkeeping(Connection& conn, std::string_view item_id,
                                                   std::optional<std::int64_t> version,
                                                   std::optional<std::int64_t> server_seq);

std::expected<std::int64_t, std::string> mirror_count(Connection& conn, std::string_view scope_id);
std::expected<std::int64_t, std::string> staged_count(Connection& conn);
std::expected<std::optional<std::int64_t>, std::string> staged_oldest_received_at(Connection& conn);
// Each staged item once, the item whose first row arrived first leading.
std::expected<std::vector<std::string>, std::string> staged_item_ids(Connection& conn);
std::expected<std::vector<StagedChange>, std::string> staged_for(Connection& conn, std::string_view item_id);
std::expected<void, std::string> clear_staged(Connection& conn, const std::vector<std::int64_t>& seqs);

// Deletes acknowledged tombstones older than the cutoff that have no queued op.
std::expected<std::int64_t, std::string> sweep_tombstones(Connection& conn, std::string_view scope_id,
                                                          std::int64_t cutoff_ms);
// Drops the scope's queued rows, every staged row, its sync_state rows and
// the migration marks, in one transaction.
std::expected<void, std::string> invalidate(Connection& conn, std::string_view scope_id);
// Moves the vault rows of one scope id to another.
std::expected<void, std::string> restamp_scope_in(Connection& conn, std::string_view old_scope,
                                                  std::string_view new_scope);

// Item id -> refused payload length; empty when absent or unreadable.
std::expected<Json, std::string> oversize_map(Connection& conn);
std::expected<std::optional<std::string>, std::string> device_get(Connection& conn, std::string_view key);
std::expected<void, std::string> device_set(Connection& conn, std::string_view key, std::string_view value);

}  // namespace quorvy::sync::vault_records
