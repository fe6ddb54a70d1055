#include <cstdio>

#include "common/json_canonical.hpp"
#include "common/text.hpp"
#include "db_common/collect.hpp"
#include "db_postgres/db_postgres.hpp"
#include "db_postgres/execute.hpp"
#include "db_postgres/wire.hpp"

namespace quorvy::db_postgres {
namespace {

using db_common::DbQueryResult;
using db_common::Json;
using db_common::cancel::Abandon;

constexpr std::string_view kMultiWithParams = "multiStatement queries do not accept bound parameters";
constexpr std::string_view kNotConnected = "Not connected";
constexpr std::string_view kAbandoned = wire::kGaveUp;

constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kText = 25, kFloat8 = 701;

struct Bound {
    std::vector<Oid> types;
    std::vector<std::string> values;
    std::vector<bool> nulls;
    std::vector<int> lengths, formats;
};

std::string float_text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::expected<Bound, std::string> bind(const std::vector<Json>& params) {
    Bound b;
    auto add = [&](Oid type, std::string value, bool binary, bool null = false) {
        b.types.push_back(type);
        b.lengths.push_back(static_cast<int>(value.size()));
        b.values.push_back(std::move(value));
        b.nulls.push_back(null);
        b.formats.push_back(binary ? 1 : 0);
    };
    for (const Json& p : params) {
        if (p.is_null()) {
            add(kText, "", false, true);
        } else if (p.is_boolean()) {
            add(kBool, p.get<bool>() ? "t" : "f", false);
        } else if (p.is_number_unsigned()) {
            const auto u = p.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) add(kInt8, std::to_string(u), false);
            else add(kFloat8, float_text(static_cast<double>(u)), false);
        } else if (p.is_number_integer()) {
            add(kInt8, std::to_string(p.get<std::int64_t>()), false);
        } else if (p.is_number()) {
            add(kFloat8, float_text(p.get<double>()), false);
        } else if (p.is_string()) {
            add(kText, p.get<std::string>(), true);  // with its length, so a U+0000 reaches the server
        } else if (auto bytes = db_common::bytes_from_tag(p)) {
            add(kBytea, std::move(*bytes), true);
        } else {
            auto text = common::json::write_compact(p);
            if (!text) return std::unexpected(text.error());
            add(kText, std::move(*text), true);
        }
    }
    return b;
}

struct Stream {
    // A row of a result; an error ends the reading (the value or the result is too large).
    std::function<std::expected<void, std::string>(PGresult*, int row)> on_row;
    std::function<void(PGresult*)> on_done;  // a statement's completion
    // A data row of COPY TO STDOUT, as the server wrote it; an error as on_row's.
    std::function<std::expected<void, std::string>(std::string_view line)> on_copy_row;
};

// The one column of the rows of a COPY TO STDOUT: each row is one line of its
// output, as psql prints it.
constexpr std::string_view kCopyColumn = "COPY";

// The next result of the query; an error when abandoned, flooded or past
// what libpq may hold, the connection then left mid-answer. `wait` is made
// once for the whole answer, not once a row.
std::expected<PGresult*, std::string> next_result(PGconn* conn, const std::atomic<bool>* give_up,
                                                  const wire::Wait& wait, wire::Reading& reading) {
    if (give_up && give_up->load()) return std::unexpected(std::string(kAbandoned));
    return wire::next_result(conn, wait, reading);
}

// Reads the results of the query just sent until the last one; the first
// error wins. `broken`: the reading stopped mid-answer, so the connection
// cannot be used again; `swollen`: libpq grew its buffers past what a kept
// connection may hold.
std::expected<void, std::string> read_results(PGconn* conn, const Stream& stream, const std::atomic<bool>* give_up,
                                              bool& broken, bool& swollen) {
    std::optional<std::string> error;
    wire::Reading reading(conn);
    reading.takes_copy = true;
    const wire::Wait wait = wire::waiting(conn, db_common::Clock::time_point::max(), give_up);
    // The data of a COPY TO STDOUT up to its end; its completion follows as a result.
    auto read_copy = [&](bool keep) -> std::expected<void, std::string> {
        if (give_up && give_up->load()) return std::unexpected(std::string(kAbandoned));
        for (;;) {
            auto row = wire::copy_row(conn, wait, reading);
            swollen = swollen || reading.swollen();
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return {};
            if (keep)
                if (auto taken = stream.on_copy_row((*row)->bytes()); !taken) return taken;
        }
    };
    for (;;) {
        auto next = next_result(conn, give_up, wait, reading);
        swollen = swollen || reading.swollen();
        if (!next) {
            broken = true;
            return std::unexpected(std::move(next.error()));
        }
        PGresult* res = *next;
        if (!res) break;
        std::expected<void, std::string> taken;
        const auto status = PQresultStatus(res);
        if (auto bad = wire::malformed(res)) {
            taken = std::unexpected(std::move(*bad));
        } else if (status == PGRES_SINGLE_TUPLE) {
            if (!error) taken = stream.on_row(res, 0);
        } else if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            if (!error) {
                for (int r = 0; r < PQntuples(res) && taken; ++r) taken = stream.on_row(res, r);
                if (taken) stream.on_done(res);
            }
        } else if (status == PGRES_COPY_OUT) {
            taken = read_copy(!error);
        } else if (status != PGRES_EMPTY_QUERY && !error) {
            error = wire::server_error(res);
        }
        PQclear(res);
        if (!taken) {
            broken = true;
            return std::unexpected(std::move(taken.error()));
        }
    }
    // The server's own error of the COPY it was told to end is no reason.
    if (reading.copy_refused) return std::unexpected(std::string(wire::kCopyInRefused));
    if (error) return std::unexpected(std::move(*error));
    return {};
}

std::expected<void, std::string> flush(PGconn* conn, const std::atomic<bool>* give_up) {
    return wire::flush(conn, wire::waiting(conn, db_common::Clock::time_point::max(), give_up));
}

std::vector<std::string> column_names(PGresult* res) {
    std::vector<std::string> names;
    for (int c = 0; c < PQnfields(res); ++c) names.emplace_back(PQfname(res, c));
    return names;
}

// One value of a row as libpq holds it; null when the value is SQL NULL.
struct Field {
    const char* data;
    std::size_t length;
};

// The row's values, read from libpq once, with the bytes they count for; an
// error for a value over the bound.
std::expected<std::size_t, std::string> row_fields(PGresult* res, int row, std::vector<Field>& fields) {
    const int n = PQnfields(res);
    fields.resize(static_cast<std::size_t>(n));
    std::size_t bytes = 0;
    for (int c = 0; c < n; ++c) {
        const auto length = static_cast<std::size_t>(PQgetlength(res, row, c));
        if (length > db_common::kMaxCellBytes) return std::unexpected(db_common::cell_too_large(PQfname(res, c), length));
        fields[static_cast<std::size_t>(c)] = {PQgetisnull(res, row, c) ? nullptr : PQgetvalue(res, row, c), length};
        bytes += length;
    }
    return db_common::row_bytes(bytes, static_cast<std::size_t>(n));
}

// The row's cells, each read by the type its own result describes; none once
// what they make passes the budget.
std::optional<Json> row_cells(PGresult* res, const std::vector<Field>& fields, db_common::ResultBudget& budget) {
    Json cells(Json::value_t::array);
    auto& list = cells.get_ref<Json::array_t&>();
    list.reserve(fields.size());
    for (std::size_t c = 0; c < fields.size(); ++c) {
        const Field& f = fields[c];
        if (!f.data) {
            list.emplace_back(nullptr);
            continue;
        }
        const Oid type = PQftype(res, static_cast<int>(c));
        auto cell = decode_text(std::string_view(f.data, f.length), cell_kind(type), type, budget);
        if (!cell) return std::nullopt;
        list.push_back(std::move(*cell));
    }
    return cells;
}

// Admits a row to a collector and, when it is kept, converts it; `fields`
// is room reused from row to row.
template <class Collector>
std::expected<void, std::string> collect_row(Collector& collected, PGresult* res, int row, std::vector<Field>& fields) {
    auto bytes = row_fields(res, row, fields);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto admitted = collected.admit([&] { return column_names(res); }, *bytes);
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (!*admitted) return {};
    auto cells = row_cells(res, fields, collected.budget());
    if (!cells) return std::unexpected(db_common::result_too_large());
    collected.keep(std::move(*cells));
    return {};
}

// Admits a line of COPY output to a collector as a row of one cell.
template <class Collector>
std::expected<void, std::string> collect_copy_row(Collector& collected, std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.size() > db_common::kMaxCellBytes) return std::unexpected(db_common::cell_too_large(kCopyColumn, line.size()));
    auto admitted = collected.admit([] { return std::vector<std::string>{std::string(kCopyColumn)}; },
                                    db_common::row_bytes(line.size(), 1));
    if (!admitted) return std::unexpected(std::move(admitted.error()));
    if (*admitted) {
        Json cells(Json::value_t::array);
        cells.push_back(db_common::text_or_bytes(std::string(line)));
        collected.keep(std::move(cells));
    }
    return {};
}

std::uint64_t affected_of(PGresult* res) {
    const char* tag = PQcmdTuples(res);
    return tag && *tag ? std::strtoull(tag, nullptr, 10) : 0;
}

// The result columns of a text, without running it; none when the server
// cannot describe it or does not answer before `give_up`. An answer no server
// sends (a description libpq cannot read, too many columns) is `malformed`.
std::vector<std::string> describe(PGconn* conn, std::string_view sql, const std::atomic<bool>* give_up, bool& broken,
                                  bool& swollen, std::optional<std::string>& malformed) {
    std::vector<std::string> names;
    // One step's results; true when it was the expected one.
    auto step = [&](auto&& read) {
        bool ok = false;
        bool refused = false;  // the server's own error: the text cannot be described
        wire::Reading reading(conn);
        const wire::Wait wait = wire::waiting(conn, db_common::Clock::time_point::max(), give_up);
        for (;;) {
            auto next = next_result(conn, give_up, wait, reading);
            swollen = swollen || reading.swollen();
            if (!next) {
                broken = true;
                if (next.error() != kAbandoned && !malformed) malformed = next.error();
                return false;
            }
            if (!*next) break;
            const auto status = PQresultStatus(*next);
            if (auto bad = wire::malformed(*next); bad && !malformed) {
                malformed = std::move(bad);
            } else if (status == PGRES_COMMAND_OK) {
                ok = true;
                read(*next);
            } else if (status == PGRES_FATAL_ERROR) {
                refused = refused || PQresultErrorField(*next, PG_DIAG_SQLSTATE) != nullptr;
            }
            PQclear(*next);
        }
        // libpq's own complaint about what the server sent (a description it
        // could not read) may come with a result that looks sound.
        if (!refused && *PQerrorMessage(conn) && !malformed)
            malformed = "error returned from database: " + wire::error_text(conn);
        return ok && !malformed;
    };
    auto sent = [&](int queued) {
        if (!queued) return false;
        if (flush(conn, give_up)) return true;
        broken = true;
        return false;
    };
    if (!sent(PQsendPrepare(conn, "", std::string(sql).c_str(), 0, nullptr)) || !step([](PGresult*) {})) return names;
    if (!sent(PQsendDescribePrepared(conn, ""))) return names;
    step([&](PGresult* described) { names = column_names(described); });
    return names;
}

// The connection of a run, the backend registered under the query key while
// it runs. A connection whose libpq buffers grew for a huge answer is closed
// at the end of the run instead of going back, so they are freed.
struct Session {
    std::optional<PgPool::Lease> lease;
    std::optional<db_common::cancel::BackendGuard> guard;
    bool swollen = false;
    ~Session() {
        guard.reset();  // the backend record goes before the connection goes back
        if (swollen && lease) lease->discard();
        lease.reset();
    }
};

std::expected<void, std::string> open_session(Session& s, std::string_view extension_id, std::string_view conn_id,
                                              const std::optional<std::string>& query_id, Abandon& abandon) {
    auto pool = pool_for(extension_id, conn_id);
    if (!pool) return std::unexpected(std::string(kNotConnected));
    {
        // A silent server must not hold the opening or the check of a connection.
        GiveUpScope give_up(abandon.flag());
        db_common::cancel::InterruptScope wake(abandon, [p = *pool] { p->poke(); });
        auto lease = (*pool)->acquire(abandon.flag());
        if (!lease) return std::unexpected(lease.error());
        s.lease.emplace(std::move(*lease));
    }
    if (auto key = query_id ? db_common::cancel::query_key(extension_id, *query_id) : std::nullopt) {
        auto pid = wire::run(s.lease->get(), "SELECT pg_backend_pid()", {},
                             db_common::Clock::now() + std::chrono::seconds(10), abandon.flag());
        if (!pid || !*pid) {
            s.lease->discard();
            return std::unexpected(pid ? std::string("no backend id") : pid.error());
        }
        s.guard.emplace(db_common::cancel::register_backend(*key, conn_id, std::stoll(**pid)));
    }
    return {};
}

// One statement (or an unparameterised text of several) on the session's connection.
std::expected<DbQueryResult, std::string> run_statement(Session& session, std::string_view sql,
                                                        const std::vector<Json>& params,
                                                        std::optional<std::uint32_t> max_rows, bool multi_statement,
                                                        Abandon& abandon) {
    PGconn* conn = session.lease->get();

    const std::string text(sql);
    int sent = 0;
    if (multi_statement) {
        sent = PQsendQuery(conn, text.c_str());
    } else {
        auto bound = bind(params);
        if (!bound) return std::unexpected(bound.error());
        std::vector<const char*> values;
        for (std::size_t i = 0; i < bound->values.size(); ++i)
            values.push_back(bound->nulls[i] ? nullptr : bound->values[i].c_str());
        sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(values.size()), bound->types.data(),
                                 values.data(), bound->lengths.data(), bound->formats.data(), 0);
    }
    if (!sent) return std::unexpected(wire::error_text(conn));
    PQsetSingleRowMode(conn);

    db_common::StatementCollector collected(max_rows, multi_statement);
    Stream stream;
    std::vector<Field> fields;
    stream.on_row = [&](PGresult* res, int row) { return collect_row(collected, res, row, fields); };
    stream.on_copy_row = [&](std::string_view line) { return collect_copy_row(collected, line); };
    stream.on_done = [&](PGresult* res) {
        if (!multi_statement && PQnfields(res) > 0 && collected.described().empty())
            collected.described() = column_names(res);
        collected.done(affected_of(res));
    };
    bool broken = false;
    auto read = [&]() -> std::expected<void, std::string> {
        if (auto f = flush(conn, abandon.flag()); !f) {
            broken = true;
            return f;
        }
        return read_results(conn, stream, abandon.flag(), broken, session.swollen);
    }();
    if (!read) {
        if (broken) session.lease->discard();
        return std::unexpected(read.error());
    }
    std::optional<std::string> malformed;
    auto result = collected.finish([&] { return describe(conn, sql, abandon.flag(), broken, session.swollen, malformed); });
    if (broken) session.lease->discard();
    if (malformed) return std::unexpected(std::move(*malformed));
    if (broken) return std::unexpected(std::string(kAbandoned));
    return result;
}

}  // namespace

std::expected<DbQueryResult, std::string> db_postgres_query_inner(std::string_view extension_id,
                                                                  std::string_view conn_id, std::string_view sql,
                                                                  const std::vector<Json>& params,
                                                                  const std::optional<std::string>& query_id,
                                                                  std::optional<std::uint32_t> max_rows,
                                                                  bool multi_statement, Abandon& abandon) {
    if (multi_statement && !params.empty()) return std::unexpected(std::string(kMultiWithParams));
    Session session;
    if (auto opened = open_session(session, extension_id, conn_id, query_id, abandon); !opened)
        return std::unexpected(opened.error());
    return run_statement(session, sql, params, max_rows, multi_statement, abandon);
}

std::expected<std::vector<DbQueryResult>, std::string> db_postgres_query_multi_inner(
    std::string_view extension_id, std::string_view conn_id, std::string_view sql, const std::vector<Json>& params,
    const std::optional<std::string>& context_sql, std::optional<std::uint32_t> max_rows,
    const std::optional<std::string>& query_id, Abandon& abandon) {
    if (!params.empty()) {
        auto one = db_postgres_query_inner(extension_id, conn_id, sql, params, query_id, max_rows, false, abandon);
        if (!one) return std::unexpected(one.error());
        return std::vector<DbQueryResult>{std::move(*one)};
    }
    Session session;
    if (auto opened = open_session(session, extension_id, conn_id, query_id, abandon); !opened)
        return std::unexpected(opened.error());
    PGconn* conn = session.lease->get();

    Stream ignore{[](PGresult*, int) -> std::expected<void, std::string> { return {}; }, [](PGresult*) {},
                  [](std::string_view) -> std::expected<void, std::string> { return {}; }};
    bool broken = false;
    if (context_sql && !common::trim_unicode_space(*context_sql).empty()) {
        if (!PQsendQuery(conn, context_sql->c_str())) return std::unexpected(wire::error_text(conn));
        PQsetSingleRowMode(conn);
        auto ran = read_results(conn, ignore, abandon.flag(), broken, session.swollen);
        if (!ran) {
            if (broken) session.lease->discard();
            return std::unexpected(ran.error());
        }
    }

    db_common::ScriptCollector collected(max_rows);
    Stream stream;
    std::vector<Field> fields;
    stream.on_row = [&](PGresult* res, int row) { return collect_row(collected, res, row, fields); };
    stream.on_copy_row = [&](std::string_view line) { return collect_copy_row(collected, line); };
    stream.on_done = [&](PGresult* res) { collected.done(affected_of(res)); };
    if (!PQsendQuery(conn, std::string(sql).c_str())) return std::unexpected(wire::error_text(conn));
    PQsetSingleRowMode(conn);
    auto read = read_results(conn, stream, abandon.flag(), broken, session.swollen);
    if (!read) {
        if (broken) session.lease->discard();
        return std::unexpected(read.error());
    }
    std::optional<std::string> malformed;
    auto results = collected.finish([&] { return describe(conn, sql, abandon.flag(), broken, session.swollen, malformed); });
    if (broken) session.lease->discard();
    if (malformed) return std::unexpected(std::move(*malformed));
    if (broken) return std::unexpected(std::string(kAbandoned));
    return results;
}

std::expected<std::vector<DbQueryResult>, std::string> db_postgres_execute_batch_inner(
    std::string_view extension_id, std::string_view conn_id, const std::vector<db_common::BatchStatement>& statements,
    const std::optional<std::string>& query_id, Abandon& abandon) {
    Session session;
    if (auto opened = open_session(session, extension_id, conn_id, query_id, abandon); !opened)
        return std::unexpected(opened.error());
    auto ran = db_common::run_batch(
        statements, "BEGIN",
        {.control = [&](std::string_view sql) -> std::expected<void, std::string> {
             auto done = run_statement(session, sql, {}, std::nullopt, false, abandon);
             if (!done) return std::unexpected(done.error());
             return {};
         },
         .statement =
             [&](const db_common::BatchStatement& one) {
                 return run_statement(session, one.sql, one.params, std::nullopt, false, abandon);
             },
         .discard = [&] { session.lease->discard(); }});
    // Abandoned at the deadline: the connection goes even when the batch's
    // last step had just ended cleanly.
    if (abandon.abandoned() && session.lease) session.lease->discard();
    return ran;
}

}  // namespace quorvy::db_postgres
