// One select of 100,000 rows (an integer, a 32-character text, a decimal) per
// engine: the query command's answer, and the engine's own command-line client
// printing the same rows to /dev/null (its connect included, as a user runs it).
// The work runs on other threads and processes, so the wall time is measured.
//
// Beside them, each engine's floor: what the query command cannot do without,
// done directly over the engine's client library on an open connection: the
// rows read one at a time as they arrive (as the command must, where the
// clients buffer or print) and each gathered as a row of JSON cells into one
// answer.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/headless_app.hpp"
#include "support/sql_peers.hpp"

namespace {

using quorvy::common::json::Json;
using quorvy::testing::SqlEngine;
using quorvy::testing::SqlPeers;

// The command-line cases put this between single quotes for the shell, so it must not contain one.
constexpr const char* kSelect = "SELECT id, t, r FROM big";

// Shared by all cases. The library may call a case several times while it looks for an iteration
// count, so servers and filled tables are kept here and set up only once.
struct World {
    World() {
        ::setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR, 0);
        ::setenv("PGPASSWORD", "secret", 1);
        char tmpl[] = "/tmp/quorvy-bench-sqlite-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    // A directory that can't be removed is ignored, since throwing here would end the process.
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    quorvy::testing::HeadlessApp app;
    std::filesystem::path dir;
    // Null until a case first asks for the port, so a run limited to SQLite starts no server.
    std::unique_ptr<SqlPeers> postgres, mariadb;
    bool sqlite_ready = false;

    void must(const std::string& cmd, Json args) {
        auto a = app.invoke(cmd, std::move(args));
        if (!a.ok) throw std::runtime_error(cmd + ": " + a.value.dump());
    }
    // multiStatement is needed because the callers below pass several statements, such as DROP and
    // CREATE, in one string.
    void fill(const std::string& engine, const std::string& sql) {
        must("db_" + engine + "_query", {{"extensionId", "bench"},
                                         {"connId", engine},
                                         {"sql", sql},
                                         {"params", Json::array()},
                                         {"multiStatement", true}});
    }

    // Starts, connects and fills on the first call, before the caller's timed loop. Later calls
    // return the port alone.
    int pg_port() {
        if (!postgres) {
            postgres = std::make_unique<SqlPeers>(SqlEngine::postgres);
            must("db_postgres_connect", {{"extensionId", "bench"}, {"connId", "postgres"},
                                         {"config", {{"host", "127.0.0.1"}, {"port", postgres->port("none")},
                                                     {"user", "quorvy"}, {"password", "secret"},
                                                     {"database", "postgres"}}}});
            // Row 7 gets id 7, the 32 hex digits of md5('7') and 7 * 0.25 = 1.75.
            fill("postgres", "DROP TABLE IF EXISTS big; CREATE TABLE big AS SELECT g AS id, md5(g::text) AS t, "
                             "(g * 0.25)::numeric(12,2) AS r FROM generate_series(1, 100000) g");
        }
        return postgres->port("none");
    }
    // The server is MariaDB but the command and connection id are "mysql", and that is the name
    // query() must be given.
    int mariadb_port() {
        if (!mariadb) {
            mariadb = std::make_unique<SqlPeers>(SqlEngine::mariadb);
            must("db_mysql_connect", {{"extensionId", "bench"}, {"connId", "mysql"},
                                      {"config", {{"host", "127.0.0.1"}, {"port", mariadb->port("none")},
                                                  {"user", "quorvy"}, {"password", "secret"},
                                                  {"database", "quorvy"}}}});
            // seq_1_to_100000 is a virtual table of MariaDB's Sequence engine, which supplies the
            // numbers without a helper table.
            fill("mysql", "DROP TABLE IF EXISTS big; CREATE TABLE big AS SELECT seq AS id, md5(seq) AS t, "
                          "CAST(seq * 0.25 AS DECIMAL(12,2)) AS r FROM seq_1_to_100000");
        }
        return mariadb->port("none");
    }
    std::string sqlite_path() {
        const std::string path = (dir / "big.db").string();
        if (!sqlite_ready) {
            must("db_sqlite_connect", {{"extensionId", "bench"}, {"connId", "sqlite"},
                                       {"config", {{"path", path}, {"createIfMissing", true}}}});
            // The recursion stops after n = 100000. SQLite has no built-in md5, so 16 random bytes
            // in hex give a text of the same 32 characters, different in each run.
            fill("sqlite", "CREATE TABLE big(id INTEGER, t TEXT, r REAL); "
                           "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < 100000) "
                           "INSERT INTO big SELECT n, hex(randomblob(16)), n * 0.25 FROM g");
            sqlite_ready = true;
        }
        return path;
    }
};

World& world() {
    static World w;
    return w;
}

// Needs the engine's port or path method to have been called, as that opens the connection named
// here.
void query(benchmark::State& state, const std::string& engine) {
    auto& w = world();
    for (auto _ : state) {
        auto a = w.app.invoke("db_" + engine + "_query",
                              {{"extensionId", "bench"}, {"connId", engine}, {"sql", kSelect}, {"params", Json::array()}});
        // A cut-off answer would look fast, so the row count is checked in each iteration and a
        // wrong one ends the case.
        if (!a.ok || a.value["rows"].size() != 100000) return state.SkipWithError(a.value.dump().substr(0, 200).c_str());
        benchmark::DoNotOptimize(a.value);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}

// Only the exit status is checked. The rows themselves go to /dev/null and are not counted.
void client(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system((command + " > /dev/null").c_str()) != 0) return state.SkipWithError(command.c_str());
    state.SetItemsProcessed(state.iterations() * 100000);
}

// The answer's shape around rows gathered by a floor case.
Json answer(std::vector<std::string> columns, Json::array_t rows) {
    // Room for the five keys set below. Columns and rows are moved in, which avoids copying
    // 100,000 rows.
    Json out = quorvy::common::json::object_with_room(5);
    out["columns"] = std::move(columns);
    out["rows"] = Json(std::move(rows));
    out["affectedRows"] = 100000;
    out["lastInsertId"] = nullptr;
    out["truncated"] = false;
    return out;
}

// One row of `n` cells, cell(i) giving the i-th.
template <class Cell>
Json row_of(std::size_t n, const Cell& cell) {
    // The cells are added straight to the array inside the Json value, reserved at its final size
    // so that it does not grow while being filled. cell is called in column order, from 0 to n -
    // 1.
    Json row(Json::value_t::array);
    auto& cells = row.get_ref<Json::array_t&>();
    cells.reserve(n);
    for (std::size_t i = 0; i < n; ++i) cells.push_back(cell(static_cast<int>(i)));
    return row;
}

// Called once after the loop, so it checks the last iteration's answer. The fetch loops of the
// floor cases stop at an error just as at the end, and this count is what tells the two apart.
void floor_done(benchmark::State& state, const Json& out) {
    if (out["rows"].size() != 100000) state.SkipWithError("short answer");
    state.SetItemsProcessed(state.iterations() * 100000);
}

// from_chars takes the end of the text, so no terminating zero is needed. Text without a leading
// number leaves 0.
Json integer_cell(std::string_view text) {
    std::int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

void BM_PostgresQueryFloor(benchmark::State& state) {
    const std::string info = "host=127.0.0.1 port=" + std::to_string(world().pg_port()) +
                             " user=quorvy password=secret dbname=postgres";
    PGconn* conn = PQconnectdb(info.c_str());
    if (PQstatus(conn) != CONNECTION_OK) return state.SkipWithError(PQerrorMessage(conn));
    // Declared outside the loop so that the last answer is still there for floor_done. From the
    // second iteration on, the assignment also frees the previous answer within the timed part.
    Json out;
    for (auto _ : state) {
        Json::array_t rows;
        std::vector<std::string> columns;
        PQsendQuery(conn, kSelect);
        // Must come right after the send and before the first PQgetResult; otherwise libpq gathers
        // the whole result in memory first.
        PQsetSingleRowMode(conn);
        // Each row is a result of its own, followed by one without rows that carries the final
        // status. That one fails the check below and is only freed. The loop must run until null
        // before the next query can be sent.
        while (PGresult* res = PQgetResult(conn)) {
            if (PQresultStatus(res) == PGRES_SINGLE_TUPLE) {
                const int n = PQnfields(res);
                // The names are the same in each row's result, so they are taken from the first
                // one.
                if (columns.empty())
                    for (int c = 0; c < n; ++c) columns.emplace_back(PQfname(res, c));
                rows.push_back(row_of(static_cast<std::size_t>(n), [&](int c) {
                    // The view points into res, which is freed below, so text cells copy it into a
                    // string. The decimal stays text as well: 1.75 becomes "1.75".
                    const std::string_view text(PQgetvalue(res, 0, c), static_cast<std::size_t>(PQgetlength(res, 0, c)));
                    return PQftype(res, c) == 23 ? integer_cell(text) : Json(std::string(text));
                }));
            }
            PQclear(res);
        }
        out = answer(std::move(columns), std::move(rows));
        benchmark::DoNotOptimize(out);
    }
    PQfinish(conn);
    floor_done(state, out);
}

void BM_PostgresQueryCommand(benchmark::State& state) {
    // Called for its effect: without it query() would find no connection or table.
    world().pg_port();
    query(state, "postgres");
}
void BM_Psql(benchmark::State& state) {
    const int port = world().pg_port();
    // -A and -t print bare rows without alignment, header or footer, and -X ignores the user's
    // psqlrc.
    client(state, "psql -X -q -A -t -h 127.0.0.1 -p " + std::to_string(port) + " -U quorvy -d postgres -c '" +
                      kSelect + "'");
}
void BM_MysqlQueryCommand(benchmark::State& state) {
    world().mariadb_port();
    query(state, "mysql");
}
void BM_MariadbClient(benchmark::State& state) {
    const int port = world().mariadb_port();
    // --protocol=TCP keeps the client off the local socket, and --skip-ssl matches the floor's
    // connection without TLS. -B -N prints plain rows without column names.
    client(state, "mariadb --protocol=TCP -h 127.0.0.1 -P " + std::to_string(port) +
                      " -u quorvy -psecret --skip-ssl -B -N quorvy -e '" + kSelect + "'");
}
void BM_MysqlQueryFloor(benchmark::State& state) {
    const int port = world().mariadb_port();
    MYSQL* conn = mysql_init(nullptr);
    // Has to be set between mysql_init and the connect, as the connect is what reads it.
    my_bool no_tls = 0;
    mysql_optionsv(conn, MYSQL_OPT_SSL_ENFORCE, &no_tls);
    if (!mysql_real_connect(conn, "127.0.0.1", "quorvy", "secret", "quorvy", static_cast<unsigned>(port), nullptr, 0))
        return state.SkipWithError(mysql_error(conn));
    Json out;
    for (auto _ : state) {
        // No mysql_stmt_store_result follows, so each fetch takes its row from the connection
        // instead of from a buffered result.
        MYSQL_STMT* st = mysql_stmt_init(conn);
        if (mysql_stmt_prepare(st, kSelect, std::strlen(kSelect)) || mysql_stmt_execute(st))
            return state.SkipWithError(mysql_stmt_error(st));
        // Names and types are known before the first fetch, which lets the buffers be bound once
        // for all rows. The fields belong to meta, so the names are copied before it is freed.
        MYSQL_RES* meta = mysql_stmt_result_metadata(st);
        const unsigned n = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        std::vector<std::string> columns;
        std::vector<MYSQL_BIND> binds(n);
        // The binds keep the addresses of elements in these vectors, so none of them may be
        // resized before the last fetch.
        std::vector<long long> ints(n);
        // 64 bytes hold the 32-character text and a DECIMAL(12,2). A wider column in the select
        // would need larger buffers.
        std::vector<std::string> texts(n, std::string(64, '\0'));
        std::vector<unsigned long> lengths(n);
        std::vector<my_bool> nulls(n);
        for (unsigned i = 0; i < n; ++i) {
            columns.emplace_back(fields[i].name);
            std::memset(&binds[i], 0, sizeof binds[i]);
            binds[i].length = &lengths[i];
            binds[i].is_null = &nulls[i];
            // Both integer widths are fetched as long long, so one kind of buffer serves them; the
            // client library widens the smaller one.
            if (fields[i].type == MYSQL_TYPE_LONGLONG || fields[i].type == MYSQL_TYPE_LONG) {
                binds[i].buffer_type = MYSQL_TYPE_LONGLONG;
                binds[i].buffer = &ints[i];
            } else {
                binds[i].buffer_type = MYSQL_TYPE_STRING;
                binds[i].buffer = texts[i].data();
                binds[i].buffer_length = texts[i].size();
            }
        }
        mysql_free_result(meta);
        mysql_stmt_bind_result(st, binds.data());
        Json::array_t rows;
        while (mysql_stmt_fetch(st) == 0) {
            rows.push_back(row_of(n, [&](int i) {
                // The text buffers are reused for each row and keep their 64 bytes, so the length
                // from this fetch decides how much is copied: 32 characters for t, and 4 for a
                // decimal such as 1.75.
                return binds[i].buffer_type == MYSQL_TYPE_LONGLONG ? Json(ints[i])
                                                                   : Json(std::string(texts[i].data(), lengths[i]));
            }));
        }
        // Ends the statement before the next iteration prepares a new one on the same connection.
        mysql_stmt_close(st);
        out = answer(std::move(columns), std::move(rows));
        benchmark::DoNotOptimize(out);
    }
    mysql_close(conn);
    floor_done(state, out);
}

void BM_SqliteQueryFloor(benchmark::State& state) {
    sqlite3* db = nullptr;
    // sqlite_path() creates and fills the file through the app first, which is why a read-only
    // open finds it there.
    if (sqlite3_open_v2(world().sqlite_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return state.SkipWithError("open");
    Json out;
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, kSelect, -1, &st, nullptr);
        const int n = sqlite3_column_count(st);
        std::vector<std::string> columns;
        for (int c = 0; c < n; ++c) columns.emplace_back(sqlite3_column_name(st, c));
        Json::array_t rows;
        while (sqlite3_step(st) == SQLITE_ROW) {
            rows.push_back(row_of(static_cast<std::size_t>(n), [&](int c) {
                // SQLite types each value and not only the column, so the type is asked for per
                // cell. Because r has REAL affinity, a whole number such as 4 * 0.25 = 1.0 also
                // comes back as a float.
                switch (sqlite3_column_type(st, c)) {
                    case SQLITE_INTEGER: return Json(sqlite3_column_int64(st, c));
                    case SQLITE_FLOAT: return Json(sqlite3_column_double(st, c));
                    default:
                        // The text belongs to the statement and is valid only until the next step,
                        // hence the copy.
                        return Json(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                                static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
                }
            }));
        }
        // Needed in each iteration, as sqlite3_close refuses to close a connection that still has
        // open statements.
        sqlite3_finalize(st);
        out = answer(std::move(columns), std::move(rows));
        benchmark::DoNotOptimize(out);
    }
    sqlite3_close(db);
    floor_done(state, out);
}

void BM_SqliteQueryCommand(benchmark::State& state) {
    world().sqlite_path();
    query(state, "sqlite");
}
void BM_Sqlite3Shell(benchmark::State& state) {
    // The path is built, and the table filled if need be, before client() starts its timed loop.
    // The path stands unquoted in the shell command and must hold no spaces.
    client(state, "sqlite3 " + world().sqlite_path() + " '" + kSelect + "'");
}

// No iteration count is fixed here, so the library repeats each select until its timing is steady
// enough, measured by wall time.
BENCHMARK(BM_PostgresQueryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Psql)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PostgresQueryFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlQueryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MariadbClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlQueryFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteQueryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite3Shell)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteQueryFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
