#pragma once
// Searching the palette index: the records the palette commands exchange with
// the page, the validated query, the statement builders shared by the title
// and body searches, ranking, and the body-text matches with their snippets.
// Every database function takes the connection its caller holds under the
// account database lock and only reads.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "palette_index/body_text.hpp"
#include "palette_index/entity.hpp"
#include "palette_index/sql.hpp"

namespace quorvy::palette_index::search {

using Json = common::json::Json;

// The seven indexed kinds.
inline constexpr std::string_view kKinds[] = {"task", "board", "event", "folder", "request", "document", "collection"};

struct SearchArgs {
    std::string q;
    std::vector<std::string> kinds;
    std::vector<std::string> scopes;
    std::optional<std::uint64_t> limit;
    std::optional<bool> body;
    std::optional<bool> limit_per_kind;
};

struct Ref {
    std::string kind;
    std::string id;
};
struct GetArgs {
    std::vector<Ref> refs;
    std::vector<std::string> scopes;
};

// Offsets into a snippet's text in UTF-16 code units, end exclusive.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    bool operator==(const Range&) const = default;
};

struct Snippet {
    std::string text;
    std::vector<Range> ranges;
    std::string block_id;
};

struct Hit {
    std::string kind;
    std::string id;
    std::string scope;
    std::optional<std::string> parent_id;
    std::string title;
    std::optional<std::string> detail;
    std::int64_t updated_at = 0;
    double relevance = 0.0;
    std::optional<std::string> key_label;
    std::optional<std::string> method;
    std::optional<Snippet> snippet;
    std::optional<std::string> root_scope_id;
    std::optional<std::string> start_at;
    // The entry's stored meta while its four fields are still to be read
    // (read_meta); never answered.
    std::optional<std::string> meta;
};

// A validated search request.
struct Query {
    std::string q;
    std::vector<std::string> terms;
    std::vector<std::string> kinds;
    std::vector<std::string> scopes;
    std::uint32_t limit = 50;
    bool body = false;
    bool limit_per_kind = false;
};

struct SearchOut {
    std::vector<Hit> hits;
    std::string mode = "fts";
    bool truncated = false;
    bool backfilled = false;
    bool body_backfilled = false;
};

Json to_json(const Range& range);
Json to_json(const Snippet& snippet);
Json to_json(const Hit& hit);
Json to_json(const SearchOut& out);
Json to_json(SearchOut&& out);

// The columns every whole-entry read selects, over the alias `e`, in the
// order hit_from_entry reads them.
inline constexpr std::string_view kEntryColumns =
    "e.id AS id, e.kind AS kind, e.src_id AS src_id, e.scope AS scope, e.parent_id AS parent_id,\n"
    "e.title AS title, e.detail AS detail, e.updated_at AS updated_at, e.meta AS meta";

// Unicode scalar values; an ill-formed byte counts as one.
std::size_t char_count(std::string_view text);

// The query's terms: split at white space outside double quotes, each folded,
// distinct and non-empty, in order.
std::vector<std::string> split_terms(std::string_view q);

// "?first, ?first+1, ..." with `count` placeholders.
std::string placeholders(std::size_t count, std::size_t first);
// Appends the kinds, then the scopes, to the parameters and answers the
// clause that tests them, numbered after the parameters already listed.
std::string filter_sql(const std::vector<std::string>& kinds, const std::vector<std::string>& scopes,
                       std::vector<Param>& params);
// "SELECT" the entry columns of the entries whose titles match ?1 on the
// trigram index, and the filter clause; the caller adds its order and limit.
std::string trigram_select(const std::string& filter);
// The MATCH expression for the trigram tables: at most 8 evenly spread
// trigrams per term, distinct, quoted; none when no term has three characters.
std::optional<std::string> trigram_expr(const std::vector<std::string>& terms);
// A row selected with kEntryColumns; relevance 0 and no snippet.
Result<Hit> hit_from_entry(const palette_index::Query& row);
// The same with the meta kept as stored, for a hit that may not be answered.
Result<Hit> hit_from_entry_unread(const palette_index::Query& row);
// Takes keyLabel, method, rootScopeId and startAt from the kept meta.
void read_meta(Hit& hit);
// The members of a flat object whose keys and values are all strings of
// printable ASCII without escapes, each key once: the shape the index writes
// its meta in. None for any other text, which is left to the JSON parser.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>> flat_string_members(std::string_view text);
// The hit of an entity loaded from its source row; relevance 0.
Hit hit_from_entity(const entity::Entity& entity);

struct PrefixHits {
    std::vector<Hit> hits;
    bool more = false;
};
// Entries of the query's kinds and scopes whose stored title prefix begins
// with the first 16 characters of `prefix`, in title order; with
// `unread_meta`, their meta is left to read_meta.
Result<PrefixHits> prefix_hits(sync::Connection& conn, const Query& query, std::string_view prefix,
                               std::size_t limit, bool unread_meta = false);

// How well an entry answers the terms; none when a term is in neither the
// title nor the detail.
std::optional<double> relevance(std::string_view title, std::optional<std::string_view> detail,
                                const std::vector<std::string>& terms, std::size_t term_count,
                                std::string_view joined);

// The hits collected so far, each (kind, id) once.
struct WorkingList {
    std::vector<Hit> hits;
    // Positions in `hits` by hit_key.
    std::unordered_map<std::string, std::size_t> index;
};
// The kind and the id, one text per hit.
std::string hit_key(std::string_view kind, std::string_view id);
// Appends a new hit; a hit already listed keeps its place and snippet and
// takes the higher relevance.
void push_unique(WorkingList& list, Hit hit);

// One palette query: key lookup, title prefixes, trigram candidates, the scan
// of rows the backfill has not reached, body matches, ranking and limits.
Result<SearchOut> search(sync::Connection& conn, const Query& query);

// ---- body text --------------------------------------------------------------

struct BodyMatch {
    std::string doc_id;
    Snippet snippet;
};

// The blocks of older single-record bodies, read once per search.
using DocbodyCache = std::unordered_map<std::string, std::vector<body_text::Block>>;

// At most one match per document, newest index row first, confirmed on the
// block's own text.
Result<std::vector<BodyMatch>> body_matches(sync::Connection& conn, const Query& query, std::string_view expr,
                                            std::size_t max);
// The text of one indexed block, re-read from its record; none when the
// record or the block is gone.
Result<std::optional<std::string>> block_text(sync::Connection& conn, std::string_view src_id,
                                              std::string_view block_id, DocbodyCache& cache);
// The document entries of the given documents within the scopes, by document id.
Result<std::map<std::string, Hit>> indexed_documents(sync::Connection& conn, const std::vector<std::string>& ids,
                                                     const std::vector<std::string>& scopes);
// A window of the text around the first match of the terms, with every
// occurrence marked; none when a term does not occur. blockId is left empty.
std::optional<Snippet> cut_snippet(std::string_view text, const std::vector<std::string>& terms);

}  // namespace quorvy::palette_index::search
