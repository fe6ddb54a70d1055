#pragma once
// The pull: page after page of other devices' changes after the scope's
// cursor, applied in the service's order; the `sync_state` cursors kept as
// decimal text; the outbox counters the status and the task read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/engine/cloud_target.hpp"
#include "sync/db/connection.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::remote {

inline constexpr std::string_view kCloudTarget = "cloud";

// A stored cursor text read as a signed 64-bit decimal (optional sign); any
// other text, a lone sign, the empty text and an overflow read as 0.
std::int64_t parse_cursor_text(std::string_view text);

std::expected<std::int64_t, std::string> get_pull_cursor(Connection& conn, std::string_view scope_id,
                                                         std::string_view target);
std::expected<std::optional<std::int64_t>, std::string> get_last_pull_at(Connection& conn, std::string_view scope_id,
                                                                         std::string_view target);
// Upserts the row; the stored cursor becomes the larger of the stored and the given.
std::expected<void, std::string> set_pull_cursor(Connection& conn, std::string_view scope_id, std::string_view target,
                                                 std::int64_t cursor);
// "cloud" row only: lowers the cursor to the given one; never creates a row.
std::expected<void, std::string> rewind_pull_cursor(Connection& conn, std::string_view scope_id, std::int64_t cursor);

struct FoldResult {
    std::vector<std::string> applied;  // entity ids in page order, once per applied change
    std::int64_t watermark = 0;
    bool deferred = false;
};
// Applies changes in order; the watermark never passes the first deferred change.
std::expected<FoldResult, std::string> fold_changes(Connection& conn, std::string_view scope_id, std::int64_t start,
                                                    const std::vector<RemoteChange>& changes);

struct BatchResult {
    std::vector<std::string> applied;
    bool deferred = false;
};
// fold_changes from `since`, then the cursor store of the watermark.
std::expected<BatchResult, std::string> apply_pull_batch(Connection& conn, std::string_view scope_id,
                                                         std::int64_t since, const std::vector<RemoteChange>& changes);

std::expected<std::int64_t, std::string> count_pending(Connection& conn, std::string_view scope_id);
std::expected<std::int64_t, std::string> count_parked(Connection& conn, std::string_view scope_id);

}  // namespace quorvy::sync::remote

namespace quorvy::sync::engine {

struct PullOutcome {
    std::optional<std::int64_t> access_rev;
    bool applied = false;
    bool caught_up = true;
};

// Pulls the scope to the service's head (or to its first deferred change).
TargetResult<PullOutcome> pull_to_head(framework::AppHandle& app, std::string_view scope_id,
                                       const CloudTarget& target);

// Emits `sync:remote-applied` {workspaceId, entityIds}; nothing for an empty list.
void emit_remote_applied(framework::AppHandle& app, std::string_view scope_id, const std::vector<std::string>& ids);

}  // namespace quorvy::sync::engine
