/*
 * Carries palette entries from SQLite rows or loaded entities into hits, turns hits into the JSON
 * the page receives, and builds the SQL text that the searches share. A row is read by column
 * position, so a statement must select the shared column list first. Stored meta travels inside
 * the hit as raw text until it is parsed, which lets a caller put off that cost for hits it may
 * drop. Parameter numbers are derived from the length of the parameter list, so values must be
 * appended in the order the SQL text expects. The prefix search here builds its statement, binds
 * it and collects its rows in one pass.
 */
#include "palette_index/search.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace quorvy::palette_index::search {

namespace {

using Stmt = palette_index::Query;

// Zero-based result positions, matching kEntryColumns one for one. A change to either order must
// be made in both, or values land in the wrong fields. A statement may select further columns
// after Meta.
enum EntryColumn { Id, Kind, SrcId, Scope, ParentId, Title, Detail, UpdatedAt, Meta };


Error column_error(std::string_view name, std::string_view wanted) {
    return other_error("palette_entries." + std::string(name) + " is not " + std::string(wanted));
}

// False when the column is not TEXT.
bool text_into(const Stmt& row, int column, std::string& into) {
    const auto text = row.text_view(column);
    if (!text) return false;
    into.assign(*text);
    return true;
}

// False when the column is neither TEXT nor NULL.
bool optional_text_into(const Stmt& row, int column, std::optional<std::string>& into) {
    if (row.is_null(column)) {
        into.reset();
        return true;
    }
    const auto text = row.text_view(column);
    if (!text) return false;
    into.emplace(*text);
    return true;
}

// Meta that is not an object, a missing key and a value that is not a string all count as absent,
// so odd meta costs a hit its extra fields but does not fail the read.
std::optional<std::string> meta_string(const Json& meta, std::string_view key) {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The bytes of the first `count` characters of a text, or of all of it.
std::size_t char_prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // The step is at least one byte so that the loop always advances, and the final min keeps a
    // step past the end from exceeding the text. For "aéb" and a count of 2 the result is 3 bytes,
    // since é takes two.
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += std::max<std::size_t>(common::utf8_step(text, at).length, 1);
    return std::min(at, text.size());
}

// Appends each distinct value, in order, to the parameters and answers their numbers.
std::vector<std::size_t> distinct_params(const std::vector<std::string>& values, std::vector<Param>& params) {
    // The size after an append is the new value's SQL number, as SQLite counts parameters from 1.
    // With one parameter already listed, task, board, task appends two values and answers 2 and 3.
    // Dropping repeats matters to prefix_hits, where a repeated arm would return its rows twice.
    std::vector<std::size_t> numbers;
    for (auto at = values.begin(); at != values.end(); ++at)
        if (std::find(values.begin(), at, *at) == at) {
            params.emplace_back(*at);
            numbers.push_back(params.size());
        }
    return numbers;
}

using Members = Json::object_t;

// Members are appended in order without looking for an equal key: every
// record writes each of its keys once.
Members& members(Json& object, std::size_t count) {
    // The reference points into the object's own storage, so the caller must keep that object in
    // place while it adds members.
    auto& m = object.get_ref<Members&>();
    m.reserve(count);
    return m;
}
void put(Members& m, std::string_view key, Json value) { m.emplace_back(std::string(key), std::move(value)); }

}  // namespace

Json to_json(const Range& range) {
    Json out = Json::object();
    auto& m = members(out, 2);
    put(m, "start", range.start);
    put(m, "end", range.end);
    return out;
}

Json to_json(const Snippet& snippet) {
    Json out = Json::object();
    auto& m = members(out, 3);
    put(m, "text", snippet.text);
    Json ranges = Json::array();
    ranges.get_ref<Json::array_t&>().reserve(snippet.ranges.size());
    for (const auto& r : snippet.ranges) ranges.push_back(to_json(r));
    put(m, "ranges", std::move(ranges));
    put(m, "blockId", snippet.block_id);
    return out;
}

namespace {

Json text_or_null(std::optional<std::string>&& value) { return value ? Json(std::move(*value)) : Json(nullptr); }

// The members are moved out of the hit.
Json hit_json(Hit& hit) {
    Json out = Json::object();
    // Thirteen is the most a hit can have: eight members that are always written and five that
    // depend on the hit. An absent parent or detail is written as null, while an absent one of the
    // five is left out entirely.
    auto& m = members(out, 13);
    put(m, "kind", std::move(hit.kind));
    put(m, "id", std::move(hit.id));
    put(m, "scope", std::move(hit.scope));
    put(m, "parentId", text_or_null(std::move(hit.parent_id)));
    put(m, "title", std::move(hit.title));
    put(m, "detail", text_or_null(std::move(hit.detail)));
    put(m, "updatedAt", hit.updated_at);
    put(m, "relevance", hit.relevance);
    if (hit.key_label) put(m, "keyLabel", std::move(*hit.key_label));
    if (hit.method) put(m, "method", std::move(*hit.method));
    if (hit.snippet) put(m, "snippet", to_json(*hit.snippet));
    if (hit.root_scope_id) put(m, "rootScopeId", std::move(*hit.root_scope_id));
    if (hit.start_at) put(m, "startAt", std::move(*hit.start_at));
    return out;
}

// For an rvalue the hits are emptied into the JSON, sparing a copy of their strings. For a const
// lvalue each hit is copied first, because hit_json moves out of what it is given. The test is on
// the deduced type, since the named parameter is itself an lvalue.
template <class Out>
Json out_json(Out&& result) {
    Json hits = Json::array();
    hits.get_ref<Json::array_t&>().reserve(result.hits.size());
    for (auto& h : result.hits) {
        if constexpr (std::is_rvalue_reference_v<Out&&>) {
            hits.push_back(hit_json(h));
        } else {
            Hit copy = h;
            hits.push_back(hit_json(copy));
        }
    }
    Json out = Json::object();
    auto& m = members(out, 5);
    put(m, "hits", std::move(hits));
    put(m, "mode", result.mode);
    put(m, "truncated", result.truncated);
    put(m, "backfilled", result.backfilled);
    put(m, "bodyBackfilled", result.body_backfilled);
    return out;
}

}  // namespace

Json to_json(const Hit& hit) {
    Hit copy = hit;
    return hit_json(copy);
}

Json to_json(const SearchOut& result) { return out_json(result); }

Json to_json(SearchOut&& result) { return out_json(std::move(result)); }

std::string placeholders(std::size_t count, std::size_t first) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += '?';
        out += std::to_string(first + i);
    }
    return out;
}

// SQLite keeps the written order of a CROSS JOIN, so the trigram matches drive the query and each
// entry is then looked up by rowid. The match expression must be the first parameter bound.
std::string trigram_select(const std::string& filter) {
    return "SELECT " + std::string(kEntryColumns) +
           " FROM palette_fts f CROSS JOIN palette_entries e ON e.id = f.rowid\n"
           "WHERE palette_fts MATCH ?1" +
           filter;
}

std::string filter_sql(const std::vector<std::string>& kinds, const std::vector<std::string>& scopes,
                       std::vector<Param>& params) {
    // Taken before anything is appended. With only the match expression listed, two kinds and one
    // scope become ?2, ?3 and ?4. An empty list yields IN (), which SQLite accepts and which
    // matches no row.
    const std::size_t first = params.size() + 1;
    for (const auto& kind : kinds) params.emplace_back(kind);
    for (const auto& scope : scopes) params.emplace_back(scope);
    return " AND e.kind IN (" + placeholders(kinds.size(), first) + ") AND e.scope IN (" +
           placeholders(scopes.size(), first + kinds.size()) + ")";
}

// The first column of the wrong type ends the read with an error naming it. The four fields held
// in meta stay unset until read_meta runs.
Result<Hit> hit_from_entry_unread(const Stmt& row) {
    Result<Hit> out(std::in_place);
    Hit& hit = *out;
    // Each column is copied once, straight into the hit.
    if (!optional_text_into(row, Meta, hit.meta)) return std::unexpected(column_error("meta", "text or NULL"));
    if (!text_into(row, Kind, hit.kind)) return std::unexpected(column_error("kind", "text"));
    if (!text_into(row, SrcId, hit.id)) return std::unexpected(column_error("src_id", "text"));
    if (!text_into(row, Scope, hit.scope)) return std::unexpected(column_error("scope", "text"));
    if (!optional_text_into(row, ParentId, hit.parent_id))
        return std::unexpected(column_error("parent_id", "text or NULL"));
    if (!text_into(row, Title, hit.title)) return std::unexpected(column_error("title", "text"));
    if (!optional_text_into(row, Detail, hit.detail)) return std::unexpected(column_error("detail", "text or NULL"));
    auto updated = row.integer(UpdatedAt);
    if (!updated) return std::unexpected(column_error("updated_at", "an integer"));
    hit.updated_at = *updated;
    return out;
}

void read_meta(Hit& hit) {
    // Taking the text out clears it in the hit, so a second call changes nothing. The local also
    // owns the bytes that the flat members' views point into.
    const auto text = std::exchange(hit.meta, std::nullopt);
    if (!text) return;
    if (const auto flat = flat_string_members(*text)) {
        for (const auto& [key, value] : *flat) {
            if (key == "k") hit.key_label = std::string(value);
            else if (key == "m") hit.method = std::string(value);
            else if (key == "rs") hit.root_scope_id = std::string(value);
            else if (key == "st") hit.start_at = std::string(value);
        }
        return;
    }
    // Text that does not parse leaves the four fields as they were and raises no error.
    auto meta = common::parse_json(*text);
    if (!meta) return;
    hit.key_label = meta_string(*meta, "k");
    hit.method = meta_string(*meta, "m");
    hit.root_scope_id = meta_string(*meta, "rs");
    hit.start_at = meta_string(*meta, "st");
}

Result<Hit> hit_from_entry(const Stmt& row) {
    auto hit = hit_from_entry_unread(row);
    if (hit) read_meta(*hit);
    return hit;
}

Hit hit_from_entity(const entity::Entity& e) {
    Hit hit;
    hit.kind = e.kind;
    hit.id = e.id;
    hit.scope = e.scope;
    hit.parent_id = e.parent_id;
    hit.title = e.title;
    hit.detail = e.detail;
    hit.updated_at = e.updated_at;
    hit.key_label = e.key_label;
    hit.method = e.method;
    hit.root_scope_id = e.root_scope_id;
    hit.start_at = e.start_at;
    return hit;
}

Result<PrefixHits> prefix_hits(sync::Connection& conn, const Query& query, std::string_view prefix,
                               std::size_t limit, bool unread_meta) {
    PrefixHits out;
    std::vector<Param> params;
    params.emplace_back(std::string(prefix.substr(0, char_prefix_bytes(prefix, 16))));
    // One arm per distinct (scope, kind): each reads the (scope, kind,
    // title_norm) index in title order, and SQLite merges the arms and stops
    // after limit + 1 rows, where one range over every kind and scope would be
    // read whole and sorted. The arms select whole entries, so no row is read
    // again by its id.
    const auto kind_params = distinct_params(query.kinds, params);
    const auto scope_params = distinct_params(query.scopes, params);
    if (kind_params.empty() || scope_params.empty()) return out;
    // Appended last, so that the list's size is the number of the LIMIT parameter below. The one
    // extra row only tells whether more exist.
    params.emplace_back(static_cast<std::int64_t>(limit) + 1);

    std::string sql;
    // Arms refer to the shared parameters by number. Two kinds and one scope give two arms using
    // ?2 and ?3 for the kind and ?4 for the scope, with the limit at ?5. The upper bound appends
    // the highest code point to the prefix, so "pla" takes in "plan" but not "plot".
    for (const auto scope : scope_params)
        for (const auto kind : kind_params) {
            if (!sql.empty()) sql += "\nUNION ALL ";
            sql += "SELECT " + std::string(kEntryColumns) +
                   ", e.title_norm AS title_norm FROM palette_entries e\n"
                   "WHERE e.scope = ?" +
                   std::to_string(scope) + " AND e.kind = ?" + std::to_string(kind) +
                   " AND e.title_norm >= ?1 AND e.title_norm < ?1 || char(1114111)";
        }
    // The order applies to the merged arms, which is why each arm also selects title_norm. The
    // entry id settles equal titles.
    sql += "\nORDER BY title_norm, id LIMIT ?" + std::to_string(params.size());

    // The text depends only on how many distinct scopes and kinds there are, so searches of the
    // same shape share one statement text.
    auto q = Stmt::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());
    // Capped so that a very large limit does not reserve memory for rows that may not come.
    out.hits.reserve(std::min<std::size_t>(limit, 256));
    for (;;) {
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        // Checked before the row is converted: with a limit of 2, a third row sets the flag and is
        // not read into a hit.
        if (out.hits.size() == limit) {
            out.more = true;
            break;
        }
        auto hit = unread_meta ? hit_from_entry_unread(*q) : hit_from_entry(*q);
        if (!hit) return std::unexpected(hit.error());
        out.hits.push_back(std::move(*hit));
    }
    return out;
}

}  // namespace quorvy::palette_index::search
