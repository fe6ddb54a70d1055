#pragma once
// Remote apply: writes one change that another device made into the local
// tables, decided by the service's order number (server_seq), never by clocks.
// Vault rows are only staged; vault sync merges them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync {
struct RemoteChange;
}

namespace quorvy::sync::remote {

using Json = common::json::Json;

enum class ApplyOutcome {
    Applied,   // written or staged (also when the write matched no row)
    Skipped,   // the local row already reflects this order number, or the takeover stash kept it
    Deferred,  // the outbox still holds a local op of this entity
};

// Runs on a connection the caller borrowed through SyncDb::with_conn; each
// statement commits by itself unless the caller opened a transaction.
// The change is taken by value: a caller done with it moves it in, and its data is not copied.
std::expected<ApplyOutcome, std::string> apply_remote_change(Connection& conn, std::string_view scope_id,
                                                             RemoteChange change);

// Removes a member "sort_key" from an object; its text when it was a string, else "V".
std::string take_sort_key(Json& data);

// The local table of an entity type; unknown types go to "collections" with an error line.
std::string_view client_table_for(std::string_view entity_type);

// Inserts one vault_incoming row; received_at is now.
std::expected<void, std::string> stage_incoming(Connection& conn, std::string_view item_id, std::string_view source,
                                                bool deleted, std::string_view data,
                                                const std::optional<std::string>& vault_id, std::int64_t version,
                                                std::optional<std::int64_t> server_seq, std::int64_t updated_at);

// Whether the outbox holds an op of this entity in this scope.
std::expected<bool, std::string> entity_has_pending(Connection& conn, std::string_view scope_id,
                                                    std::string_view entity_type, std::string_view entity_id);

}  // namespace quorvy::sync::remote
