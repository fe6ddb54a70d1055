// Items between the personal scope and a team scope: the live rows change
// scope with their queued ops; the root's data says who may see it.
#include "sync/moves/board_private_move.hpp"
#include "sync/moves/item_location.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync {
namespace {

using Ids = std::vector<std::string>;
using item_location::ItemRow;

// Re-homes the item's live rows from one scope to the other and marks the root.
std::expected<Ids, std::string> rescope_item(Connection& conn, const std::string& from, const std::string& to,
                                             std::string_view extension_id, std::string_view root_id,
                                             std::string_view visibility,
                                             const std::optional<std::string>& team_id) {
    // Passing false leaves deleted rows out, so the item's tombstones stay in `from`. The whole
    // list is read before the first update, because a query on `from` stops finding a row once
    // that row has changed scope.
    auto rows = item_location::collect_item_rows(conn, from, extension_id, root_id, false);
    if (!rows) return std::unexpected(rows.error());
    // Relies on collect_item_rows putting the root first. An unknown root or a child record ends
    // the move here, before anything is written.
    if (auto ok = item_location::require_top_level(*rows, root_id); !ok) return std::unexpected(ok.error());
    // One stamp serves the whole item, so every re-homed row ends up with the same updated_at.
    const std::int64_t stamp = store::now_ms();

    auto rehome = Statement::prepare(
        conn, "UPDATE extension_documents SET workspace_id = ?1, updated_at = ?2 WHERE id = ?3 AND workspace_id = ?4");
    if (!rehome) return std::unexpected(rehome.error());
    // Queued ops have to follow their row, or they would still be addressed to the scope it has
    // left. Only the scope changes here; the fields of the ops stay as queued.
    auto repoint = Statement::prepare(conn,
                                      "UPDATE outbox SET workspace_id = ?1 WHERE workspace_id = ?2 AND "
                                      "entity_type = ?3 AND entity_id = ?4");
    if (!repoint) return std::unexpected(repoint.error());
    Ids ids;
    ids.reserve(rows->size());
    // An error partway leaves the earlier rows re-homed, since nothing here rolls back; the caller
    // has to abandon its transaction on any error.
    for (const auto& row : *rows) {
        std::expected<void, std::string> b;
        if (!(b = rehome->reset()) || !(b = rehome->bind_all(to, stamp, row.id, from)))
            return std::unexpected(b.error());
        if (auto r = rehome->step(); !r) return std::unexpected(r.error());
        if (!(b = repoint->reset()) || !(b = repoint->bind_all(to, from, item_location::kEntityType, row.id)))
            return std::unexpected(b.error());
        if (auto r = repoint->step(); !r) return std::unexpected(r.error());
        ids.push_back(row.id);
    }

    // Has to come after the loop, because it looks for the root under `to`. An absent team id is
    // written as JSON null rather than removing the key: {"title":"A"} becomes
    // {"title":"A","visibility":"private","teamId":null}. If the root's data is not valid JSON, no
    // row matches, and the move still succeeds without the mark.
    auto mark = Statement::prepare(conn,
                                   "UPDATE extension_documents SET data = json_set(data, '$.visibility', ?1, "
                                   "'$.teamId', ?2) WHERE id = ?3 AND workspace_id = ?4 AND json_valid(data)");
    if (!mark) return std::unexpected(mark.error());
    std::expected<void, std::string> b;
    if (!(b = mark->bind_all(visibility, team_id, root_id, to)))
        return std::unexpected(b.error());
    if (auto r = mark->step(); !r) return std::unexpected(r.error());
    return ids;
}

}  // namespace

// For user "u1" and team "t1" the rows go from "personal:u1" to "team:t1", and the root's data
// gets visibility "team" and teamId "t1".
std::expected<Ids, std::string> item_location::move_to_team_local_in(Connection& conn, std::string_view user_id,
                                                                     std::string_view extension_id,
                                                                     std::string_view root_id,
                                                                     std::string_view team_id) {
    return rescope_item(conn, cloud_scope(user_id), team_scope(team_id), extension_id, root_id, "team",
                        std::string(team_id));
}

std::expected<Ids, std::string> board_private_move::move_to_personal_local_in(Connection& conn,
                                                                              std::string_view user_id,
                                                                              std::string_view extension_id,
                                                                              std::string_view root_id,
                                                                              std::string_view team_id) {
    return rescope_item(conn, item_location::team_scope(team_id), item_location::cloud_scope(user_id),
                        extension_id, root_id, "private", std::nullopt);
}

}  // namespace quorvy::sync
