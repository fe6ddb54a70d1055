#pragma once
// The workspace records store: the seven workspace family tables, their sync
// bookkeeping and the outbox rows that every synchronised change appends in
// the same transaction; the snapshot write and assembly, device preferences
// and the workspace wipe.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::store {

using Json = common::json::Json;

inline constexpr std::size_t kOutboxOpCap = 250000;

// One outbox op that was not queued because its fields text was over the cap.
struct DroppedOp {
    std::string workspace_id;
    std::string entity_type;
    std::string entity_id;
    std::size_t bytes = 0;
};

// What a write reports besides success: the ops it had to drop for size.
struct WriteReport {
    std::vector<DroppedOp> dropped;
};

// Epoch milliseconds of the wall clock, 0 before 1970.
std::int64_t now_ms();

// Queues one op inside the caller's transaction. An op over the cap is logged,
// recorded in `report` when given, and not queued; that still succeeds.
std::expected<void, std::string> append_outbox(Connection& conn, std::string_view workspace_id,
                                               std::string_view entity_type, std::string_view entity_id,
                                               std::string_view op, const Json& fields,
                                               std::optional<std::int64_t> base_version,
                                               WriteReport* report = nullptr);

// The id the item is stored under; an item without a usable "id" gets a
// fresh UUIDv7, written into it when it is an object.
std::expected<std::string, std::string> entity_id(Json& item);

// {"set": ..., "unset": [...]} for an upsert of `updated` over `old`.
Json field_diff(const Json* old, const Json& updated);

struct Family {
    std::string_view table;
    std::string_view entity_type;
};

struct FamilyItem {
    std::string id;
    Json data;
    std::optional<std::string> parent;
};

// Old id -> new id for items whose id already belonged to another workspace
// and that were stored under a fresh id instead.
using IdRemap = std::unordered_map<std::string, std::string>;

// Brings one family table of one workspace in line with `items`, inside the
// caller's transaction.
std::expected<void, std::string> sync_family(Connection& conn, Family family, std::string_view workspace_id,
                                             std::vector<FamilyItem>& items,
                                             std::optional<std::string_view> parent_column, bool record_outbox,
                                             WriteReport* report = nullptr, IdRemap* remapped = nullptr);

std::expected<std::int64_t, std::string> family_count(Connection& conn, std::string_view table,
                                                      std::string_view workspace_id);

std::expected<void, std::string> upsert_variable_scope(Connection& conn, std::string_view workspace_id,
                                                       std::string_view scope, const Json& value,
                                                       bool skip_empty_arrays, bool record_outbox,
                                                       WriteReport* report = nullptr);

// Stores a workspace snapshot in one transaction (a savepoint when the caller
// already holds one); nothing of it stays when it fails.
std::expected<void, std::string> write_snapshot(Connection& conn, std::string_view workspace_id,
                                                const Json& snapshot, bool skip_empty_arrays, bool record_outbox,
                                                WriteReport* report = nullptr);

std::expected<std::vector<Json>, std::string> load_family(Connection& conn, std::string_view table,
                                                          std::string_view workspace_id);
std::expected<Json, std::string> assemble_snapshot(Connection& conn, std::string_view workspace_id);

// Removes one workspace's local rows in one transaction (a savepoint inside
// the caller's). The rebuild form (full off) keeps extension records with an
// empty server_seq, sync cursors, preferences and the migration marker.
std::expected<void, std::string> wipe_workspace_rows(Connection& conn, std::string_view workspace_id, bool full);

// Wipe (rebuild form) and write as one unit: a failed write leaves the
// workspace as it was. Queues no outbox op.
std::expected<void, std::string> rebuild_from_snapshot(Connection& conn, std::string_view workspace_id,
                                                       const Json& snapshot);

std::expected<std::optional<std::string>, std::string> get_device_pref(Connection& conn,
                                                                        std::string_view workspace_id,
                                                                        std::string_view key);
// A null value deletes the preference.
std::expected<void, std::string> set_device_pref(Connection& conn, std::string_view workspace_id,
                                                 std::string_view key, const std::optional<std::string>& value);

// Transaction on the lent connection: BEGIN DEFERRED at the outermost level,
// a savepoint when the caller already holds a transaction. Rolls back unless
// committed.
class Transaction {
public:
    static std::expected<Transaction, std::string> begin(Connection& conn);
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    std::expected<void, std::string> commit();

private:
    Transaction(Connection& conn, bool nested) : conn_(&conn), nested_(nested) {}
    Connection* conn_;
    bool nested_;
    bool open_ = true;
};

}  // namespace quorvy::sync::store
