/*
 * Answers the palette's search, get, status and rebuild commands. A command's JSON arguments are
 * read into a struct, and the command function passes through with_index, which supplies a
 * connection with the index tables present or a fixed error code. The matching _on function then
 * checks ranges and does the work on that connection. Failed queries go through sql_err, so
 * callers get a code while the details stay in the log. A search first drains recent changes for a
 * short time, so it can write to the index as well as read it.
 */
#include "palette_index/commands.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "command/command_table.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "palette_index/backfill.hpp"
#include "palette_index/entity.hpp"
#include "palette_index/functions.hpp"
#include "sync/db/crypto.hpp"

namespace pi = quorvy::palette_index;

// Reads the shape of the arguments, not their ranges. An omitted limit, body or limitPerKind gets
// its default later in search_on, which also checks the kinds and the sizes.
template <>
struct quorvy::common::FromJson<pi::search::SearchArgs> {
    static constexpr std::string_view expecting = "struct SearchArgs";
    static Result<pi::search::SearchArgs> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        pi::search::SearchArgs a;
        if (auto ok = read_fields(v, field_into("q", a.q), field_into("kinds", a.kinds), field_into("scopes", a.scopes),
                                  field_into("limit", a.limit), field_into("body", a.body),
                                  field_into("limitPerKind", a.limit_per_kind));
            !ok)
            return std::unexpected(ok.error());
        return a;
    }
};

// The kind is taken as plain text here; get_on refuses the whole request if it has no source for
// it.
template <>
struct quorvy::common::FromJson<pi::search::Ref> {
    static constexpr std::string_view expecting = "struct Ref";
    static Result<pi::search::Ref> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        pi::search::Ref r;
        if (auto ok = read_fields(v, field_into("kind", r.kind), field_into("id", r.id)); !ok)
            return std::unexpected(ok.error());
        return r;
    }
};

template <>
struct quorvy::common::FromJson<pi::search::GetArgs> {
    static constexpr std::string_view expecting = "struct GetArgs";
    static Result<pi::search::GetArgs> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        pi::search::GetArgs a;
        if (auto ok = read_fields(v, field_into("refs", a.refs), field_into("scopes", a.scopes)); !ok)
            return std::unexpected(ok.error());
        return a;
    }
};

// Accepts the part as given; rebuild_on decides which values are valid.
template <>
struct quorvy::common::FromJson<pi::RebuildArgs> {
    static constexpr std::string_view expecting = "struct RebuildArgs";
    static Result<pi::RebuildArgs> read(const Json& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, expecting));
        pi::RebuildArgs a;
        if (auto ok = read_fields(v, field_into("part", a.part)); !ok) return std::unexpected(ok.error());
        return a;
    }
};

namespace quorvy::palette_index {

namespace {

auto log() { return common::logger("quorvy::palette_index"); }

// Fifteen milliseconds, the share of a search that may go into catching up with queued changes.
constexpr auto kDrainBudget = std::chrono::nanoseconds(15'000'000);

std::unexpected<std::string> fail(std::string_view code) { return std::unexpected(std::string(code)); }

bool is_kind(std::string_view kind) {
    return std::find(std::begin(search::kKinds), std::end(search::kKinds), kind) != std::end(search::kKinds);
}

// For queries without parameters that give a single number. Errors are passed on raw, so the
// caller has to put them through sql_err before they become an answer.
Result<std::int64_t> scalar(sync::Connection& conn, std::string_view sql) {
    auto q = Query::cached(conn, sql);
    if (!q) return std::unexpected(q.error());
    return q->scalar();
}

// The lambda refers to the local args, which works because the operation has finished by the time
// with_index returns its answer.
Answer search_cmd(command::State<sync::SyncDb> db, search::SearchArgs args) {
    return with_index(db.value, [&](sync::Connection& conn) { return search_on(conn, args); });
}
Answer get_cmd(command::State<sync::SyncDb> db, search::GetArgs args) {
    return with_index(db.value, [&](sync::Connection& conn) { return get_on(conn, args); });
}
// Status takes no options, so the arguments are accepted and ignored.
Answer status_cmd(command::State<sync::SyncDb> db, std::optional<Json>) {
    return with_index(db.value, [&](sync::Connection& conn) { return status_on(conn); });
}
Answer rebuild_cmd(command::State<sync::SyncDb> db, RebuildArgs args) {
    return with_index(db.value, [&](sync::Connection& conn) { return rebuild_on(conn, args.part); });
}

}  // namespace

Answer with_index(sync::SyncDb& db, const std::function<Answer(sync::Connection&)>& operation) {
    // Tells an answer from the operation apart from the case where with_conn had no connection to
    // give. In the second case its answer is dropped and the reason is worked out below.
    bool ran = false;
    auto answer = db.with_conn([&](sync::Connection& conn) -> Answer {
        ran = true;
        // Checked on each command before the operation runs, so the _on functions can query the
        // index tables without testing for them.
        if (!backfill::has_tables(conn)) return fail(kIndexUnavailable);
        return operation(conn);
    });
    if (ran) return answer;
    auto path = db.current_path();
    // No connection and an encrypted database means it is locked; without a path, or with a plain
    // file, the caller is told there is no database.
    if (path && sync::crypto::encryption_enabled(*path)) return fail(kDbLocked);
    return fail(kNoDb);
}

// Turns a query error into the one code that callers see. The kind is logged as a warning and the
// detail at debug level, so the database's message doesn't reach the answer.
std::string sql_err(const Error& error) {
    log()->warn("palette_index: query failed ({})", error.kind);
    if (!error.detail.empty()) log()->debug("palette_index: query error: {}", error.detail);
    return std::string(kIndexUnavailable);
}

Answer search_on(sync::Connection& conn, const search::SearchArgs& args) {
    // A search must name at least one kind. An empty list of scopes is let through to the search
    // itself.
    if (args.kinds.empty() || args.scopes.size() > kMaxScopes) return fail(kBadArgs);
    std::vector<std::string> kinds;
    for (const auto& kind : args.kinds) {
        if (!is_kind(kind)) return fail(kBadArgs);
        // Repeated kinds are dropped and the first position is kept: a, b, a becomes a, b. An
        // unknown kind fails the whole search instead of being skipped.
        if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
    }
    const std::uint64_t limit = args.limit.value_or(kDefaultLimit);
    // Checked at 64 bits, before the value is narrowed to 32 bits below; a huge limit would
    // otherwise wrap to a small one and pass. Zero is refused, while a missing limit takes the
    // default.
    if (limit < 1 || limit > kMaxLimit) return fail(kBadArgs);
    // The length is checked on the text as typed, outer blanks included, and before it is split,
    // so an overlong query costs no splitting. The number of terms has its own limit but gives the
    // same error.
    if (search::char_count(args.q) > kMaxQueryChars) return fail(kQueryTooLong);
    auto terms = search::split_terms(args.q);
    if (terms.size() > kMaxTerms) return fail(kQueryTooLong);

    search::Query query;
    query.q = std::string(functions::trim(args.q));
    query.terms = std::move(terms);
    query.kinds = std::move(kinds);
    query.scopes = args.scopes;
    query.limit = static_cast<std::uint32_t>(limit);
    query.body = args.body.value_or(false);
    query.limit_per_kind = args.limit_per_kind.value_or(false);

    // Edits of a moment ago are found; a failed drain leaves the search to what is indexed.
    [[maybe_unused]] auto drained = backfill::drain(conn, kDrainBudget);

    auto out = search::search(conn, query);
    if (!out) return std::unexpected(sql_err(out.error()));
    return search::to_json(std::move(*out));
}

Answer get_on(sync::Connection& conn, const search::GetArgs& args) {
    if (args.refs.size() > kMaxRefs || args.scopes.size() > kMaxScopes) return fail(kBadArgs);
    std::vector<std::string_view> sources;
    // The kinds are resolved before anything is loaded, so one unknown kind fails the request
    // without a query. The sources stay in step with the refs by position.
    for (const auto& ref : args.refs) {
        auto src = entity::src_of_kind(ref.kind);
        if (!src) return fail(kBadArgs);
        sources.push_back(*src);
    }
    const std::set<std::string> scopes(args.scopes.begin(), args.scopes.end());
    Json hits = Json::array();
    for (std::size_t i = 0; i < args.refs.size(); ++i) {
        const auto& ref = args.refs[i];
        auto loaded = entity::load(conn, sources[i], ref.id);
        if (!loaded) return std::unexpected(sql_err(loaded.error()));
        // A ref that is not found, has another kind or lies outside the given scopes is left out
        // without an error. The hits keep the order of the refs but can be fewer, so callers must
        // match them by kind and id, not by position. With no scopes given, there are no hits.
        if (!*loaded || (*loaded)->kind != ref.kind || !scopes.contains((*loaded)->scope)) continue;
        hits.push_back(search::to_json(search::hit_from_entity(**loaded)));
    }
    return hits;
}

Answer status_on(sync::Connection& conn) {
    auto state = backfill::state(conn);
    if (!state) return std::unexpected(sql_err(state.error()));

    std::map<std::string, std::int64_t> rows;
    // Starts each known kind at zero, because the grouped query returns no row for a kind without
    // entries. A kind found in the table but not in the list is added to the counts.
    for (auto kind : search::kKinds) rows.emplace(kind, 0);
    {
        auto q = Query::cached(conn, "SELECT kind, count(*) FROM palette_entries GROUP BY kind");
        if (!q) return std::unexpected(sql_err(q.error()));
        for (;;) {
            auto row = q->next();
            if (!row) return std::unexpected(sql_err(row.error()));
            if (!*row) break;
            rows.insert_or_assign(q->text_or_number(0).value_or(""), q->int_value(1));
        }
    }
    // The result is reported as a flag; a failed probe doesn't stop the rest of the status.
    const bool available = backfill::trigram_probe(conn);
    auto body_rows = scalar(conn, "SELECT count(*) FROM palette_body_map");
    if (!body_rows) return std::unexpected(sql_err(body_rows.error()));
    auto queue_depth = scalar(conn, "SELECT count(*) FROM palette_queue");
    if (!queue_depth) return std::unexpected(sql_err(queue_depth.error()));
    // Gives the higher of these two migrations that has been applied, or 0 when neither has.
    auto version = scalar(conn, "SELECT coalesce(max(version), 0) FROM schema_migrations WHERE version IN (12, 13)");
    if (!version) return std::unexpected(sql_err(version.error()));
    auto truncated = scalar(conn, "SELECT count(*) FROM palette_body_truncated");
    if (!truncated) return std::unexpected(sql_err(truncated.error()));

    Json row_counts = Json::object();
    for (const auto& [kind, n] : rows) row_counts[kind] = n;
    Json out = Json::object();
    out["available"] = available;
    out["backfilled"] = state->backfilled;
    out["bodyBackfilled"] = state->body_backfilled;
    out["rows"] = std::move(row_counts);
    out["bodyRows"] = *body_rows;
    out["queueDepth"] = *queue_depth;
    out["schemaVersion"] = *version;
    // Without a recorded rebuild the field is present and null, so callers can rely on the key.
    out["lastRebuildAt"] = state->rebuilt_at ? Json(*state->rebuilt_at) : Json(nullptr);
    out["truncatedDocs"] = *truncated;
    return out;
}

Answer rebuild_on(sync::Connection& conn, std::string_view part) {
    bool titles = false;
    bool bodies = false;
    if (part == "all") titles = bodies = true;
    else if (part == "titles") titles = true;
    else if (part == "bodies") bodies = true;
    else return fail(kBadArgs);
    auto state = backfill::state(conn);
    if (!state) return std::unexpected(sql_err(state.error()));
    // A part can be rebuilt only once its own backfill has finished. The other part doesn't matter
    // unless it was asked for too: titles can be rebuilt while bodies are still being filled, but
    // "all" is refused until both are done.
    if ((titles && !state->backfilled) || (bodies && !state->body_backfilled)) return fail(kBusy);
    if (auto r = backfill::rebuild(conn, titles, bodies); !r) return std::unexpected(sql_err(r.error()));
    return Json(true);
}

void register_commands(command::CommandTable& table) {
    // The names in braces follow the order of the function's parameters, so a change to a
    // signature must be repeated here.
    table.bind_fn("palette_search", &search_cmd, {"db", "args"});
    table.bind_fn("palette_get", &get_cmd, {"db", "args"});
    table.bind_fn("palette_index_status", &status_cmd, {"db", "args"});
    table.bind_fn("palette_index_rebuild", &rebuild_cmd, {"db", "args"});
}

}  // namespace quorvy::palette_index
