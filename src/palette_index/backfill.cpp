/*
 * Brings the palette index in line with its source tables in two ways: drain applies the changes
 * waiting in palette_queue, and backfill_titles_step walks the tables by rowid from cursors stored
 * in the palette_index_state row. Both work in short steps, each committing its index changes
 * together with the deleted queue rows or moved cursors, so an interrupted step is simply
 * repeated. count_check_step compares the sources with the index over several calls. rebuild
 * empties an index and resets its cursors, after which the backfill has to be run again.
 */
#include "palette_index/backfill.hpp"

#include <array>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "palette_index/body_worker.hpp"
#include "palette_index/entity.hpp"

namespace quorvy::palette_index::backfill {

namespace {

using Clock = std::chrono::steady_clock;

// state() reads these columns by position, so a change to their order has to be made there as
// well.
constexpr std::string_view kStateSql =
    "SELECT backfill_rowid, backfill_req_rowid, backfill_col_rowid, backfilled, rebuilt_at,\n"
    "body_backfill_rowid, body_backfilled\n"
    "FROM palette_index_state WHERE id = 1";
constexpr std::string_view kQueueNotEmptySql = "SELECT EXISTS(SELECT 1 FROM palette_queue)";
constexpr std::string_view kQueueBatchSql = "SELECT seq, src, src_id FROM palette_queue ORDER BY seq LIMIT 64";
constexpr std::string_view kQueueDeleteSql = "DELETE FROM palette_queue WHERE seq = ?1";
// There is no test on deleted here, on purpose for apply_queued: a record marked as deleted still
// has its type, which decides the index its entry must be removed from.
constexpr std::string_view kRecordTypeSql = "SELECT record_type FROM extension_documents WHERE id = ?1";

// The limits keep each transaction short. Drain stops at a row count or at the caller's time
// budget, a title step at 20 ms, and the two windows cap how many rowids one count or page query
// may cover.
constexpr std::int64_t kDrainMaxRows = 500;
constexpr auto kTitlesBudget = std::chrono::nanoseconds(20'000'000);
constexpr std::int64_t kCountWindow = 2000;
constexpr std::int64_t kScanWindow = 20'000;

// The title backfill's sources, in their order. Names and filters come from
// here only, never from input.
struct Source {
    std::string_view table;
    std::string_view src;
    std::string_view cursor;
    std::string_view filter;
};
// positions() pairs its cursor array with this one by index, so the order here and there must stay
// the same.
const std::array<Source, 3> kSources = {{
    {"extension_documents", "ext", "backfill_rowid", entity::kIndexedRecords},
    {"requests", "req", "backfill_req_rowid", "1 = 1"},
    {"collections", "col", "backfill_col_rowid", "1 = 1"},
}};

std::int64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : ms;
}

Result<std::int64_t> scalar(sync::Connection& conn, std::string_view sql) {
    auto q = Query::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    return q->scalar();
}

template <class... V>
Result<void> run(sync::Connection& conn, std::string_view sql, const V&... values) {
    auto q = Query::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(values...); !b) return std::unexpected(b.error());
    return q->run();
}

struct Queued {
    std::int64_t seq;
    std::string src;
    std::string src_id;
};

// One queue row's work, by its source code.
Result<void> apply_queued(sync::Connection& conn, const Queued& row) {
    if (row.src == "req" || row.src == "col") {
        auto r = entity::reindex(conn, row.src, row.src_id);
        if (!r) return std::unexpected(r.error());
        return {};
    }
    if (row.src == "doc") return body_worker::reindex(conn, "doc:" + row.src_id);

    std::optional<std::string> record_type;
    bool present = false;
    {
        auto q = Query::cached(conn, kRecordTypeSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(row.src_id); !b) return std::unexpected(b.error());
        auto found = q->next();
        if (!found) return std::unexpected(found.error());
        if (*found) {
            present = true;
            record_type = q->text(0);
        }
    }
    // Records of these two types go to the body index only and never reach entity::reindex.
    if (record_type == "docbody" || record_type == "docblock") return body_worker::reindex(conn, row.src_id);

    auto reindexed = entity::reindex(conn, "ext", row.src_id);
    if (!reindexed) return std::unexpected(reindexed.error());
    // With the row gone, its type can no longer be read. It may have been a body record, so the
    // body index is brought up to date for this id as well.
    if (!present)
        if (auto r = body_worker::reindex(conn, row.src_id); !r) return r;
    // Body rows carry a scope of their own, which searches filter on. So when a document gains a
    // scope or moves from one to another, its bodies are indexed again; when it loses its scope
    // they are removed. An unchanged scope costs nothing here.
    if (reindexed->kind != "document") return {};
    const auto& before = reindexed->scope_before;
    const auto& after = reindexed->scope_after;
    if ((!before && after) || (before && after && *before != *after))
        return body_worker::reindex(conn, "doc:" + row.src_id);
    if (before && !after) return body_worker::remove_doc(conn, row.src_id);
    return {};
}

// Each index is emptied as a unit: the FTS table together with the ordinary tables that belong to
// it. Dropping only one side would leave map rows pointing at rowids that no longer exist, or that
// later belong to other text. It opens no transaction itself; rebuild wraps it in one.
Result<void> drop_and_create(sync::Connection& conn, bool titles, bool bodies) {
    if (titles) {
        const std::string batch = "DROP TABLE IF EXISTS palette_fts; " + std::string(kCreateTitleFts) +
                                  ";DELETE FROM palette_entries;";
        if (auto r = exec(conn, batch); !r) return r;
    }
    if (bodies) {
        const std::string batch = "DROP TABLE IF EXISTS palette_body_fts; " + std::string(kCreateBodyFts) +
                                  ";DELETE FROM palette_body_map; DELETE FROM palette_body_truncated;";
        if (auto r = exec(conn, batch); !r) return r;
    }
    return {};
}

}  // namespace

Result<State> state(sync::Connection& conn) {
    auto q = Query::cached(conn, kStateSql);
    if (!q) return std::unexpected(q.error());
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    // A missing state row is not an error: the defaults say that nothing has been backfilled yet.
    State s;
    if (!*row) return s;
    s.backfill_rowid = q->int_value(0);
    s.backfill_req_rowid = q->int_value(1);
    s.backfill_col_rowid = q->int_value(2);
    s.backfilled = q->int_value(3) != 0;
    s.rebuilt_at = q->integer(4);
    s.body_backfill_rowid = q->int_value(5);
    s.body_backfilled = q->int_value(6) != 0;
    return s;
}

bool has_tables(sync::Connection& conn) {
    auto n = conn.query_int(
        "SELECT count(*) FROM sqlite_master WHERE name IN ('palette_entries', 'palette_body_fts', "
        "'palette_index_state')");
    // All three names must be found; a count of 2, as after only part of the setup, is false like
    // a failed query.
    return n && *n == 3;
}

// Creating a throwaway table makes SQLite load the tokenizer, which is the actual test. The
// tokenizer options repeat those in kCreateTitleFts and kCreateBodyFts, so change them together.
bool trigram_probe(sync::Connection& conn) {
    return conn
        .exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.palette_probe USING fts5(x, tokenize = 'trigram "
              "remove_diacritics 1');DROP TABLE IF EXISTS temp.palette_probe;")
        .has_value();
}

Result<std::int64_t> drain(sync::Connection& conn, std::chrono::nanoseconds budget) {
    const auto start = Clock::now();
    // Looks before it begins a transaction, so that a call with an empty queue takes no write
    // lock.
    auto pending = scalar(conn, kQueueNotEmptySql);
    if (!pending) return std::unexpected(pending.error());
    if (*pending == 0) return 0;

    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // Several queue rows may name the same source row. Applying the first is enough, because the
    // work reads the source's current state and not the change itself; the repeats are just
    // deleted. They still count as consumed.
    std::set<std::pair<std::string, std::string>> seen;
    std::int64_t consumed = 0;
    for (bool more = true; more;) {
        std::vector<Queued> batch;
        {
            auto q = Query::cached(conn, kQueueBatchSql);
            if (!q) return std::unexpected(q.error());
            for (;;) {
                auto row = q->next();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                batch.push_back({q->int_value(0), q->text_or_number(1).value_or(""), q->text_or_number(2).value_or("")});
            }
        }
        if (batch.empty()) break;
        for (const auto& row : batch) {
            // Deleting before applying does not lose work: both are in one transaction, so a
            // failure brings back the queue row too.
            if (auto r = run(conn, kQueueDeleteSql, row.seq); !r) return std::unexpected(r.error());
            if (seen.emplace(row.src, row.src_id).second)
                if (auto r = apply_queued(conn, row); !r) return std::unexpected(r.error());
            ++consumed;
            // Tested after a row is done, so even a budget of zero makes progress by one row. With
            // a long queue and enough time, 500 rows are seven batches of 64 and 52 rows of the
            // eighth; the other 12 stay queued.
            if (consumed >= kDrainMaxRows || Clock::now() - start >= budget) {
                more = false;
                break;
            }
        }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return consumed;
}

// Walks the sources in order, each from its stored cursor. A source that is already finished costs
// only a few queries, because its cursor has reached the highest rowid and its page comes back
// empty. TitlesReady is returned only when all sources are passed within one step.
Result<TitlesStep> backfill_titles_step(sync::Connection& conn) {
    const auto start = Clock::now();
    auto elapsed = [&] { return Clock::now() - start; };
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());

    for (const auto& source : kSources) {
        const std::string read_cursor =
            "SELECT " + std::string(source.cursor) + " FROM palette_index_state WHERE id = 1";
        // A page reads at most kScanWindow rowids, so that a long run of rows
        // the source does not index is crossed over several steps, not in one.
        const std::string page_sql = "SELECT e.rowid, e.id FROM " + std::string(source.table) + " e\n" +
                                     "WHERE e.rowid > ?1 AND e.rowid <= ?2 AND e.deleted = 0 AND " +
                                     std::string(source.filter) + "\n" + "ORDER BY e.rowid LIMIT 200";
        const std::string store_cursor =
            "UPDATE palette_index_state SET " + std::string(source.cursor) + " = ?1 WHERE id = 1";
        auto cursor = scalar(conn, read_cursor);
        if (!cursor) return std::unexpected(cursor.error());
        auto highest = scalar(conn, "SELECT coalesce(max(rowid), 0) FROM " + std::string(source.table));
        if (!highest) return std::unexpected(highest.error());
        for (;;) {
            // Saturates instead of overflowing when the cursor is within one window of the largest
            // rowid.
            const std::int64_t window_end =
                *cursor > std::numeric_limits<std::int64_t>::max() - kScanWindow ? std::numeric_limits<std::int64_t>::max()
                                                                                  : *cursor + kScanWindow;
            std::vector<std::pair<std::int64_t, std::string>> page;
            {
                auto q = Query::cached(conn, page_sql);
                if (!q) return std::unexpected(q.error());
                if (auto b = q->bind(*cursor, window_end); !b) return std::unexpected(b.error());
                for (;;) {
                    auto row = q->next();
                    if (!row) return std::unexpected(row.error());
                    if (!*row) break;
                    page.emplace_back(q->int_value(0), q->text_or_number(1).value_or(""));
                }
            }
            if (page.empty()) {
                // None of the rows in the window is one the source indexes: the
                // cursor passes them, so that later steps do not read them again.
                // Later changes to them reach the index through the queue.
                if (window_end >= *highest) {
                    if (*highest > *cursor)
                        if (auto r = run(conn, store_cursor, *highest); !r) return std::unexpected(r.error());
                    break;
                }
                *cursor = window_end;
            }
            for (const auto& [rowid, id] : page) {
                if (auto r = entity::reindex(conn, source.src, id); !r) return std::unexpected(r.error());
                *cursor = rowid;
                // Leaves the page early, with the cursor on the last row indexed; the next step
                // reads the rest of the page again.
                if (elapsed() >= kTitlesBudget) break;
            }
            if (auto r = run(conn, store_cursor, *cursor); !r) return std::unexpected(r.error());
            if (elapsed() < kTitlesBudget) continue;
            // Read before the commit but on the same connection, so the progress includes the
            // cursor just stored.
            auto at = positions(conn);
            if (!at) return std::unexpected(at.error());
            if (auto r = tx->commit(); !r) return std::unexpected(r.error());
            return TitlesProgress{at->done, at->total};
        }
    }
    if (auto r = run(conn, "UPDATE palette_index_state SET backfilled = 1 WHERE id = 1"); !r)
        return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return TitlesReady{};
}

Result<Positions> positions(sync::Connection& conn) {
    auto s = state(conn);
    if (!s) return std::unexpected(s.error());
    const std::array<std::int64_t, 3> cursors = {s->backfill_rowid, s->backfill_req_rowid, s->backfill_col_rowid};
    Positions out;
    for (std::size_t i = 0; i < kSources.size(); ++i) {
        auto highest = scalar(conn, "SELECT coalesce(max(rowid), 0) FROM " + std::string(kSources[i].table));
        if (!highest) return std::unexpected(highest.error());
        // A cursor can be beyond the highest rowid after rows were removed: with cursor 1000 and
        // highest 900, 900 is counted, so done never exceeds total. Gaps in the rowids count as
        // well, so these are not numbers of rows.
        out.done += std::min(*highest, cursors[i]);
        out.total += *highest;
    }
    return out;
}

// The state lives in the caller's CountCheck, one window per call. With a highest rowid of 4500
// three calls count up to 2000, 4000 and 6000, and the fourth compares. The highest rowid is read
// again each time, so rows added meanwhile are covered. A settled check keeps its counts, so a new
// check needs a fresh CountCheck.
Result<CountAnswer> count_check_step(sync::Connection& conn, CountCheck& check) {
    auto highest = scalar(conn, "SELECT coalesce(max(rowid), 0) FROM extension_documents");
    if (!highest) return std::unexpected(highest.error());
    if (check.rowid < *highest) {
        // The conditions must select the same records that get an entry in palette_entries; if the
        // two drift apart, an intact index would be reported as Disagree.
        static const std::string kCountSql = "SELECT count(*) FROM extension_documents e\n"
                                             "WHERE e.rowid > ?1 AND e.rowid <= ?2 AND e.deleted = 0 AND "
                                             "json_valid(e.data) AND " +
                                             std::string(entity::kIndexedRecords) +
                                             "\nAND NOT (e.record_type = 'event' AND " +
                                             std::string(entity::kIsOverrideSql) + ")";
        auto q = Query::cached(conn, kCountSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(check.rowid, check.rowid + kCountWindow); !b) return std::unexpected(b.error());
        auto n = q->scalar();
        if (!n) return std::unexpected(n.error());
        check.rowid += kCountWindow;
        check.counted += *n;
        return CountAnswer::Counting;
    }
    auto sources = scalar(conn,
                          "SELECT (SELECT count(*) FROM requests WHERE deleted = 0 AND json_valid(data))\n"
                          "+ (SELECT count(*) FROM collections WHERE deleted = 0 AND json_valid(data))");
    if (!sources) return std::unexpected(sources.error());
    auto entries = scalar(conn, "SELECT count(*) FROM palette_entries");
    if (!entries) return std::unexpected(entries.error());
    auto pending = scalar(conn, kQueueNotEmptySql);
    if (!pending) return std::unexpected(pending.error());
    if (*pending != 0) {
        // Changes are on their way: count again once they are in.
        check.rowid = 0;
        check.counted = 0;
        check.settled = false;
        return CountAnswer::Counting;
    }
    check.settled = true;
    return check.counted + *sources != *entries ? CountAnswer::Disagree : CountAnswer::Agree;
}

Result<void> rebuild(sync::Connection& conn, bool titles, bool bodies) {
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // The updates below change only the row with id 1, so without this insert they would silently
    // do nothing on a database that lacks it.
    if (auto r = run(conn, "INSERT OR IGNORE INTO palette_index_state (id) VALUES (1)"); !r) return r;
    const std::int64_t now = now_ms();
    // The drop and the cursor reset are in one transaction: an empty index with old cursors would
    // never be filled again. An early return leaves the transaction uncommitted.
    if (auto r = drop_and_create(conn, titles, false); !r) return r;
    if (titles)
        if (auto r = run(conn,
                         "UPDATE palette_index_state SET backfill_rowid = 0, backfill_req_rowid = 0, "
                         "backfill_col_rowid = 0,\nbackfilled = 0, rebuilt_at = ?1 WHERE id = 1",
                         now);
            !r)
            return r;
    if (auto r = drop_and_create(conn, false, bodies); !r) return r;
    if (bodies)
        if (auto r = run(conn,
                         "UPDATE palette_index_state SET body_backfill_rowid = 0, body_backfilled = 0, "
                         "rebuilt_at = ?1 WHERE id = 1",
                         now);
            !r)
            return r;
    return tx->commit();
}

Result<void> recreate_indexes(sync::Connection& conn) { return drop_and_create(conn, true, true); }

}  // namespace quorvy::palette_index::backfill
