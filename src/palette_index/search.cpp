/*
 * Answers a search by gathering hits into one WorkingList, where push_unique keeps a single hit
 * per kind and id, and then sorting and cutting that list. Without a trigram expression hits come
 * by title prefix; with one, prefix hits and trigram rows are both scored by relevance. While the
 * backfill is unfinished, source rows past its cursors are scanned too. Body matches come last,
 * because they add snippets to documents already listed. A query shaped like a task key also runs
 * a lookup that puts matching tasks first. A failed read ends the search with its error.
 */
#include "palette_index/search.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "common/text.hpp"
#include "palette_index/backfill.hpp"
#include "palette_index/functions.hpp"

namespace quorvy::palette_index::search {

namespace {

using Stmt = palette_index::Query;

constexpr std::size_t kKeyLookupRows = 5000;
// The trigram statements read the index first and look up each entry by its
// id: CROSS JOIN keeps SQLite from walking every entry of the scope and kind
// and probing the index for each, the plan it picks for the key lookup.
constexpr double kKeyCap = 0.99;
// Keeps a scanned row below an indexed one of the same quality: an exact title scores 0.9 here,
// under the 0.95 of an indexed title that merely starts with the query.
constexpr double kScanFactor = 0.9;
// What a scanned row scores when relevance refuses it: 0.4 × 0.9 in doubles.
constexpr double kScanFloor = 0.4 * 0.9;

// Letters and numbers of any script count. An underscore does not, so "task" in "my_task" stands
// at the start of a word.
bool is_word_char(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The character that ends just before byte `at`.
char32_t char_before(std::string_view text, std::size_t at) {
    // `at` has to be at least 1, or this wraps. The loop steps back over at most three
    // continuation bytes, and the decoded character must end exactly at `at`; otherwise the bytes
    // before it count as U+FFFD.
    std::size_t start = at - 1;
    while (start > 0 && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto step = common::utf8_step(text, start);
    if (step.kind != common::Utf8Step::Kind::Valid || start + step.length != at) return U'\uFFFD';
    return step.code_point;
}

std::string join(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& t : terms) {
        if (!out.empty()) out += ' ';
        out += t;
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether the text, cut at every single space, has a piece equal to `word` ignoring ASCII case.
bool has_piece(const std::optional<std::string>& text, std::string_view word) {
    // Whole pieces are compared: "AB-12 open" holds ab-12, "AB-123 open" does not. Two spaces in a
    // row give an empty piece, which does no harm to a key.
    if (!text) return false;
    std::string_view rest = *text;
    for (;;) {
        const auto space = rest.find(' ');
        if (common::ascii_iequals(rest.substr(0, space), word)) return true;
        if (space == std::string_view::npos) return false;
        rest.remove_prefix(space + 1);
    }
}

// A letter, 1 to 4 letters or digits, a hyphen, then 1 to 9 digits not starting with 0.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The first hyphen sits at index 2 to 5: AB-12 passes, A-12 does not, and AB-1-2 fails because the
// second hyphen falls into the number. Nothing is trimmed, so a space around the key refuses it.
bool is_task_key(std::string_view q) {
    const auto hyphen = q.find('-');
    if (hyphen == std::string_view::npos || hyphen < 2 || hyphen > 5) return false;
    if (!is_ascii_letter(q[0])) return false;
    for (std::size_t i = 1; i < hyphen; ++i)
        if (!is_ascii_letter(q[i]) && !is_ascii_digit(q[i])) return false;
    const auto number = q.substr(hyphen + 1);
    if (number.empty() || number.size() > 9 || number[0] == '0') return false;
    return std::all_of(number.begin(), number.end(), is_ascii_digit);
}

// Runs a statement that selects kEntryColumns; `row` sees each one until it answers false.
template <class F>
Result<void> each_entry(Stmt& q, F&& row) {
    // Stopping early leaves the statement on the row last seen, so the caller can step once more
    // to learn whether another one follows.
    for (;;) {
        auto has = q.next();
        if (!has) return std::unexpected(has.error());
        if (!*has) return {};
        auto go_on = row(q);
        if (!go_on) return std::unexpected(go_on.error());
        if (!*go_on) return {};
    }
}

// The task key lookup: the tasks of the scopes that the key's own trigram
// expression matches, at most kKeyLookupRows of them, kept when their detail
// holds the key.
struct KeyLookup {
    // Upper case, though has_piece ignores ASCII case; the expression beside it is built from the
    // lower-case form.
    std::string key;
    std::string expr;
    std::vector<Hit> kept;
};

// The lower-case key yields the same expression as a query term folded from it, which is what lets
// prefix_and_trigrams read both from one statement. A string that passed is_task_key has at least
// four characters and so always has a trigram.
std::optional<KeyLookup> key_lookup_for(const Query& query) {
    KeyLookup key;
    key.key = common::ascii_upper(query.q);
    auto expr = trigram_expr({common::ascii_lower(key.key)});
    if (!expr) return std::nullopt;
    key.expr = std::move(*expr);
    return key;
}

// Maps a task row and keeps it when its detail holds the key.
Result<void> consider_task(KeyLookup& key, const Stmt& row) {
    auto hit = hit_from_entry_unread(row);
    if (!hit) return std::unexpected(hit.error());
    // The expression alone is too wide: AB-12 gives ab-, b-1 and -12, and all three occur in
    // AB-123 as well. Only a whole piece of the detail settles it.
    if (has_piece(hit->detail, key.key)) {
        hit->relevance = 1.0;
        key.kept.push_back(std::move(*hit));
    }
    return {};
}

// The lookup's own statement.
Result<void> run_key_lookup(sync::Connection& conn, const Query& query, KeyLookup& key) {
    key.kept.clear();
    // The expression goes in first and filter_sql gets the list after it, so the order of these
    // two steps fixes the parameter numbers.
    std::vector<Param> params{key.expr};
    const std::string filter = filter_sql({"task"}, query.scopes, params);
    const std::string sql = trigram_select(filter) + " LIMIT " + std::to_string(kKeyLookupRows);
    auto q = Stmt::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());
    return each_entry(*q, [&](Stmt& row) -> Result<bool> {
        if (auto r = consider_task(key, row); !r) return std::unexpected(r.error());
        return true;
    });
}

// The kept hits, newest first, then by id.
void push_key_hits(KeyLookup& key, WorkingList& list) {
    std::stable_sort(key.kept.begin(), key.kept.end(), [](const Hit& a, const Hit& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });
    for (auto& hit : key.kept) push_unique(list, std::move(hit));
}

struct Numbers {
    std::size_t k = 1;
    std::size_t kind_factor = 1;
    std::size_t effective_limit = 50;
    std::size_t candidate_limit = 150;
};

// Fetches by the first term alone and tests the others against the folded title, so several terms
// need a larger fetch: an effective limit of 50 reads 200 rows instead of 50. The detail is not
// consulted, and terms must not be empty.
Result<bool> prefix_only(sync::Connection& conn, const Query& query, const Numbers& n, const std::string& joined,
                         WorkingList& list) {
    const std::size_t fetch = query.terms.size() == 1
                                  ? n.effective_limit
                                  : std::max<std::size_t>(150, std::min<std::size_t>(800, 4 * n.effective_limit));
    auto found = prefix_hits(conn, query, query.terms.front(), fetch, true);
    if (!found) return std::unexpected(found.error());
    list.hits.reserve(list.hits.size() + found->hits.size());
    std::string title;
    for (auto& hit : found->hits) {
        functions::norm_into(title, hit.title);
        const bool all = std::all_of(query.terms.begin() + 1, query.terms.end(),
                                     [&](const std::string& term) { return title.find(term) != std::string::npos; });
        if (!all) continue;
        hit.relevance = title == joined ? 1.0 : 0.8;
        push_unique(list, std::move(hit));
    }
    return found->more;
}

// The trigram candidates, fed the rows of the trigram statement newest first.
struct Candidates {
    const Query& query;
    const Numbers& n;
    const std::string& joined;
    std::vector<Hit> hits;
    std::map<std::string, std::size_t> per_kind_count;
    // Kinds that have reached candidate_limit; each is counted once, at the moment its count
    // becomes equal to the limit.
    std::size_t full_kinds = 0;
    std::size_t rows_read = 0;
    // Set when rows were passed over or left unread, so the answer may be incomplete; `capped`
    // only says that take ended the reading itself.
    bool more = false;
    bool capped = false;

    // Answers false once there are enough candidates or the rows read reach
    // the cap; `map_hit` gives the row's hit, asked only for a candidate.
    template <class MapHit>
    Result<bool> take(std::optional<std::string_view> kind, std::optional<std::string_view> title,
                      std::optional<std::string_view> detail, MapHit&& map_hit) {
        std::size_t* kind_count = nullptr;
        if (query.limit_per_kind) kind_count = &per_kind_count[std::string(kind.value_or(""))];
        // A row of a full kind is neither scored nor mapped, yet it still counts as read. It might
        // have matched, hence `more`.
        if (kind_count && *kind_count >= n.candidate_limit) {
            more = true;
        } else {
            if (!title) return std::unexpected(other_error("palette_entries.title is not text"));
            // The index only promises that the sampled trigrams occur somewhere. A row whose text
            // lacks a term, a short one included, is refused here and adds to rows_read alone.
            if (auto score = relevance(*title, detail, query.terms, query.terms.size(), joined)) {
                Result<Hit> hit = map_hit();
                if (!hit) return std::unexpected(hit.error());
                hit->relevance = *score;
                if (kind_count && ++*kind_count == n.candidate_limit) ++full_kinds;
                hits.push_back(std::move(*hit));
            }
        }
        ++rows_read;
        // With a limit per kind, reading goes on until every kind is full, so that a frequent kind
        // cannot crowd out a rare one. The row cap bounds the search for rare kinds: 150
        // candidates and three kinds allow 1800 rows.
        const bool enough = query.limit_per_kind ? full_kinds >= n.k : hits.size() >= n.candidate_limit;
        if (enough || rows_read >= 4 * n.candidate_limit * n.kind_factor) {
            capped = true;
            return false;
        }
        return true;
    }
};

// A row of the trigram statement, kept to be taken later.
struct HeldRow {
    // Owned copies, because the statement's own text does not survive the next step. The hit stays
    // a Result, so a row that fails to map is an error only if something uses it.
    std::optional<std::string> kind;
    std::optional<std::string> title;
    std::optional<std::string> detail;
    Result<Hit> hit;
};

// Every row of the trigram statement, oldest first, or none when there are
// more than `cap`. FTS5 reads a doclist forward faster than backward.
Result<std::optional<std::vector<HeldRow>>> all_trigram_rows(sync::Connection& conn, const Query& query,
                                                             const std::string& expr, std::size_t cap) {
    std::vector<Param> params{expr};
    const std::string filter = filter_sql(query.kinds, query.scopes, params);
    // One row beyond the cap is asked for as a probe: with a cap of 600 the limit is 601, and
    // seeing the 601st row turns the answer into none instead of a partial list.
    params.emplace_back(static_cast<std::int64_t>(cap) + 1);
    const std::string sql = trigram_select(filter) + " ORDER BY f.rowid LIMIT ?" + std::to_string(params.size());
    auto q = Stmt::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());
    std::vector<HeldRow> rows;
    bool over = false;
    auto read = each_entry(*q, [&](Stmt& row) -> Result<bool> {
        over = rows.size() == cap;
        if (over) return false;
        rows.push_back({row.text(1), row.text(5), row.text(6), hit_from_entry_unread(row)});
        return true;
    });
    if (!read) return std::unexpected(read.error());
    if (over) return std::optional<std::vector<HeldRow>>();
    return std::optional<std::vector<HeldRow>>(std::move(rows));
}

// With a key lookup whose expression is the trigram expression, the trigram
// rows are first read forward, at most as many as the candidates may read:
// when that is all of them, the candidates are taken from them newest first,
// and the lookup's tasks are their first kKeyLookupRows tasks, as its own
// statement would read them.
Result<bool> prefix_and_trigrams(sync::Connection& conn, const Query& query, const Numbers& n,
                                 const std::string& joined, const std::string& expr, KeyLookup* key,
                                 WorkingList& list) {
    const std::size_t term_count = query.terms.size();
    auto prefixed = prefix_hits(conn, query, joined, std::min(n.effective_limit, 50 * n.k), true);
    if (!prefixed) return std::unexpected(prefixed.error());

    Candidates candidates{query, n, joined, {}, {}};
    candidates.hits.reserve(n.candidate_limit);
    bool key_read = false;
    // Equal expressions select the same tasks, so one read can serve the lookup and the
    // candidates. If the rows exceed the cap, nothing has been taken from them and the statements
    // below start afresh.
    if (key && key->expr == expr) {
        auto rows = all_trigram_rows(conn, query, expr, 4 * n.candidate_limit * n.kind_factor);
        if (!rows) return std::unexpected(rows.error());
        if (*rows) {
            std::size_t tasks = 0;
            for (const auto& row : **rows) {
                if (row.kind != "task") continue;
                if (++tasks > kKeyLookupRows) break;
                if (!row.hit) return std::unexpected(row.hit.error());
                if (has_piece(row.hit->detail, key->key)) {
                    // Copied, not moved: the candidate loop below still needs this row's hit and
                    // moves it out itself.
                    Hit hit = *row.hit;
                    hit.relevance = 1.0;
                    key->kept.push_back(std::move(hit));
                }
            }
            key_read = true;
            // The rows are oldest first, so walking back takes the newest first. After a stop, i
            // is the number of older rows not looked at, and any of them means there is more.
            for (std::size_t i = (*rows)->size(); i-- > 0;) {
                auto& row = (**rows)[i];
                auto go = candidates.take(row.kind, row.title, row.detail, [&] { return std::move(row.hit); });
                if (!go) return std::unexpected(go.error());
                if (!*go) {
                    if (!candidates.more) candidates.more = i > 0;
                    break;
                }
            }
        }
    }

    // Reached without a key, with a different expression, or with too many rows to hold. The key
    // lookup then needs its own statement, since a capped newest-first read may end before it
    // meets the older tasks.
    if (!key_read) {
        std::vector<Param> params{expr};
        const std::string filter = filter_sql(query.kinds, query.scopes, params);
        const std::string sql = trigram_select(filter) + " ORDER BY f.rowid DESC";
        auto q = Stmt::cached(conn, sql);
        if (!q) return std::unexpected(q.error());
        if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());
        // Scored on the row's own text; only a candidate is copied out.
        auto read = each_entry(*q, [&](Stmt& row) -> Result<bool> {
            return candidates.take(row.text_view(1), row.text_view(5), row.text_view(6),
                                   [&] { return hit_from_entry_unread(row); });
        });
        if (!read) return std::unexpected(read.error());
        // Stopping at the cap does not tell whether rows were left, so one further step asks; rows
        // already skipped for a full kind have answered it.
        if (candidates.capped && !candidates.more) {
            auto next = q->next();
            if (!next) return std::unexpected(next.error());
            candidates.more = *next;
        }
        if (key)
            if (auto r = run_key_lookup(conn, query, *key); !r) return std::unexpected(r.error());
    }

    list.hits.reserve(list.hits.size() + (key ? key->kept.size() : 0) + prefixed->hits.size() +
                      candidates.hits.size());
    // Key hits go in first, then prefix hits, then candidates: the first to arrive keeps its
    // fields, and a later duplicate can only raise its relevance.
    if (key) push_key_hits(*key, list);
    for (auto& hit : prefixed->hits) {
        // Prefix hits are scored by the same rule as the candidates, and one that lacks a term in
        // both title and detail is dropped.
        auto score = relevance(hit.title, hit.detail, query.terms, term_count, joined);
        if (!score) continue;
        hit.relevance = *score;
        push_unique(list, std::move(hit));
    }
    for (auto& hit : candidates.hits) push_unique(list, std::move(hit));
    return candidates.more;
}

// One source table: rows with a rowid above `cursor` are not yet backfilled, and `match` is the
// SQL text, on the alias e, that the terms are compared with.
struct ScanSource {
    std::string_view src;
    std::string_view table;
    std::int64_t cursor;
    std::string_view match;
};

constexpr std::string_view kTitleAndName =
    "coalesce(json_extract(e.data, '$.title'), '') || ' ' || coalesce(json_extract(e.data, '$.name'), '')";
constexpr std::string_view kName = "coalesce(json_extract(e.data, '$.name'), '')";

// Escapes the wildcards and the escape character itself, so the term is matched literally: 50%_x
// becomes %50\%\_x%.
std::string like_pattern(std::string_view term) {
    std::string out = "%";
    for (char c : term) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

Result<void> scan_unindexed(sync::Connection& conn, const Query& query, const backfill::State& state,
                            const Numbers& n, const std::string& joined, WorkingList& list) {
    // One more than can be answered, so that the final cut can notice a surplus. The bound applies
    // to each statement and is checked between sources, so the total may exceed it.
    const std::size_t bound = n.effective_limit + 1;
    std::vector<std::string> ext_kinds;
    for (const auto& kind : query.kinds)
        if (entity::src_of_kind(kind) == "ext") ext_kinds.push_back(kind);
    std::vector<ScanSource> sources;
    if (!ext_kinds.empty()) sources.push_back({"ext", "extension_documents", state.backfill_rowid, kTitleAndName});
    if (contains(query.kinds, "request")) sources.push_back({"req", "requests", state.backfill_req_rowid, kName});
    if (contains(query.kinds, "collection"))
        sources.push_back({"col", "collections", state.backfill_col_rowid, kName});

    std::vector<Hit> scanned;
    for (const auto& source : sources) {
        if (scanned.size() >= bound) break;
        // Numbers follow the order of insertion: the cursor is ?1, scopes start at ?2, then come
        // the extension kinds and last the patterns. With two scopes and one kind the first
        // pattern is ?5; adding values in another order would bind them to the wrong places.
        std::vector<Param> params{source.cursor};
        for (const auto& scope : query.scopes) params.emplace_back(scope);
        std::string extra;
        if (source.src == "ext") {
            extra = " AND " + std::string(entity::kIndexedRecords) + " AND e.record_type IN (" +
                    placeholders(ext_kinds.size(), params.size() + 1) + ")";
            for (const auto& kind : ext_kinds) params.emplace_back(kind);
        }
        std::string conditions;
        for (const auto& term : query.terms) {
            params.emplace_back(like_pattern(term));
            conditions += " AND " + std::string(source.match) + " LIKE ?" + std::to_string(params.size()) +
                          " ESCAPE '\\'";
        }
        const std::string sql = "SELECT e.id FROM " + std::string(source.table) +
                                " e\n"
                                "WHERE e.rowid > ?1 AND e.deleted = 0 AND json_valid(e.data)\n"
                                "AND e.workspace_id IN (" +
                                placeholders(query.scopes.size(), 2) + ")" + extra + conditions +
                                "\nORDER BY e.updated_at DESC LIMIT " + std::to_string(bound);
        // The ids are collected first and the statement's scope closed before entity::load runs
        // further reads on the connection.
        std::vector<std::string> ids;
        {
            auto q = Stmt::prepare(conn, sql);
            if (!q) return std::unexpected(q.error());
            if (auto b = q->bind_params(params); !b) return std::unexpected(b.error());
            for (;;) {
                auto row = q->next();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                if (auto id = q->text_or_number(0)) ids.push_back(std::move(*id));
            }
        }
        for (const auto& id : ids) {
            auto loaded = entity::load(conn, source.src, id);
            if (!loaded) return std::unexpected(loaded.error());
            // A row can load as nothing or as a kind that was not asked for; both are passed over.
            if (!*loaded || !contains(query.kinds, (*loaded)->kind)) continue;
            const auto& e = **loaded;
            auto score = relevance(e.title, e.detail, query.terms, query.terms.size(), joined);
            Hit hit = hit_from_entity(e);
            // LIKE on the raw JSON text and relevance on the folded entity can disagree. A row
            // that only LIKE accepts is kept at the floor of 0.36 instead of being dropped.
            hit.relevance = score ? kScanFactor * *score : kScanFloor;
            scanned.push_back(std::move(hit));
        }
    }
    for (auto& hit : scanned) push_unique(list, std::move(hit));
    return {};
}

Result<void> merge_body_matches(sync::Connection& conn, const Query& query, const std::string& expr,
                                WorkingList& list) {
    // A limit of 20 asks for 28 matches, a limit of 100 for 48.
    const std::size_t max = std::min<std::uint32_t>(query.limit, 40) + 8;
    auto matches = body_matches(conn, query, expr, max);
    if (!matches) return std::unexpected(matches.error());
    std::vector<std::string> unlisted;
    // Only documents without a listed hit are loaded, each once; the listed ones need nothing but
    // the snippet.
    for (const auto& m : *matches)
        if (!list.index.contains(hit_key("document", m.doc_id)) && !contains(unlisted, m.doc_id))
            unlisted.push_back(m.doc_id);
    auto loaded = indexed_documents(conn, unlisted, query.scopes);
    if (!loaded) return std::unexpected(loaded.error());
    const double count = static_cast<double>(matches->size());
    for (std::size_t i = 0; i < matches->size(); ++i) {
        auto& m = (*matches)[i];
        // A listed document keeps its relevance. The snippet is set directly because push_unique
        // would discard it from a duplicate.
        if (auto at = list.index.find(hit_key("document", m.doc_id)); at != list.index.end()) {
            list.hits[at->second].snippet = std::move(m.snippet);
            continue;
        }
        auto doc = loaded->find(m.doc_id);
        if (doc == loaded->end()) continue;
        Hit hit = std::move(doc->second);
        loaded->erase(doc);
        // Falls with the rank among all matches, listed ones included: four matches score 0.6,
        // 0.45, 0.3 and 0.15, so the last one still stays above zero.
        hit.relevance = (1 - static_cast<double>(i) / count) * 0.6;
        hit.snippet = std::move(m.snippet);
        push_unique(list, std::move(hit));
    }
    return {};
}

}  // namespace

// Terms and `joined` must already be folded, as only title and detail are folded here, and
// term_count must be above zero. Each term has to occur in the title or the detail. For two terms,
// both at word starts in the title give 0.9, both only in the detail 0.4, and one inside a title
// word with the other in the detail 0.55.
std::optional<double> relevance(std::string_view title, std::optional<std::string_view> detail,
                                const std::vector<std::string>& terms, std::size_t term_count,
                                std::string_view joined) {
    // Called for every candidate row: the folded texts reuse their buffers.
    thread_local std::string t;
    thread_local std::string d;
    functions::norm_into(t, title);
    // The detail is folded only once a term is missing from the title.
    bool have_d = false;
    auto in_detail = [&](const std::string& term) {
        if (!have_d) {
            functions::norm_into(d, detail.value_or(std::string_view()));
            have_d = true;
        }
        return d.find(term) != std::string::npos;
    };
    std::size_t in_title = 0;
    std::size_t word_start = 0;
    for (const auto& term : terms) {
        if (t.find(term) != std::string::npos) {
            ++in_title;
            std::size_t from = 0;
            for (;;) {
                const auto at = t.find(term, from);
                if (at == std::string::npos) break;
                // A term counts once, at its first occurrence that starts a word: in "blog log"
                // the term log fails at 1, after the b, and counts at 5.
                if (at == 0 || !is_word_char(char_before(t, at))) {
                    ++word_start;
                    break;
                }
                from = at + std::max<std::size_t>(term.size(), 1);
                if (from >= t.size()) break;
            }
        } else if (!in_detail(term)) {
            return std::nullopt;
        }
    }
    if (t == joined) return 1.0;
    // An empty `joined` is a prefix of any title, so it is excluded.
    if (!joined.empty() && t.starts_with(joined)) return 0.95;
    const double n = static_cast<double>(term_count);
    return ((static_cast<double>(in_title) * 0.3) / n + 0.4) + (static_cast<double>(word_start) * 0.2) / n;
}

// The zero byte keeps the parts apart; without it the pairs ab, c and a, bc would share one key.
std::string hit_key(std::string_view kind, std::string_view id) {
    std::string key;
    key.reserve(kind.size() + 1 + id.size());
    key += kind;
    key += '\0';
    key += id;
    return key;
}

// The index stores positions in list.hits, so hits must not be reordered or erased while it is in
// use.
void push_unique(WorkingList& list, Hit hit) {
    auto key = hit_key(hit.kind, hit.id);
    if (auto at = list.index.find(key); at != list.index.end()) {
        auto& listed = list.hits[at->second];
        if (hit.relevance > listed.relevance) listed.relevance = hit.relevance;
        return;
    }
    list.index.emplace(std::move(key), list.hits.size());
    list.hits.push_back(std::move(hit));
}

Result<SearchOut> search(sync::Connection& conn, const Query& query) {
    auto state = backfill::state(conn);
    if (!state) return std::unexpected(state.error());
    SearchOut out;
    out.backfilled = state->backfilled;
    out.body_backfilled = state->body_backfilled;
    if (query.terms.empty() || query.scopes.empty()) return out;

    const std::string joined = join(query.terms);
    // Without a term of three characters there is no expression and the search goes by prefix.
    // With ab and cde the index is asked for cde alone, and relevance checks ab.
    std::vector<std::string> long_terms;
    for (const auto& term : query.terms)
        if (char_count(term) >= 3) long_terms.push_back(term);
    const auto expr = trigram_expr(long_terms);

    Numbers n;
    n.k = query.kinds.size();
    n.kind_factor = query.limit_per_kind ? n.k : 1;
    n.effective_limit = static_cast<std::size_t>(query.limit) * n.kind_factor;
    // Four times the limit, held between 150 and 800: a limit of 20 gives 150, 100 gives 400. The
    // limit per kind is not multiplied in here, because Candidates counts each kind separately.
    n.candidate_limit = std::max<std::size_t>(150, std::min<std::size_t>(800, 4 * std::size_t{query.limit}));

    WorkingList list;
    // Tests the raw query text, so a key typed in quotes is an ordinary term.
    const bool key_flag = query.terms.size() == 1 && contains(query.kinds, "task") && is_task_key(query.q);
    std::optional<KeyLookup> key;
    if (key_flag) key = key_lookup_for(query);

    if (!expr) {
        if (key) {
            if (auto r = run_key_lookup(conn, query, *key); !r) return std::unexpected(r.error());
            push_key_hits(*key, list);
        }
        out.mode = "prefix";
        auto more = prefix_only(conn, query, n, joined, list);
        if (!more) return std::unexpected(more.error());
        out.truncated = *more;
    } else {
        auto more = prefix_and_trigrams(conn, query, n, joined, *expr, key ? &*key : nullptr, list);
        if (!more) return std::unexpected(more.error());
        out.truncated = *more;
    }

    if (!state->backfilled) {
        out.mode = "scan";
        if (auto r = scan_unindexed(conn, query, *state, n, joined, list); !r) return std::unexpected(r.error());
    }

    if (query.body && contains(query.kinds, "document") && expr)
        if (auto r = merge_body_matches(conn, query, *expr, list); !r) return std::unexpected(r.error());

    // Everything but a task holding the key is held to 0.99. Otherwise a request titled just like
    // the key would score 1.0 and could come before the task by being newer.
    if (key_flag)
        for (auto& hit : list.hits)
            if (!(hit.kind == "task" && has_piece(hit.detail, query.q))) hit.relevance = std::min(hit.relevance, kKeyCap);

    // The hits stay in place; only their order is sorted.
    std::vector<std::size_t> order(list.hits.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Relevances that do not compare (NaN) count as equal.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        const Hit& a = list.hits[i];
        const Hit& b = list.hits[j];
        if (a.relevance > b.relevance) return true;
        if (b.relevance > a.relevance) return false;
        // Equal relevance falls to the newer hit and then to the smaller id, so ties do not depend
        // on which source listed a hit first.
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id < b.id;
    });

    std::vector<Hit> hits;
    hits.reserve(std::min<std::size_t>(order.size(), query.limit_per_kind ? order.size() : query.limit));
    if (query.limit_per_kind) {
        // The walk covers the whole order, since a kind with room left may appear after another
        // one is full.
        std::map<std::string, std::size_t> per_kind;
        for (const auto i : order) {
            if (++per_kind[list.hits[i].kind] <= query.limit)
                hits.push_back(std::move(list.hits[i]));
            else
                out.truncated = true;
        }
    } else {
        for (const auto i : order) {
            // Checked before adding, so exactly `limit` hits do not raise the flag; it takes one
            // more. A flag raised earlier stays set.
            if (hits.size() == query.limit) {
                out.truncated = true;
                break;
            }
            hits.push_back(std::move(list.hits[i]));
        }
    }
    // Meta is read for the answered hits only.
    for (auto& hit : hits) read_meta(hit);
    out.hits = std::move(hits);
    return out;
}

}  // namespace quorvy::palette_index::search
