/*
 * Brings a scope up to the server's head by asking for changes after a stored cursor, page by
 * page, and applying each page to the local database. The cursor is the shared state: pull_to_head
 * reads it anew for every page, and apply_pull_batch moves it after folding the page's changes. It
 * never passes a deferred change, so that change comes again with a later pull. Ordinary storing
 * can only raise the cursor; lowering it takes the separate rewind. Team pages also carry access
 * marks, which are handled before and after the changes in a fixed order.
 */
#include "sync/engine/pull.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <variant>

#include "framework/app_handle.hpp"
#include "sync/engine/access_reconcile.hpp"
#include "sync/engine/access_rows.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/engine_tasks.hpp"
#include "sync/engine/neighbours.hpp"
#include "sync/engine/remote_apply.hpp"

namespace quorvy::sync::remote {

// Accepts an optional sign and decimal digits; an empty text, a stray character as in "12x", or a
// value out of range reads as 0, with no error.
std::int64_t parse_cursor_text(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    // Accumulated negatively so that the minimum fits.
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const int d = c - '0';
        // Checks before multiplying, as signed overflow is undefined. With -922337203685477580 so
        // far, the digit 8 still fits and gives exactly the minimum, while 9 makes the limit
        // -922337203685477579 and returns 0.
        if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
        value = value * 10 - d;
    }
    if (negative) return value;
    // Without a minus sign, 9223372036854775808 has no positive counterpart in 64 bits, and
    // negating the minimum would overflow.
    if (value == std::numeric_limits<std::int64_t>::min()) return 0;
    return -value;
}

namespace {

// The stored cursor text of a row: none when there is no row, NULL inside when NULL.
std::expected<std::optional<std::optional<std::string>>, std::string> stored_cursor(Connection& conn,
                                                                                     std::string_view scope_id,
                                                                                     std::string_view target) {
    auto stmt = Statement::prepare(conn, "SELECT pull_cursor FROM sync_state WHERE workspace_id = ?1 AND target = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, scope_id); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, target); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::optional<std::string>>{};
    if (stmt->column_is_null(0)) return std::optional<std::optional<std::string>>(std::optional<std::string>{});
    return std::optional<std::optional<std::string>>(std::optional<std::string>(stmt->column_text(0)));
}

// Parameters bind by position, the first to ?1, so their order must match the numbers in the SQL.
// One step completes the statement, which suits writes that return no rows.
std::expected<void, std::string> run(Connection& conn, std::string_view sql,
                                     const std::vector<std::variant<std::string, std::int64_t>>& params) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    int i = 1;
    for (const auto& p : params) {
        auto b = std::holds_alternative<std::string>(p) ? stmt->bind(i, std::get<std::string>(p))
                                                        : stmt->bind(i, std::get<std::int64_t>(p));
        if (!b) return std::unexpected(b.error());
        ++i;
    }
    auto done = stmt->step();
    if (!done) return std::unexpected(done.error());
    return {};
}

// The SQL must take the scope as its only parameter and give an integer in its first column.
std::expected<std::int64_t, std::string> count(Connection& conn, std::string_view sql, std::string_view scope_id) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, scope_id); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return *row ? stmt->column_int(0) : 0;
}

}  // namespace

// No row, a NULL and an unreadable text all read as 0; only a database failure is an error.
std::expected<std::int64_t, std::string> get_pull_cursor(Connection& conn, std::string_view scope_id,
                                                         std::string_view target) {
    auto stored = stored_cursor(conn, scope_id, target);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored || !**stored) return 0;
    return parse_cursor_text(***stored);
}

// Unlike the cursor, a missing time stays empty, so that never pulled differs from time 0.
std::expected<std::optional<std::int64_t>, std::string> get_last_pull_at(Connection& conn, std::string_view scope_id,
                                                                         std::string_view target) {
    auto stmt =
        Statement::prepare(conn, "SELECT last_pull_at FROM sync_state WHERE workspace_id = ?1 AND target = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, scope_id); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, target); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || stmt->column_is_null(0)) return std::optional<std::int64_t>{};
    return std::optional<std::int64_t>(stmt->column_int(0));
}

// Never moves the cursor back: with "120" stored, storing 90 keeps 120 but still renews
// last_pull_at. The read and the write are separate statements, so both must run on the same
// connection without another writer in between.
std::expected<void, std::string> set_pull_cursor(Connection& conn, std::string_view scope_id, std::string_view target,
                                                 std::int64_t cursor) {
    // The comparison reads the stored text by the cursor rule (not SQLite's
    // CAST), so a text it reads as 0 never wins over a real cursor.
    auto stored = stored_cursor(conn, scope_id, target);
    if (!stored) return std::unexpected(stored.error());
    std::int64_t next = cursor;
    if (*stored && **stored) next = std::max(parse_cursor_text(***stored), cursor);
    return run(conn,
               "INSERT INTO sync_state (workspace_id, target, pull_cursor, last_pull_at) VALUES (?1, ?2, ?3, ?4) "
               "ON CONFLICT(workspace_id, target) DO UPDATE SET pull_cursor = excluded.pull_cursor, "
               "last_pull_at = excluded.last_pull_at",
               {std::string(scope_id), std::string(target), std::to_string(next), neighbours::now_unix_millis()});
}

// The counterpart that only lowers: with "120" stored, 90 is written, while a stored "50" stays. A
// scope without a row needs nothing, as its cursor already reads as 0. The time of the last pull
// is left alone.
std::expected<void, std::string> rewind_pull_cursor(Connection& conn, std::string_view scope_id, std::int64_t cursor) {
    auto stored = stored_cursor(conn, scope_id, kCloudTarget);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return {};
    const std::int64_t current = **stored ? parse_cursor_text(***stored) : 0;
    if (current <= cursor) return {};
    return run(conn, "UPDATE sync_state SET pull_cursor = ?1 WHERE workspace_id = ?2 AND target = ?3",
               {std::to_string(cursor), std::string(scope_id), std::string(kCloudTarget)});
}

// From start 100, with 101 applied, 102 deferred and 103 applied, the watermark ends at 101 and
// two ids are listed. The next pull brings 102 and 103 again, so applying a change a second time
// must do no harm.
std::expected<FoldResult, std::string> fold_changes(Connection& conn, std::string_view scope_id, std::int64_t start,
                                                    const std::vector<RemoteChange>& changes) {
    FoldResult out;
    out.watermark = start;
    for (const auto& change : changes) {
        auto outcome = apply_remote_change(conn, scope_id, change);
        if (!outcome) return std::unexpected(outcome.error());
        if (*outcome == ApplyOutcome::Deferred) {
            // Stays set for the rest of the page: later changes are still applied, but none of
            // them may move the watermark past this one.
            out.deferred = true;
            continue;
        }
        if (*outcome == ApplyOutcome::Applied) out.applied.push_back(change.entity_id);
        // A change without a sequence number leaves the watermark alone, and a smaller number
        // cannot lower it. Changes that were neither applied nor deferred still move it, as they
        // need no second delivery.
        if (!out.deferred && change.server_seq && *change.server_seq > out.watermark) out.watermark = *change.server_seq;
    }
    return out;
}

std::expected<BatchResult, std::string> apply_pull_batch(Connection& conn, std::string_view scope_id,
                                                         std::int64_t since, const std::vector<RemoteChange>& changes) {
    auto folded = fold_changes(conn, scope_id, since, changes);
    if (!folded) return std::unexpected(folded.error());
    // Comes after the fold, so an error in any change leaves the cursor where it was and the page
    // is asked for again. It also runs when the watermark did not move, which renews the time of
    // the last pull.
    if (auto stored = set_pull_cursor(conn, scope_id, kCloudTarget, folded->watermark); !stored)
        return std::unexpected(stored.error());
    return BatchResult{std::move(folded->applied), folded->deferred};
}

// Leaves out parked entries, which have their own table and count.
std::expected<std::int64_t, std::string> count_pending(Connection& conn, std::string_view scope_id) {
    return count(conn, "SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1", scope_id);
}

std::expected<std::int64_t, std::string> count_parked(Connection& conn, std::string_view scope_id) {
    return count(conn, "SELECT COUNT(*) FROM outbox_parked WHERE workspace_id = ?1", scope_id);
}

}  // namespace quorvy::sync::remote

namespace quorvy::sync::engine {

void emit_remote_applied(framework::AppHandle& app, std::string_view scope_id, const std::vector<std::string>& ids) {
    if (ids.empty()) return;
    common::json::Json payload = common::json::Json::object();
    payload["workspaceId"] = std::string(scope_id);
    payload["entityIds"] = ids;
    // The changes are already stored, so a failed notification must not turn the pull into an
    // error.
    try {
        app.emit("sync:remote-applied", payload);
    } catch (...) {
    }
}

namespace {

// Local failures travel as server errors, because the callers handle a single error type; the
// prefix tells them apart.
TargetError local_db(const std::string& text) { return TargetError::server("local db: " + text); }

struct PageApplied {
    remote::BatchResult batch;
};

}  // namespace

// Each round reads the cursor, fetches one page and applies it, until the page is empty, holds a
// deferred change or is the last. Errors return at once, and pages applied before them stay
// applied.
TargetResult<PullOutcome> pull_to_head(framework::AppHandle& app, std::string_view scope_id,
                                       const CloudTarget& target) {
    SyncDb& db = engine_db(app);
    PullOutcome outcome;
    // A page that does not move the cursor would be asked for again and again:
    // it ends the paging for this cycle instead.
    std::optional<std::int64_t> previous_since;
    for (;;) {
        auto since = db.with_conn([&](Connection& c) { return remote::get_pull_cursor(c, scope_id, remote::kCloudTarget); });
        if (!since) return std::unexpected(local_db(since.error()));
        // If a page asked for from 100 leaves the cursor at 100, the next round reads 100 again
        // and stops here without another request.
        if (previous_since && *since <= *previous_since) return outcome;
        previous_since = *since;

        emit_status(app, scope_id, "pulling", 0);
        auto json = target.pull(*since);
        if (!json) return std::unexpected(json.error());

        // Stays empty for targets other than a team, so the two access steps below then get no
        // marks.
        std::vector<access_rows::AccessMark> marks;
        if (target.team)
            if (auto it = json->find("changes"); it != json->end() && it->is_array()) marks = access_rows::marks_of(*it);

        auto page = read_pull_response(*json);
        if (!page) return std::unexpected(TargetError::server("bad response body: " + page.error()));
        // Each page overwrites this, so the caller gets the value of the last page read.
        outcome.access_rev = page->access_rev;

        // A page that does not mention passkey records leaves the setting as it was. This runs
        // before the cursor moves, so after a failure the same page comes again and the setting is
        // tried once more.
        if (target.vault && page->passkey_records) {
            auto set = db.with_conn([&](Connection& c) {
                return neighbours::passkeys_set_records_on(c, scope_id, *page->passkey_records);
            });
            if (!set) return std::unexpected(local_db(set.error()));
        }

        if (page->changes.empty()) {
            auto stored = db.with_conn([&](Connection& c) {
                // An empty page can still move the cursor: from 100 with max_seq 140 it becomes
                // 140, so the next pull starts there. A smaller max_seq changes nothing.
                return remote::set_pull_cursor(c, scope_id, remote::kCloudTarget, std::max(*since, page->max_seq));
            });
            if (!stored) return std::unexpected(local_db(stored.error()));
            return outcome;
        }

        // Both live outside the lambda, because its error result carries only a text, and what was
        // done before the failure must still be announced.
        access_rows::Removed removed;
        std::vector<std::string> written;
        auto applied = db.with_conn([&](Connection& c) -> std::expected<PageApplied, std::string> {
            auto lost = access_rows::before_apply(c, scope_id, marks);
            if (!lost) return std::unexpected(lost.error());
            removed = std::move(*lost);
            auto batch = remote::apply_pull_batch(c, scope_id, *since, page->changes);
            if (!batch) return std::unexpected(batch.error());
            // Copied, not moved, since the batch itself is returned below. It is set before
            // after_apply, whose failure would otherwise lose the ids.
            written = batch->applied;
            if (auto after = access_rows::after_apply(c, scope_id, marks); !after) return std::unexpected(after.error());
            return PageApplied{std::move(*batch)};
        });
        // The removal and the applied changes are final even when the rest of
        // the page failed: the cursor has moved past them, so a re-pull would
        // never report them.
        access_reconcile::announce_removed(app, scope_id, removed);
        if (!applied) {
            if (!written.empty()) emit_remote_applied(app, scope_id, written);
            return std::unexpected(local_db(applied.error()));
        }

        if (!applied->batch.applied.empty()) {
            outcome.applied = true;
            emit_remote_applied(app, scope_id, applied->batch.applied);
        }
        // A deferred change ends the paging even when more pages wait, because the next request
        // would start just before that same change. The scope then counts as not caught up.
        if (applied->batch.deferred || !page->has_more) {
            outcome.caught_up = !applied->batch.deferred;
            return outcome;
        }
    }
}

}  // namespace quorvy::sync::engine
