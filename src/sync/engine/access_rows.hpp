#pragma once
// Team access areas, row and state side: the area each team row belongs to
// (access_area_id of extension_documents), the stored access state of a team
// scope (team_access_state), and the removal of rows whose area was lost.
// Everything acts only on "team:" scopes.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::access_rows {

using Json = common::json::Json;

// The access information one incoming change carries.
struct AccessMark {
    std::string entity_id;
    // Outer empty: the change has no "access_area_id" key; inner empty: the
    // key is there but holds no id (null included).
    std::optional<std::optional<std::int64_t>> access_area;
    bool access_lost = false;
    std::optional<std::int64_t> server_seq;
};

// What a removal removed: ids in removal order, and whether unsent or parked
// local ops went with them.
struct Removed {
    std::vector<std::string> ids;
    bool dropped_edits = false;
};

struct StoredAccess {
    std::int64_t access_rev = 0;
    std::set<std::int64_t> areas;
};

// A JSON integer fitting i64, or a decimal string of one (optional sign); else none.
std::optional<std::int64_t> as_id(const Json& value);

// The mark of one raw change object, when it carries one.
std::optional<AccessMark> mark_of(const Json& change);
// The marks of a raw array of change objects, in order; none for a non-array.
std::vector<AccessMark> marks_of(const Json& changes);

bool is_team_scope(std::string_view scope_id);

// None of these opens a transaction: each statement commits by itself.
std::expected<Removed, std::string> before_apply(Connection& conn, std::string_view scope_id,
                                                 const std::vector<AccessMark>& marks);
std::expected<void, std::string> after_apply(Connection& conn, std::string_view scope_id,
                                             const std::vector<AccessMark>& marks);
std::expected<void, std::string> stamp(Connection& conn, std::string_view scope_id, std::string_view entity_id,
                                       std::optional<std::int64_t> area);
std::expected<std::vector<std::string>, std::string> rows_outside(Connection& conn, std::string_view scope_id,
                                                                  const std::set<std::int64_t>& visible);
std::expected<Removed, std::string> remove_rows(Connection& conn, std::string_view scope_id,
                                                const std::vector<std::string>& ids);
std::expected<void, std::string> forget(Connection& conn, std::string_view scope_id);
std::expected<std::optional<StoredAccess>, std::string> stored(Connection& conn, std::string_view scope_id);
std::expected<void, std::string> store(Connection& conn, std::string_view scope_id, std::int64_t access_rev,
                                       const std::set<std::int64_t>& areas);

}  // namespace quorvy::sync::access_rows
