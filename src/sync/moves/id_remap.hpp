#pragma once
// Re-keying moved records: a plan of old ids to fresh ids, the mapping of
// references and of ids inside JSON, and the move of the signed-out scope's
// records into a signed-in account's personal scope.
//
// A record id ending in "::body" is the companion of the record named by the
// part before it; a companion's new id is always its owner's new id followed
// by "::body".
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::records {

inline constexpr std::string_view kLocalPersonalScope = "personal:local";
inline constexpr std::string_view kCompanionSuffix = "::body";
inline constexpr std::string_view kNotPersonalTarget =
    "invalid_target_scope: signed-out records move only into a personal:<id> scope";

struct IdRemap {
    // Old id to new id.
    std::map<std::string, std::string> planned;
    // Old ids of the rows that actually move.
    std::set<std::string> migrating;

    // None for none; the planned id for a migrating id; any other id unchanged.
    // Every migrating id must be planned.
    std::optional<std::string> remap_ref(const std::optional<std::string>& id) const;
};

// Plans a new id for `old_id` (a fresh UUIDv4, or the owner's new id plus
// "::body" for a companion); planning an id again gives the same answer.
// Never touches `migrating`. Fails only when no random id can be drawn.
std::expected<std::string, std::string> allocate_migrated_id(std::string_view old_id, IdRemap& remap);

// Every string that is a planned old id becomes its new id; keys, numbers and
// other strings are kept.
common::json::Json rewrite_json_ids(const common::json::Json& value, const IdRemap& remap);

// Whether `scope` names a signed-in personal scope: "personal:" and a
// non-empty id other than "local".
bool is_personal_account_scope(std::string_view scope);

// Moves every record of "personal:local" (tombstones too) into `to_scope`
// under fresh ids, re-pointing parents, scope roots and the pending outbox
// rows, inside the caller's transaction (never begins, commits or rolls back).
// "personal:local" answers 0 and touches nothing; any target that is not a
// personal:<id> scope is refused with kNotPersonalTarget before anything is
// read. Answers the number of records moved.
std::expected<std::uint64_t, std::string> personal_migrate_local_scope_in(Connection& conn,
                                                                          std::string_view to_scope);

}  // namespace quorvy::sync::records
