#pragma once
// Team access areas, network side: after a team pull, compares the service's
// access revision with the stored one, removes rows of areas no longer
// visible, fetches rows of newly visible areas page by page, stores the new
// state, and tells the front end (sync:access-lost, sync:remote-applied).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "sync/engine/access_rows.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/db/connection.hpp"
#include "sync/engine/pull.hpp"

namespace quorvy::framework {
class AppHandle;
}

namespace quorvy::sync::access_reconcile {

using Json = common::json::Json;

enum class ReconcileOutcome { Unchanged, Changed, Repull };

// Blocks on the service; runs on the team scope's task. Each database step
// takes the SyncDb lock for that step only.
TargetResult<ReconcileOutcome> reconcile(framework::AppHandle& app, std::string_view scope_id,
                                         const CloudTarget& target, const engine::PullOutcome& pulled);

// The ids applied from the area's bootstrap pages.
TargetResult<std::vector<std::string>> backfill(framework::AppHandle& app, std::string_view scope_id,
                                               const CloudTarget& target, std::string_view team_id,
                                               std::int64_t area);

// Applies one area bootstrap page (raw change objects) and stamps its rows with the area.
std::expected<std::vector<std::string>, std::string> apply_area_page(Connection& conn, std::string_view scope_id,
                                                                     std::int64_t area, const std::vector<Json>& rows);

// sync:access-lost then sync:remote-applied; nothing when no id was removed.
void announce_removed(framework::AppHandle& app, std::string_view scope_id, const access_rows::Removed& removed);
// sync:remote-applied; nothing for an empty list.
void emit_applied(framework::AppHandle& app, std::string_view scope_id, const std::vector<std::string>& ids);

}  // namespace quorvy::sync::access_reconcile
