// Team access areas, row and state side.
#include "sync/engine/access_rows.hpp"

#include <unordered_set>
#include <utility>

#include "common/json_canonical.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/remote_apply_sql.hpp"
#include "sync/engine/scope_takeover.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::access_rows {
namespace {

using remote::sql::integer;
using remote::sql::opt_int;
using remote::sql::text;

// A set iterates in ascending order, so equal sets give equal text: 8 and 3 become [3,8], and an
// empty set becomes []. The result is JSON because json_each in rows_outside and the reader in
// stored both parse it.
std::string areas_text(const std::set<std::int64_t>& areas) {
    std::string out = "[";
    for (auto a : areas) {
        if (out.size() > 1) out += ',';
        out += std::to_string(a);
    }
    return out + "]";
}

}  // namespace

std::optional<std::int64_t> as_id(const Json& value) { return wire_id(value); }

// A change yields a mark only if it has a string entity_id and either an access_area_id key or
// access_lost set to true. An access_lost that is not a boolean counts as false.
std::optional<AccessMark> mark_of(const Json& change) {
    if (!change.is_object()) return std::nullopt;
    auto id = change.find("entity_id");
    if (id == change.end() || !id->is_string()) return std::nullopt;
    AccessMark mark;
    if (auto lost = change.find("access_lost"); lost != change.end() && lost->is_boolean())
        mark.access_lost = lost->get<bool>();
    auto area = change.find("access_area_id");
    // Tests for the key, not its value: a change that carries access_area_id still gives a mark
    // when the value is not a readable id.
    if (area == change.end() && !mark.access_lost) return std::nullopt;
    mark.entity_id = id->get<std::string>();
    if (area != change.end()) mark.access_area = as_id(*area);
    if (auto seq = change.find("server_seq"); seq != change.end()) mark.server_seq = fits_i64(*seq);
    return mark;
}

// Keeps the order of the changes but leaves out those without a mark, so positions in the two
// lists do not correspond.
std::vector<AccessMark> marks_of(const Json& changes) {
    std::vector<AccessMark> marks;
    if (!changes.is_array()) return marks;
    for (const auto& c : changes)
        if (auto m = mark_of(c)) marks.push_back(std::move(*m));
    return marks;
}

bool is_team_scope(std::string_view scope_id) { return scope_id.starts_with("team:"); }

// Acts only on marks with access_lost; the others are left to after_apply, which needs their rows
// to be in place. Other than team scopes are left untouched.
std::expected<Removed, std::string> before_apply(Connection& conn, std::string_view scope_id,
                                                 const std::vector<AccessMark>& marks) {
    if (!is_team_scope(scope_id)) return Removed{};
    std::vector<std::string> lost;
    for (const auto& m : marks)
        if (m.access_lost) lost.push_back(m.entity_id);
    return remove_rows(conn, scope_id, lost);
}

std::expected<void, std::string> after_apply(Connection& conn, std::string_view scope_id,
                                             const std::vector<AccessMark>& marks) {
    if (!is_team_scope(scope_id)) return {};
    for (const auto& m : marks) {
        if (m.access_lost || !m.access_area || !m.server_seq) continue;
        // The server_seq test stamps a row only if it holds the very version the mark came with: a
        // mark with 40 leaves a row at 41 alone. IS NOT also matches a row whose area is still
        // NULL, which <> would miss, and it spares rows that already have the value a rewrite.
        auto r = remote::sql::execute(conn,
                                      "UPDATE extension_documents SET access_area_id = ?1 WHERE id = ?2 AND "
                                      "workspace_id = ?3 AND server_seq = ?4 AND access_area_id IS NOT ?1",
                                      {opt_int(*m.access_area), text(m.entity_id), text(scope_id),
                                       integer(*m.server_seq)});
        if (!r) return std::unexpected(r.error());
    }
    return {};
}

// Unlike after_apply, this does not compare server_seq, so it stamps whatever version of the row
// is there. An id without a row changes nothing and is not an error.
std::expected<void, std::string> stamp(Connection& conn, std::string_view scope_id, std::string_view entity_id,
                                       std::optional<std::int64_t> area) {
    auto r = remote::sql::execute(conn,
                                  "UPDATE extension_documents SET access_area_id = ?1 WHERE id = ?2 AND workspace_id = ?3",
                                  {opt_int(area), text(entity_id), text(scope_id)});
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<std::vector<std::string>, std::string> rows_outside(Connection& conn, std::string_view scope_id,
                                                                  const std::set<std::int64_t>& visible) {
    // The visible areas travel as one JSON parameter, so the SQL stays the same for any number of
    // them. With [5,8] bound, a row of area 3 is returned and one of area 5 is not. An empty list
    // returns each stamped row. The NOT NULL test matters then, because NULL NOT IN an empty set
    // is true in SQLite and rows without an area would be returned too.
    auto s = Statement::prepare(conn,
                                "SELECT id FROM extension_documents WHERE workspace_id = ?1 AND access_area_id IS NOT "
                                "NULL AND access_area_id NOT IN (SELECT value FROM json_each(?2)) "
                                "ORDER BY access_area_id, id");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind_all(scope_id, areas_text(visible)); !b) return std::unexpected(b.error());
    std::vector<std::string> ids;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ids.push_back(s->column_text(0));
    }
    return ids;
}

// First collects the ids together with their local descendants, then deletes row by row. All
// reading of children has to come before the deletes, so that the list is complete when the first
// row goes.
std::expected<Removed, std::string> remove_rows(Connection& conn, std::string_view scope_id,
                                                const std::vector<std::string>& ids) {
    Removed removed;
    if (ids.empty()) return removed;
    std::vector<std::string> order = ids;
    // Starts with the given ids, so a child that is also listed there is not added twice, and a
    // loop of parent_id links comes to an end.
    std::unordered_set<std::string> seen(ids.begin(), ids.end());

    // Only children with neither a server_seq nor an area follow their parent. A child that has
    // either one is left in place unless it is itself in ids.
    auto children = Statement::prepare(conn,
                                       "SELECT id FROM extension_documents WHERE workspace_id = ?1 AND parent_id = ?2 "
                                       "AND server_seq IS NULL AND access_area_id IS NULL ORDER BY id");
    if (!children) return std::unexpected(children.error());
    std::vector<std::string> frontier = ids;
    while (!frontier.empty()) {
        std::vector<std::string> next;
        for (const auto& parent : frontier) {
            // The statement is used again for each parent, and SQLite refuses new bindings until
            // it is reset.
            if (auto r = children->reset(); !r) return std::unexpected(r.error());
            if (auto b = children->bind_all(scope_id, parent); !b) return std::unexpected(b.error());
            for (;;) {
                auto row = children->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                std::string child = children->column_text(0);
                if (seen.insert(child).second) next.push_back(std::move(child));
            }
        }
        // Goes down one level per round: for a with children b and c, and d under b, the order
        // becomes a, b, c, d.
        order.insert(order.end(), next.begin(), next.end());
        frontier = std::move(next);
    }

    // Only ids whose row was here are reported: a lost mark may name a record
    // this device never held.
    for (const auto& id : order) {
        // Both queues are cleared, or an edit would outlive the record it belongs to. This also
        // runs for ids that have no row here, so dropped_edits can be true while the list of
        // removed ids is empty.
        for (std::string_view table : {"outbox", "outbox_parked"}) {
            auto n = remote::sql::execute(conn,
                                          "DELETE FROM " + std::string(table) +
                                              " WHERE workspace_id = ?1 AND entity_type = 'extension_documents' AND "
                                              "entity_id = ?2",
                                          {text(scope_id), text(id)});
            if (!n) return std::unexpected(n.error());
            if (*n > 0) removed.dropped_edits = true;
        }
        auto row = remote::sql::execute(conn, "DELETE FROM extension_documents WHERE id = ?1 AND workspace_id = ?2",
                                        {text(id), text(scope_id)});
        if (!row) return std::unexpected(row.error());
        // An id given twice finds its row gone the second time and is therefore reported once.
        if (*row > 0) removed.ids.push_back(id);
        // Called for each id, whether or not a row was deleted, and after the row and its queued
        // edits are gone.
        if (auto r = scope_takeover::after_tombstone(conn, scope_id, id); !r) return std::unexpected(r.error());
    }
    return removed;
}

// The rows themselves stay. Their stamps are cleared along with the state; otherwise rows_outside
// would later judge them by areas from a forgotten revision.
std::expected<void, std::string> forget(Connection& conn, std::string_view scope_id) {
    auto cleared = remote::sql::execute(
        conn, "UPDATE extension_documents SET access_area_id = NULL WHERE workspace_id = ?1 AND access_area_id IS NOT NULL",
        {text(scope_id)});
    if (!cleared) return std::unexpected(cleared.error());
    auto dropped = remote::sql::execute(conn, "DELETE FROM team_access_state WHERE workspace_id = ?1", {text(scope_id)});
    if (!dropped) return std::unexpected(dropped.error());
    return {};
}

// No row for the scope is a normal answer, an empty optional, and differs from a stored state with
// an empty area set: reconcile compares the revision only in the second case.
std::expected<std::optional<StoredAccess>, std::string> stored(Connection& conn, std::string_view scope_id) {
    auto s = Statement::prepare(conn, "SELECT access_rev, areas FROM team_access_state WHERE workspace_id = ?1");
    if (!s) return std::unexpected(s.error());
    if (auto b = s->bind(1, scope_id); !b) return std::unexpected(b.error());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    StoredAccess state;
    state.access_rev = s->column_int(0);
    auto areas = common::json::read(s->column_text(1));
    if (areas && areas->is_array()) {
        for (const auto& a : *areas) {
            auto id = fits_i64(a);
            if (!id) {
                // One element that is not a 64-bit integer empties the whole set, while the
                // revision is kept. At the next different revision each visible area then counts
                // as new and is fetched again, instead of the run relying on half a list.
                state.areas.clear();
                break;
            }
            state.areas.insert(*id);
        }
    }
    return state;
}

// Replaces the revision and the area set together, so the two always belong to the same run.
// Keeping one row per scope relies on workspace_id being unique in the table.
std::expected<void, std::string> store(Connection& conn, std::string_view scope_id, std::int64_t access_rev,
                                       const std::set<std::int64_t>& areas) {
    auto r = remote::sql::execute(conn,
                                  "INSERT OR REPLACE INTO team_access_state (workspace_id, access_rev, areas, updated_at) "
                                  "VALUES (?1, ?2, ?3, ?4)",
                                  {text(scope_id), integer(access_rev), text(areas_text(areas)),
                                   integer(sync::store::now_ms())});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quorvy::sync::access_rows
