#include "palette_index/search.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "common/json_read.hpp"
#include "common/text.hpp"

namespace quorvy::palette_index::search {

namespace {

using Stmt = palette_index::Query;

enum EntryColumn { Id, Kind, SrcId, Scope, ParentId, Title, Detail, UpdatedAt, Meta };


Error column_error(std::string_view name, std::string_view wanted) {
    return other_error("palette_entries." + std::string(name) + " is not " + std::string(wanted));
}

Result<std::string> text_column(const Stmt& row, int column, std::string_view name) {
    if (auto text = row.text(column)) return std::move(*text);
    return std::unexpected(column_error(name, "text"));
}

Result<std::optional<std::string>> optional_text_column(const Stmt& row, int column, std::string_view name) {
    if (row.is_null(column)) return std::optional<std::string>();
    if (auto text = row.text(column)) return std::optional<std::string>(std::move(*text));
    return std::unexpected(column_error(name, "text or NULL"));
}

std::optional<std::string> meta_string(const Json& meta, std::string_view key) {
    if (!meta.is_object()) return std::nullopt;
    auto it = meta.find(key);
    if (it == meta.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The bytes of the first `count` characters of a text, or of all of it.
std::size_t char_prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < count && at < text.size(); ++n)
        at += std::max<std::size_t>(common::utf8_step(text, at).length, 1);
    return std::min(at, text.size());
}

// Appends each distinct value, in order, to the parameters and answers their numbers.
std::vector<std::size_t> distinct_params(const std::vector<std::string>& values, std::vector<Param>& params) {
    std::vector<std::size_t> numbers;
    for (auto at = values.begin(); at != values.end(); ++at)
        if (std::find(values.begin(), at, *at) == at) {
            params.emplace_back(*at);
            numbers.push_back(params.size());
        }
    return numbers;
}

}  // namespace

Json to_json(const Range& range) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(2);
    out["start"] = range.start;
    out["end"] = range.end;
    return out;
}

Json to_json(const Snippet& snippet) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(3);
    out["text"] = snippet.text;
    Json ranges = Json::array();
    ranges.get_ref<Json::array_t&>().reserve(snippet.ranges.size());
    for (const auto& r : snippet.ranges) ranges.push_back(to_json(r));
    out["ranges"] = std::move(ranges);
    out["blockId"] = snippet.block_id;
    return out;
}

namespace {

Json text_or_null(std::optional<std::string>&& value) { return value ? Json(std::move(*value)) : Json(nullptr); }

// The members are moved out of the hit, which is taken by value.
Json hit_json(Hit hit) {
    Json out = Json::object();
    out.get_ref<Json::object_t&>().reserve(13);
    out["kind"] = std::move(hit.kind);
    out["id"] = std::move(hit.id);
    out["scope"] = std::move(hit.scope);
    out["parentId"] = text_or_null(std::move(hit.parent_id));
    out["title"] = std::move(hit.title);
    out["detail"] = text_or_null(std::move(hit.detail));
    out["updatedAt"] = hit.updated_at;
    out["relevance"] = hit.relevance;
    if (hit.key_label) out["keyLabel"] = std::move(*hit.key_label);
    if (hit.method) out["method"] = std::move(*hit.method);
    if (hit.snippet) out["snippet"] = to_json(*hit.snippet);
    if (hit.root_scope_id) out["rootScopeId"] = std::move(*hit.root_scope_id);
    if (hit.start_at) out["startAt"] = std::move(*hit.start_at);
    return out;
}

template <class Out>
Json out_json(Out&& result) {
    Json hits = Json::array();
    hits.get_ref<Json::array_t&>().reserve(result.hits.size());
    for (auto& h : result.hits) {
        if constexpr (std::is_rvalue_reference_v<Out&&>)
            hits.push_back(hit_json(std::move(h)));
        else
            hits.push_back(hit_json(h));
    }
    Json out = Json::object();
    out["hits"] = std::move(hits);
    out["mode"] = result.mode;
    out["truncated"] = result.truncated;
    out["backfilled"] = result.backfilled;
    out["bodyBackfilled"] = result.body_backfilled;
    return out;
}

}  // namespace

Json to_json(const Hit& hit) { return hit_json(hit); }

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

std::string filter_sql(const std::vector<std::string>& kinds, const std::vector<std::string>& scopes,
                       std::vector<Param>& params) {
    const std::size_t first = params.size() + 1;
    for (const auto& kind : kinds) params.emplace_back(kind);
    for (const auto& scope : scopes) params.emplace_back(scope);
    return " AND e.kind IN (" + placeholders(kinds.size(), first) + ") AND e.scope IN (" +
           placeholders(scopes.size(), first + kinds.size()) + ")";
}

Result<Hit> hit_from_entry_unread(const Stmt& row) {
    auto meta = optional_text_column(row, Meta, "meta");
    if (!meta) return std::unexpected(meta.error());
    Hit hit;
    auto kind = text_column(row, Kind, "kind");
    if (!kind) return std::unexpected(kind.error());
    hit.kind = std::move(*kind);
    auto id = text_column(row, SrcId, "src_id");
    if (!id) return std::unexpected(id.error());
    hit.id = std::move(*id);
    auto scope = text_column(row, Scope, "scope");
    if (!scope) return std::unexpected(scope.error());
    hit.scope = std::move(*scope);
    auto parent = optional_text_column(row, ParentId, "parent_id");
    if (!parent) return std::unexpected(parent.error());
    hit.parent_id = std::move(*parent);
    auto title = text_column(row, Title, "title");
    if (!title) return std::unexpected(title.error());
    hit.title = std::move(*title);
    auto detail = optional_text_column(row, Detail, "detail");
    if (!detail) return std::unexpected(detail.error());
    hit.detail = std::move(*detail);
    auto updated = row.integer(UpdatedAt);
    if (!updated) return std::unexpected(column_error("updated_at", "an integer"));
    hit.updated_at = *updated;
    hit.meta = std::move(*meta);
    return hit;
}

void read_meta(Hit& hit) {
    const auto text = std::exchange(hit.meta, std::nullopt);
    if (!text) return;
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
    params.emplace_back(static_cast<std::int64_t>(limit) + 1);

    std::string sql;
    for (const auto scope : scope_params)
        for (const auto kind : kind_params) {
            if (!sql.empty()) sql += "\nUNION ALL ";
            sql += "SELECT " + std::string(kEntryColumns) +
                   ", e.title_norm AS title_norm FROM palette_entries e\n"
                   "WHERE e.scope = ?" +
                   std::to_string(scope) + " AND e.kind = ?" + std::to_string(kind) +
                   " AND e.title_norm >= ?1 AND e.title_norm < ?1 || char(1114111)";
        }
    sql += "\nORDER BY title_norm, id LIMIT ?" + std::to_string(params.size());

    auto q = Stmt::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());
    for (;;) {
        auto row = q->next();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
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
