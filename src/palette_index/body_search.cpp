/*
 * Finds documents by the text of their bodies. body_matches asks the FTS index for candidate
 * blocks, fetches each one's text through block_text and cuts a snippet from it, keeping one match
 * per document. The text has to come from extension_documents, because the FTS table is
 * contentless and cannot give it back. indexed_documents looks up the title entries for a list of
 * document ids, limited to the given scopes.
 */
#include "palette_index/search.hpp"

#include <algorithm>

namespace quorvy::palette_index::search {

namespace {

using Stmt = palette_index::Query;

// Bounds the work of one search. Skipped rows count as well, so a search may end with fewer than
// max matches although more rows exist.
constexpr std::size_t kRowsPerSearch = 1500;
constexpr std::size_t kIdBatch = 16;

constexpr std::string_view kRecordDataSql = "SELECT data FROM extension_documents WHERE id = ?1 AND deleted = 0";

// Hands the record's data, none without a live record, to `use` while the
// row is still current, so the text is not copied out first.
template <class F>
auto with_record_data(sync::Connection& conn, std::string_view id, F&& use)
    -> Result<decltype(use(std::optional<std::string_view>()))> {
    auto q = Stmt::cached(conn, kRecordDataSql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(id); !b) return std::unexpected(b.error());
    auto row = q->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return use(std::optional<std::string_view>());
    // The view points into the current row, and the statement ends with this function. `use` must
    // therefore return data of its own and never the view or a part of it.
    return use(q->text_view(0));
}

}  // namespace

// Two forms of src_id exist. One with a '#' is a block inside a body record: for "abc#2" the
// record "abc" is loaded and block_id picks the block, while the part after '#' is not used. One
// without is a record holding a single block. An empty optional means that the record or block is
// gone, which is not an error.
Result<std::optional<std::string>> block_text(sync::Connection& conn, std::string_view src_id,
                                              std::string_view block_id, DocbodyCache& cache) {
    if (const auto hash = src_id.find('#'); hash != std::string_view::npos) {
        const std::string record(src_id.substr(0, hash));
        auto cached = cache.find(record);
        if (cached == cache.end()) {
            auto blocks = with_record_data(conn, record, [](std::optional<std::string_view> data) {
                return data ? body_text::docbody_blocks(*data) : std::vector<body_text::Block>();
            });
            if (!blocks) return std::unexpected(blocks.error());
            // Parsing a record yields all its blocks, so they are kept for the other hits in it. A
            // missing record is stored as an empty list and is not queried again either.
            cached = cache.emplace(record, std::move(*blocks)).first;
        }
        for (const auto& block : cached->second)
            if (block.id == block_id) return std::optional<std::string>(block.text);
        return std::optional<std::string>();
    }
    return with_record_data(conn, src_id, [](std::optional<std::string_view> data) -> std::optional<std::string> {
        if (!data) return std::nullopt;
        auto text = body_text::docblock_text(*data);
        if (!text) return std::nullopt;
        return std::move(text->text);
    });
}

Result<std::vector<BodyMatch>> body_matches(sync::Connection& conn, const Query& query, std::string_view expr,
                                            std::size_t max) {
    std::vector<BodyMatch> out;
    // Nothing can match without a scope, and returning here also avoids building an empty IN list.
    if (query.scopes.empty() || max == 0) return out;
    const std::string sql =
        "SELECT m.src_id, m.doc_id, m.block_id FROM palette_body_fts b JOIN palette_body_map m ON m.fts_rowid = "
        "b.rowid\n"
        "WHERE palette_body_fts MATCH ?1 AND m.scope IN (" +
        placeholders(query.scopes.size(), 2) + "\n) ORDER BY b.rowid DESC";
    // The order must follow the placeholders: the expression is ?1 and the scopes start at ?2, so
    // three scopes take ?2 to ?4.
    std::vector<Param> params{std::string(expr)};
    for (const auto& scope : query.scopes) params.emplace_back(scope);
    auto q = Stmt::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());

    // Lives for one search only, so a later search sees edited records.
    DocbodyCache cache;
    std::size_t rows = 0;
    while (rows < kRowsPerSearch) {
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        ++rows;
        const std::string src_id = q->text_or_number(0).value_or("");
        const std::string doc_id = q->text_or_number(1).value_or("");
        const std::string block_id = q->text_or_number(2).value_or("");
        // Only documents already in the output are skipped. If a block gives no text or no
        // snippet, a later block of the same document still gets its chance.
        if (std::any_of(out.begin(), out.end(), [&](const BodyMatch& m) { return m.doc_id == doc_id; })) continue;
        auto text = block_text(conn, src_id, block_id, cache);
        if (!text) return std::unexpected(text.error());
        if (!*text) continue;
        auto snippet = cut_snippet(**text, query.terms);
        if (!snippet) continue;
        snippet->block_id = block_id;
        out.push_back({doc_id, std::move(*snippet)});
        if (out.size() >= max) break;
    }
    return out;
}

// The unary plus keeps the kind and scope tests off the (scope, kind, title)
// index, so the unique (src, src_id) index finds the few documents asked for.
// The id list is padded to a multiple of kIdBatch by repeating the first id, so
// a few statement texts serve every call from the cache.
Result<std::map<std::string, Hit>> indexed_documents(sync::Connection& conn, const std::vector<std::string>& ids,
                                                     const std::vector<std::string>& scopes) {
    std::map<std::string, Hit> out;
    if (ids.empty()) return out;
    // Rounds up to whole batches: 16 ids give 16 slots, and 17 give (17 + 15) / 16 * 16 = 32. The
    // scopes then start at ?33. The early return above matters for the padding too, which needs a
    // first id to repeat.
    const std::size_t slots = (ids.size() + kIdBatch - 1) / kIdBatch * kIdBatch;
    const std::string sql = "SELECT " + std::string(kEntryColumns) +
                            " FROM palette_entries e\n"
                            "WHERE e.src = 'ext' AND e.src_id IN (" +
                            placeholders(slots, 1) + ") AND +e.kind = 'document' AND +e.scope IN (" +
                            placeholders(scopes.size(), slots + 1) + ")";
    std::vector<Param> params;
    for (const auto& id : ids) params.emplace_back(id);
    while (params.size() < slots) params.emplace_back(ids.front());
    for (const auto& scope : scopes) params.emplace_back(scope);
    auto q = Stmt::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());
    for (;;) {
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto hit = hit_from_entry(*q);
        if (!hit) return std::unexpected(hit.error());
        // The key is copied out first, because moving the hit into the map would otherwise take
        // its id along. Ids without a matching entry are simply absent from the result.
        std::string id = hit->id;
        out.insert_or_assign(std::move(id), std::move(*hit));
    }
    return out;
}

}  // namespace quorvy::palette_index::search
