// Team access areas, network side: the reconcile after a team pull, the area
// backfill and the events.
#include "sync/engine/access_reconcile.hpp"

#include <set>
#include <utility>

#include "framework/app_handle.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/remote_apply.hpp"

namespace quorvy::sync::access_reconcile {
namespace {

// The number of rows asked for per page. A shorter page does not end the paging; only the cursor
// does.
constexpr std::int64_t kAreaPageLimit = 1000;

// Gives a database error the same type as a service error, so that one function can return either.
TargetError local_db(const std::string& error) { return TargetError::server("local db: " + error); }

// One database step under the account database lock.
template <class F>
auto with_db(framework::AppHandle& app, F&& body) -> std::invoke_result_t<F, Connection&> {
    // The early return needs body to return a std::expected that can take account_db's error. Keep
    // calls to the service out of body, since the lock is held while it runs.
    auto db = account_db(app);
    if (!db) return std::unexpected(db.error());
    return (*db)->with_conn(std::forward<F>(body));
}

// Starts as an array so that an empty list becomes [] and not null.
Json id_array(const std::vector<std::string>& ids) {
    Json out = Json::array();
    for (const auto& id : ids) out.push_back(id);
    return out;
}

}  // namespace

void emit_applied(framework::AppHandle& app, std::string_view scope_id, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    Json payload = Json::object();
    payload["workspaceId"] = std::string(scope_id);
    payload["entityIds"] = id_array(ids);
    app.emit("sync:remote-applied", payload);
}

void announce_removed(framework::AppHandle& app, std::string_view scope_id, const access_rows::Removed& removed) {
    if (removed.ids.empty()) return;
    Json payload = Json::object();
    payload["workspaceId"] = std::string(scope_id);
    payload["entityIds"] = id_array(removed.ids);
    // One flag for the whole batch: true when at least one queued or parked local edit was
    // deleted, without saying for which id.
    payload["droppedEdits"] = removed.dropped_edits;
    app.emit("sync:access-lost", payload);
    emit_applied(app, scope_id, removed.ids);
}

// Rows that cannot be read, belong to another entity type or are deletions are skipped without an
// error. Of the rest, a deferred row is neither stamped nor returned, an applied one is both, and
// one with another outcome is stamped but not returned.
std::expected<std::vector<std::string>, std::string> apply_area_page(Connection& conn, std::string_view scope_id,
                                                                     std::int64_t area, const std::vector<Json>& rows) {
    std::vector<std::string> applied;
    for (const auto& row : rows) {
        auto change = read_remote_change(row);
        if (!change) continue;
        if (change->entity_type != "extension_documents" || change->deleted) continue;
        auto outcome = remote::apply_remote_change(conn, scope_id, *change);
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome == remote::ApplyOutcome::Deferred) continue;
        // Stamped even when the content was not applied, because rows_outside finds rows only by
        // this stamp; an unstamped row would stay after its area is lost.
        if (auto r = access_rows::stamp(conn, scope_id, change->entity_id, area); !r) return std::unexpected(r.error());
        if (*outcome == remote::ApplyOutcome::Applied) applied.push_back(change->entity_id);
    }
    return applied;
}

TargetResult<std::vector<std::string>> backfill(framework::AppHandle& app, std::string_view scope_id,
                                               const CloudTarget& target, std::string_view team_id,
                                               std::int64_t area) {
    const std::string path = "sync/team/" + path_segment(team_id) + "/areas/" + std::to_string(area) + "/bootstrap";
    std::int64_t after = 0;
    std::vector<std::string> applied;
    for (;;) {
        auto page = target.get_path(path, {{"after", std::to_string(after)}, {"limit", std::to_string(kAreaPageLimit)}});
        if (!page) return std::unexpected(page.error());
        std::vector<Json> rows;
        // A page without an extension_documents array counts as empty, and its cursor is still
        // followed.
        if (page->is_object())
            if (auto it = page->find("extension_documents"); it != page->end() && it->is_array())
                rows.assign(it->begin(), it->end());
        // The page is already downloaded here, so the lock is not held while waiting for the
        // service.
        auto ids = with_db(app, [&](Connection& conn) { return apply_area_page(conn, scope_id, area, rows); });
        if (!ids) return std::unexpected(local_db(ids.error()));
        applied.insert(applied.end(), ids->begin(), ids->end());

        std::optional<std::int64_t> next;
        if (page->is_object())
            if (auto it = page->find("next"); it != page->end() && !it->is_string()) next = access_rows::as_id(*it);
        // The cursor has to grow, or a repeated value would loop for good. After 500, a next of
        // 900 goes on, while 500, 300 or no readable number ends the paging.
        if (!next || *next <= after) return applied;
        after = *next;
    }
}

// The order is remove, fetch, store. The new revision is written last, so a failure before that
// leaves the old one in place and the next call goes through the steps again.
TargetResult<ReconcileOutcome> reconcile(framework::AppHandle& app, std::string_view scope_id,
                                         const CloudTarget& target, const engine::PullOutcome& pulled) {
    if (!target.team) return ReconcileOutcome::Unchanged;
    const std::string& team_id = target.path_id;

    auto before = with_db(app, [&](Connection& conn) { return access_rows::stored(conn, scope_id); });
    if (!before) return std::unexpected(local_db(before.error()));
    if (!pulled.caught_up) return ReconcileOutcome::Unchanged;
    // The pull carried no access revision, so stored state and area stamps are both dropped. If a
    // revision appears later, there is no stored state and each visible area counts as new.
    if (!pulled.access_rev) {
        auto r = with_db(app, [&](Connection& conn) { return access_rows::forget(conn, scope_id); });
        if (!r) return std::unexpected(local_db(r.error()));
        return ReconcileOutcome::Unchanged;
    }
    // The revision is the one already handled, which saves the request to the service.
    if (*before && (*before)->access_rev == *pulled.access_rev) return ReconcileOutcome::Unchanged;

    auto answer = target.get_path("teams/" + path_segment(team_id) + "/access");
    if (!answer) return std::unexpected(answer.error());
    std::optional<std::int64_t> access_rev;
    // Decides what is deleted below: a stamped row whose area is not in this set is removed.
    std::set<std::int64_t> visible;
    if (answer->is_object()) {
        if (auto it = answer->find("access_rev"); it != answer->end()) access_rev = access_rows::as_id(*it);
        if (auto it = answer->find("areas"); it != answer->end() && it->is_array())
            for (const auto& element : *it) {
                if (!element.is_object()) continue;
                auto id = element.find("id");
                if (id == element.end()) continue;
                if (auto area = access_rows::as_id(*id)) visible.insert(*area);
            }
    }
    if (!access_rev) return std::unexpected(TargetError::server("access: no access_rev"));
    // The area list must belong to the revision the pull ended at. If the pull saw 12 and the
    // answer says 13, access changed in between; nothing has been removed yet, and the caller is
    // told to pull again.
    if (*access_rev != *pulled.access_rev) return ReconcileOutcome::Repull;

    // Finding and removing the rows share one database step, so no other user of the lock can
    // change them in between.
    auto removed = with_db(app, [&](Connection& conn) -> std::expected<access_rows::Removed, std::string> {
        auto outside = access_rows::rows_outside(conn, scope_id, visible);
        if (!outside) return std::unexpected(outside.error());
        return access_rows::remove_rows(conn, scope_id, *outside);
    });
    if (!removed) return std::unexpected(local_db(removed.error()));
    // Announced before the downloads, so the front end learns of the removal even if one of them
    // fails.
    announce_removed(app, scope_id, *removed);

    std::set<std::int64_t> to_store = visible;
    std::vector<std::int64_t> newly;
    // With {3, 5} stored and {5, 8} visible, the rows of 3 are gone by now, 8 is fetched and 5 is
    // left alone.
    for (auto area : visible)
        if (!*before || !(*before)->areas.contains(area)) newly.push_back(area);

    std::vector<std::string> applied;
    for (auto area : newly) {
        auto ids = backfill(app, scope_id, target, team_id, area);
        if (ids) {
            applied.insert(applied.end(), ids->begin(), ids->end());
            continue;
        }
        // A 404 drops just this area instead of failing the run. It is left out of the stored set,
        // so it counts as new again once a different revision arrives.
        if (ids.error().is_rejected() && ids.error().status == 404) {
            to_store.erase(area);
            continue;
        }
        // Rows of the areas finished so far are already in the database, so they are announced
        // before the error goes back.
        emit_applied(app, scope_id, applied);
        return std::unexpected(ids.error());
    }
    emit_applied(app, scope_id, applied);

    auto kept = with_db(app, [&](Connection& conn) { return access_rows::store(conn, scope_id, *access_rev, to_store); });
    if (!kept) return std::unexpected(local_db(kept.error()));
    // A new revision that neither removed nor applied a row still counts as Unchanged.
    return removed->ids.empty() && applied.empty() ? ReconcileOutcome::Unchanged : ReconcileOutcome::Changed;
}

}  // namespace quorvy::sync::access_reconcile
