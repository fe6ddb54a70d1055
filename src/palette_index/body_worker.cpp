/*
 * Keeps the searchable text of document bodies in step with their records. reindex takes a key,
 * finds the records it stands for and hands each to reindex_record, which removes the old rows,
 * reads the record and its document, and passes the extracted text to insert_block. A text block
 * has an index row and a map row joined by the rowid, and the two must be written and deleted
 * together. Block records take precedence over a body record of the same document.
 * backfill_bodies_step drives the same path over existing records, with a stored cursor to resume
 * from.
 */
#include "palette_index/body_worker.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include "palette_index/backfill.hpp"
#include "palette_index/body_text.hpp"
#include "palette_index/functions.hpp"

namespace quorvy::palette_index::body_worker {

namespace {

// Finds the row of a record and the rows of the blocks cut from it, whose ids are the record id,
// "#" and a block id. Since "$" directly follows "#" in byte order, the range from "x#" up to "x$"
// holds exactly the ids that begin with "x#".
constexpr std::string_view kRowsOfSourceSql =
    "SELECT src_id, fts_rowid FROM palette_body_map\n"
    "WHERE src_id = ?1 OR (src_id >= ?2 AND src_id < ?3)";
constexpr std::string_view kRowsOfDocumentSql = "SELECT src_id, fts_rowid FROM palette_body_map WHERE doc_id = ?1";
// The rows of a document that came from a body record, filtered where they are read.
constexpr std::string_view kLegacyRowsOfDocumentSql =
    "SELECT src_id, fts_rowid FROM palette_body_map WHERE doc_id = ?1 AND instr(src_id, '::body#') > 0";
constexpr std::string_view kDeleteIndexRowSql = "DELETE FROM palette_body_fts WHERE rowid = ?1";
constexpr std::string_view kDeleteMapRowSql = "DELETE FROM palette_body_map WHERE src_id = ?1";
constexpr std::string_view kBytesUsedSql = "SELECT coalesce(sum(bytes), 0) FROM palette_body_map WHERE doc_id = ?1";
constexpr std::string_view kMarkTruncatedSql = "INSERT OR IGNORE INTO palette_body_truncated (doc_id) VALUES (?1)";
constexpr std::string_view kUnmarkTruncatedSql = "DELETE FROM palette_body_truncated WHERE doc_id = ?1";
constexpr std::string_view kInsertIndexRowSql = "INSERT INTO palette_body_fts (text) VALUES (?1)";
constexpr std::string_view kInsertMapRowSql =
    "INSERT INTO palette_body_map (fts_rowid, src_id, doc_id, block_id, scope, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Block records are found by id prefix: ";" follows ":" in byte order, so for d1 the range from
// "d1::b:" to "d1::b;" covers ids that begin with "d1::b:". The id "d1::body" sorts after that
// range, which is why the query for a whole document names it separately.
constexpr std::string_view kHasBlocksSql =
    "SELECT EXISTS(SELECT 1 FROM extension_documents\n"
    "WHERE id > ?1 AND id < ?2 AND record_type = 'docblock' AND deleted = 0)";
// In id order, so that the blocks that keep their text under the cap are the
// same ones every time.
constexpr std::string_view kRecordsOfDocumentSql =
    "SELECT id FROM extension_documents\n"
    "WHERE (id > ?1 AND id < ?2) OR id = ?3\n"
    "ORDER BY id";
constexpr std::string_view kSourceRecordSql =
    "SELECT workspace_id, record_type, parent_id, json_extract(data, '$.scope_id'), length(data), data\n"
    "FROM extension_documents\n"
    "WHERE id = ?1 AND extension_id = 'documents' AND record_type IN ('docblock', 'docbody') AND deleted = 0";
constexpr std::string_view kDocumentAliveSql =
    "SELECT deleted FROM extension_documents WHERE id = ?1 AND extension_id = 'documents' AND record_type = 'document'";
// Continues from the last rowid instead of using an offset, so a later step can pick up where the
// previous one stopped without reading the earlier pages again.
constexpr std::string_view kBackfillPageSql =
    "SELECT rowid, id FROM extension_documents\n"
    "WHERE rowid > ?1 AND extension_id = 'documents' AND record_type IN ('docblock', 'docbody') AND deleted = 0\n"
    "ORDER BY rowid LIMIT 100";
constexpr std::string_view kSaveCursorSql = "UPDATE palette_index_state SET body_backfill_rowid = ?1 WHERE id = 1";
constexpr std::string_view kMarkDoneSql = "UPDATE palette_index_state SET body_backfilled = 1 WHERE id = 1";
constexpr std::string_view kHighestRowidSql = "SELECT coalesce(max(rowid), 0) FROM extension_documents";

constexpr std::int64_t kMaxBodyLength = 16'777'216;
constexpr std::int64_t kMaxBlockLength = 1'048'576;
// Twenty milliseconds. The budget is checked between records, so a step can overrun it by the time
// one record takes.
constexpr auto kStepBudget = std::chrono::nanoseconds(20'000'000);

struct MapRow {
    std::string src_id;
    std::int64_t fts_rowid;
};

// Collects the complete list before returning, so the callers delete from the map table only after
// the reading loop over it has ended.
template <class... V>
Result<std::vector<MapRow>> map_rows(sync::Connection& conn, std::string_view sql, const V&... values) {
    auto q = Query::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(values...); !b) return std::unexpected(b.error());
    std::vector<MapRow> rows;
    for (;;) {
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        rows.push_back({q->text_or_number(0).value_or(""), q->int_value(1)});
    }
    return rows;
}

template <class... V>
Result<void> run(sync::Connection& conn, std::string_view sql, const V&... values) {
    auto q = Query::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(values...); !b) return std::unexpected(b.error());
    return q->run();
}

// The map row holds the rowid of its index row, so both go in the same pass. The first failure
// stops the loop and may leave part of the list deleted; the surrounding transaction has to cover
// that.
Result<void> delete_rows(sync::Connection& conn, const std::vector<MapRow>& rows) {
    for (const auto& row : rows) {
        if (auto r = run(conn, kDeleteIndexRowSql, row.fts_rowid); !r) return r;
        if (auto r = run(conn, kDeleteMapRowSql, row.src_id); !r) return r;
    }
    return {};
}

Result<void> reindex_record(sync::Connection& conn, const std::string& id) {
    // The old rows go before anything is known about the record. Each plain return below therefore
    // means that the record has no rows from now on, which is how deleted, oversized and orphaned
    // records leave the index.
    if (auto r = remove_src(conn, id); !r) return r;

    std::string scope, type, data;
    std::optional<std::string> doc_id;
    std::int64_t length = 0;
    {
        auto q = Query::cached(conn, kSourceRecordSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(id); !b) return std::unexpected(b.error());
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        scope = q->text_or_number(0).value_or("");
        type = q->text(1).value_or("");
        doc_id = q->text(2);
        // The parent id names the document; the scope_id inside the data is used only when there
        // is no parent id.
        if (!doc_id) doc_id = q->text(3);
        length = q->int_value(4);
        data = q->text(5).value_or("");
    }
    if (!doc_id) return {};
    {
        auto q = Query::cached(conn, kDocumentAliveSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(*doc_id); !b) return std::unexpected(b.error());
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        // The text of a missing or deleted document is not indexed, even when its block records
        // are still there.
        if (!*row || q->int_value(0) != 0) return {};
    }
    if (type == "docbody") {
        auto blocks = has_blocks(conn, *doc_id);
        if (!blocks) return std::unexpected(blocks.error());
        // A body record counts only while its document has no live block records; otherwise the
        // same text could be indexed twice.
        if (*blocks || length > kMaxBodyLength) return {};
        // The "#" form lets remove_src find these rows again from the record id alone. For a
        // record d1::body, block h0 is stored as d1::body#h0, which the filter for rows from body
        // records also recognises.
        for (const auto& block : body_text::docbody_blocks(data))
            if (auto r = insert_block(conn, id + "#" + block.id, *doc_id, block.id, scope, block.text); !r) return r;
        return {};
    }
    if (length > kMaxBlockLength) return {};
    // The first block record of a document to get this far clears out the rows made from its body
    // record. It happens before the block is read, so it holds even when the block gives no text.
    if (auto r = remove_legacy_of_doc(conn, *doc_id); !r) return r;
    auto block = body_text::docblock_text(data);
    if (!block) return {};
    std::string block_id;
    if (block->block_id) {
        block_id = *block->block_id;
    } else {
        // Without an id in the data, the part after the last marker is used; the marker is 4
        // characters long. The id "d1::b:x7" gives x7, and an id without the marker is used whole.
        const auto marker = id.rfind("::b:");
        block_id = marker == std::string::npos ? id : id.substr(marker + 4);
    }
    return insert_block(conn, id, *doc_id, block_id, scope, block->text);
}

}  // namespace

Result<void> remove_src(sync::Connection& conn, std::string_view record_id) {
    const std::string id(record_id);
    // The SQL compares against these two bounds, so the characters appended here must match the
    // one reindex_record puts between record id and block id.
    auto rows = map_rows(conn, kRowsOfSourceSql, id, id + "#", id + "$");
    if (!rows) return std::unexpected(rows.error());
    return delete_rows(conn, *rows);
}

Result<void> remove_legacy_of_doc(sync::Connection& conn, std::string_view doc_id) {
    auto rows = map_rows(conn, kLegacyRowsOfDocumentSql, doc_id);
    if (!rows) return std::unexpected(rows.error());
    return delete_rows(conn, *rows);
}

Result<void> remove_doc(sync::Connection& conn, std::string_view doc_id) {
    auto rows = map_rows(conn, kRowsOfDocumentSql, doc_id);
    if (!rows) return std::unexpected(rows.error());
    if (auto r = delete_rows(conn, *rows); !r) return r;
    return run(conn, kUnmarkTruncatedSql, doc_id);
}

Result<bool> has_blocks(sync::Connection& conn, std::string_view doc_id) {
    auto q = Query::cached(conn, kHasBlocksSql);
    if (!q) return std::unexpected(q.error());
    const std::string id(doc_id);
    if (auto b = q->bind(id + "::b:", id + "::b;"); !b) return std::unexpected(b.error());
    auto exists = q->scalar();
    if (!exists) return std::unexpected(exists.error());
    return *exists != 0;
}

Result<void> insert_block(sync::Connection& conn, std::string_view src_id, std::string_view doc_id,
                          std::string_view block_id, std::string_view scope, std::string_view text) {
    // A block without text takes no row and uses none of the document's allowance.
    if (text.empty()) return {};
    std::int64_t used = 0;
    {
        auto q = Query::cached(conn, kBytesUsedSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(doc_id); !b) return std::unexpected(b.error());
        auto sum = q->scalar();
        if (!sum) return std::unexpected(sum.error());
        used = *sum;
    }
    // The allowance is what the document's present rows leave of the cap. With 262,000 bytes in
    // use, 144 remain, so a text of 400 bytes is cut to fit 144 and the document is marked. The
    // result depends on insertion order, as earlier blocks use the allowance first.
    const std::int64_t allowance = kDocumentCap - used;
    // With nothing left, the block gets no row and just the mark is set. The insert ignores
    // duplicates, so marking a document twice is harmless.
    if (allowance <= 0) return run(conn, kMarkTruncatedSql, doc_id);
    if (static_cast<std::int64_t>(text.size()) > allowance) {
        if (auto r = run(conn, kMarkTruncatedSql, doc_id); !r) return r;
        text = functions::cut_to_bytes(text, static_cast<std::size_t>(allowance));
    }
    if (auto r = run(conn, kInsertIndexRowSql, functions::norm(text)); !r) return r;
    // Has to be read right after the index insert: the map insert below would replace the
    // connection's last rowid.
    const std::int64_t rowid = last_insert_rowid(conn);
    // The byte count is that of the cut text before norm, which is the same measure the allowance
    // is compared with.
    return run(conn, kInsertMapRowSql, rowid, src_id, doc_id, block_id, scope, static_cast<std::int64_t>(text.size()));
}

Result<void> reindex(sync::Connection& conn, std::string_view key) {
    // A prefixed key stands for a whole document: "doc:d1" reads the records of d1. The other form
    // goes straight to the single record.
    if (!key.starts_with("doc:")) return reindex_record(conn, std::string(key));
    const std::string doc(key.substr(4));
    std::vector<std::string> ids;
    {
        auto q = Query::cached(conn, kRecordsOfDocumentSql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind(doc + "::b:", doc + "::b;", doc + "::body"); !b) return std::unexpected(b.error());
        for (;;) {
            auto row = q->next();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            ids.push_back(q->text_or_number(0).value_or(""));
        }
    }
    // The ids were gathered first, so the select has ended before the records are rewritten. One
    // failing record stops the rest.
    for (const auto& id : ids)
        if (auto r = reindex_record(conn, id); !r) return r;
    return {};
}

Result<Step> backfill_bodies_step(sync::Connection& conn) {
    auto state = backfill::state(conn);
    if (!state) return std::unexpected(state.error());
    if (state->body_backfilled) return NothingToDo{};
    std::int64_t cursor = state->body_backfill_rowid;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };

    // Rows and cursor are written in one transaction. An error returns before the commit, so the
    // cursor doesn't get ahead of the rows it stands for.
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    bool exhausted = false;
    for (;;) {
        std::vector<std::pair<std::int64_t, std::string>> page;
        {
            auto q = Query::cached(conn, kBackfillPageSql);
            if (!q) return std::unexpected(q.error());
            if (auto b = q->bind(cursor); !b) return std::unexpected(b.error());
            for (;;) {
                auto row = q->next();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                page.emplace_back(q->int_value(0), q->text_or_number(1).value_or(""));
            }
        }
        // An empty page is the sign that no records are left. A short page is not taken as the
        // end, so the last records are followed by one more query.
        if (page.empty()) {
            exhausted = true;
            break;
        }
        for (const auto& [rowid, id] : page) {
            cursor = rowid;
            if (auto r = reindex(conn, id); !r) return std::unexpected(r.error());
            // Checked after the record, so a step that finds work completes at least one record
            // and the backfill moves on even when that record uses up the budget. This leaves the
            // page; the same test below leaves the outer loop.
            if (elapsed() >= kStepBudget) break;
        }
        if (elapsed() >= kStepBudget) break;
    }
    if (auto r = run(conn, kSaveCursorSql, cursor); !r) return std::unexpected(r.error());
    if (!exhausted) {
        std::int64_t total = 0;
        {
            auto q = Query::cached(conn, kHighestRowidSql);
            if (!q) return std::unexpected(q.error());
            auto highest = q->scalar();
            if (!highest) return std::unexpected(highest.error());
            total = *highest;
        }
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
        // Progress is measured in rowids, not in records handled. The total is the highest rowid
        // in the table, including records of other kinds, and the minimum keeps done from passing
        // it.
        return Progress{std::min(cursor, total), total};
    }
    // The done flag is committed together with the last cursor; later calls see it and return at
    // once.
    if (auto r = run(conn, kMarkDoneSql); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return Finished{};
}

}  // namespace quorvy::palette_index::body_worker
