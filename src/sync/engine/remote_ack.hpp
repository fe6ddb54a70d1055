#pragma once
// What a push answer changes in the local rows: an accepted op gives its row
// the service's version (and order number when the row is known to equal the
// service's copy), merged fields and rebased queued ops; a refused op marks
// its row stale and rewinds the pull cursor so the service's copy comes back.
// Both run inside the caller's transaction and make no network call.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::sync::remote {

// True when the row's data was rewritten from the merged fields.
std::expected<bool, std::string> apply_ack(Connection& conn, std::string_view scope_id, std::string_view entity_type,
                                           std::string_view entity_id, std::optional<std::int64_t> base_version,
                                           std::int64_t version, std::optional<std::int64_t> server_seq,
                                           const std::optional<common::json::Json>& merged_fields);

// `base_version` is the refused op's: the entity's ops still queued behind it
// were based on a version the service never gave, so they are rebased on it
// and reach the service as the conflicts they may be.
std::expected<void, std::string> mark_stale_and_rewind(Connection& conn, std::string_view scope_id,
                                                       std::string_view entity_type, std::string_view entity_id,
                                                       std::optional<std::int64_t> base_version);

}  // namespace quorvy::sync::remote
