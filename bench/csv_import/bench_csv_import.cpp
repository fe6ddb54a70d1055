// One import of a 1,000,000-row CSV file (an integer, a 32-character text, a
// decimal) per engine through db_csv_import with its progress events, and the
// engine's own command-line import of the same file (sqlite3 .import, psql
// \copy, its connect included). Each run starts from an empty table (emptied
// with TRUNCATE on PostgreSQL, so that no dead rows are left for autovacuum to
// visit at a random time); the work runs on other threads and processes, so the
// wall time is measured. Each case runs five times, the runs of all cases in a
// random order, and the summary takes the medians.
//
// Beside them the PostgreSQL floor: the statements an import must send (one
// transaction, INSERTs of 10,000 rows of bound text values, each in a savepoint
// of its own), sent directly over libpq on an open connection, prepared once
// and all in one pipeline, from values split beforehand.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db_csv_import/db_csv_import.hpp"
#include "support/headless_app.hpp"
#include "support/interleaved_runs.hpp"
#include "support/sql_peers.hpp"

namespace {

using quorvy::common::json::Json;
using quorvy::testing::SqlEngine;
using quorvy::testing::SqlPeers;

// The floor case divides this by its batch of 10,000, so a count that is not a multiple of 10,000
// would leave the last rows unsent.
constexpr int kRows = 1000000;

// Shared by all cases. The constructor writes the CSV file and picks it, while each engine is
// connected only when a case first asks for its port or path.
struct World {
    // The 0 keeps a QUORVY_SOURCE_DIR that the caller has set. PGPASSWORD is replaced, because
    // psql inherits it through std::system and has no password on its command line.
    World() {
        ::setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR, 0);
        ::setenv("PGPASSWORD", "secret", 1);
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/quorvy-bench-csv-XXXXXX";
        dir = ::mkdtemp(tmpl);
        csv = dir / "big.csv";
        std::ofstream out(csv);
        out << "id,t,r\n";
        // The padding keeps the text at 32 characters whatever the length of the id: for i = 7 it
        // is "row-", 27 times x and "7". The decimal is a quarter of i, built from integers: 7 / 4
        // = 1 and (7 % 4) * 25 = 75 give 1.75.
        for (int i = 1; i <= kRows; ++i)
            out << i << ",row-" << std::string(28 - std::to_string(i).size(), 'x') << i << "," << i / 4 << "."
                << (i % 4) * 25 << "\n";
        // Flushes the last buffered rows before a command or another process opens the file.
        out.close();
        // Must be in place before the pick command runs, since the answer to its dialog is what
        // leads to the token. Later imports name the file by that token.
        app.backend().answer_file_dialogs([this](const auto&) { return std::vector<std::filesystem::path>{csv}; });
        token = app.invoke("db_csv_pick_file").value["token"].get<std::string>();
        app.app().listen(std::string(quorvy::db_csv_import::kProgressEvent), [this](const Json&) { ++events; });
    }
    // The error_code overload is used because an exception leaving a destructor would end the
    // process.
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    quorvy::testing::HeadlessApp app;
    std::filesystem::path dir, csv;
    std::string token;
    // Atomic, so that the listener may count on another thread than the one that reads the total.
    std::atomic<long> events{0};
    std::unique_ptr<SqlPeers> postgres;
    bool sqlite_ready = false;

    // Throws with the command's name and answer, so that no case is timed on a connection or table
    // that failed to be set up.
    void must(const std::string& cmd, Json args) {
        auto a = app.invoke(cmd, std::move(args));
        if (!a.ok) throw std::runtime_error(cmd + ": " + a.value.dump());
    }
    // The engine's name serves both as part of the command and as the connection id: "sqlite"
    // gives db_sqlite_query on connection "sqlite". The connect calls below must therefore use the
    // same ids.
    void run(const std::string& engine, const std::string& sql) {
        must("db_" + engine + "_query", {{"extensionId", "bench"},
                                         {"connId", engine},
                                         {"sql", sql},
                                         {"params", Json::array()},
                                         {"multiStatement", true}});
    }
    // SQLite has no TRUNCATE; its DELETE of every row drops the table's pages as one.
    void empty(const std::string& engine) { run(engine, engine == "postgres" ? "TRUNCATE big" : "DELETE FROM big"); }
    // The first call starts the server, connects the app and creates the table; later calls only
    // return the port. A PostgreSQL case must call it before empty(), which needs both connection
    // and table.
    int pg_port() {
        if (!postgres) {
            postgres = std::make_unique<SqlPeers>(SqlEngine::postgres);
            must("db_postgres_connect", {{"extensionId", "bench"}, {"connId", "postgres"},
                                         {"config", {{"host", "127.0.0.1"}, {"port", postgres->port("none")},
                                                     {"user", "quorvy"}, {"password", "secret"},
                                                     {"database", "postgres"}}}});
            run("postgres", "CREATE TABLE big(id integer, t text, r numeric(12,2))");
        }
        return postgres->port("none");
    }
    // Works like pg_port(): a SQLite case calls it before its loop. The flag is set last, after
    // the connection and the table both exist.
    std::string sqlite_path() {
        const std::string path = (dir / "big.db").string();
        if (!sqlite_ready) {
            must("db_sqlite_connect", {{"extensionId", "bench"}, {"connId", "sqlite"},
                                       {"config", {{"path", path}, {"createIfMissing", true}}}});
            run("sqlite", "CREATE TABLE big(id INTEGER, t TEXT, r REAL)");
            sqlite_ready = true;
        }
        return path;
    }
};

// Built on the first call, so the million rows are written when a case starts and not during
// static initialisation.
World& world() {
    static World w;
    return w;
}

// The caller must have prepared the engine. Only the command itself is timed; emptying the table
// falls in the paused part.
void import(benchmark::State& state, const std::string& engine) {
    auto& w = world();
    const Json columns = Json::array({{{"column", "id"}, {"csvIndex", 0}},
                                      {{"column", "t"}, {"csvIndex", 1}},
                                      {{"column", "r"}, {"csvIndex", 2}}});
    for (auto _ : state) {
        state.PauseTiming();
        w.empty(engine);
        state.ResumeTiming();
        auto a = w.app.invoke("db_csv_import", {{"extensionId", "bench"},
                                                {"connId", engine},
                                                {"engine", engine},
                                                {"importId", "bench"},
                                                {"token", w.token},
                                                {"options", Json::object()},
                                                {"target", {{"table", "big"}, {"columns", columns}, {"batchSize", 10000}}}});
        // The count is compared too, so an import that reports success with fewer rows fails. The
        // return is needed because the loop must not go on after SkipWithError.
        if (!a.ok || a.value["imported"] != kRows) return state.SkipWithError(a.value.dump().substr(0, 200).c_str());
    }
    // Reading and resetting in one step gives the next run a count that starts from zero.
    state.counters["events"] = static_cast<double>(w.events.exchange(0)) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The table is emptied through the app's connection, outside the timing. The timed part covers the
// shell and the whole life of the client process.
void client(benchmark::State& state, const std::string& engine, const std::string& command) {
    for (auto _ : state) {
        state.PauseTiming();
        world().empty(engine);
        state.ResumeTiming();
        if (std::system((command + " > /dev/null").c_str()) != 0) return state.SkipWithError(command.c_str());
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SqliteImportCommand(benchmark::State& state) {
    world().sqlite_path();
    import(state, "sqlite");
}
void BM_Sqlite3DotImport(benchmark::State& state) {
    const std::string path = world().sqlite_path();
    // The table already exists, so .import would take the header for data without --skip 1. The
    // paths are not quoted within the dot command and must hold no spaces.
    client(state, "sqlite", "sqlite3 " + path + " '.import --csv --skip 1 " + world().csv.string() + " big'");
}
// The CSV file's values, row after row, as the import binds them.
std::vector<std::string> split_values(const std::filesystem::path& csv) {
    std::ifstream in(csv);
    std::vector<std::string> values;
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        std::size_t at = 0;
        // Splitting at each comma is enough because the generated file has no quoted fields. The
        // value after the last comma has no comma behind it and is added after the loop.
        for (std::size_t comma; (comma = line.find(',', at)) != std::string::npos; at = comma + 1)
            values.push_back(line.substr(at, comma - at));
        values.push_back(line.substr(at));
    }
    return values;
}

// The status is read before the result is freed. A null result counts as a failure, as libpq
// reports it as a fatal error and PQclear ignores it.
bool command_ok(PGresult* res) {
    const auto status = PQresultStatus(res);
    PQclear(res);
    return status == PGRES_COMMAND_OK || status == PGRES_PIPELINE_SYNC;
}

void BM_PostgresImportFloor(benchmark::State& state) {
    const std::string info = "host=127.0.0.1 port=" + std::to_string(world().pg_port()) +
                             " user=quorvy password=secret dbname=postgres";
    // Must stay unchanged while the pointers taken from it below are in use.
    const std::vector<std::string> values = split_values(world().csv);
    // One INSERT binds 10,000 * 3 = 30,000 parameters; the protocol's limit is 65,535.
    constexpr int kBatch = 10000, kWidth = 3;
    std::vector<const char*> pointers;
    for (const auto& v : values) pointers.push_back(v.c_str());
    std::string insert = "INSERT INTO \"big\" (\"id\", \"t\", \"r\") VALUES ";
    // Row 0 yields ($1, $2, $3), row 1 yields ($4, $5, $6) and the last row ends with $30000.
    for (int r = 0; r < kBatch; ++r)
        insert += (r ? ", ($" : "($") + std::to_string(r * 3 + 1) + ", $" + std::to_string(r * 3 + 2) + ", $" +
                  std::to_string(r * 3 + 3) + ")";
    PGconn* conn = PQconnectdb(info.c_str());
    if (PQstatus(conn) != CONNECTION_OK) return state.SkipWithError(PQerrorMessage(conn));
    const int batches = kRows / kBatch;
    for (auto _ : state) {
        state.PauseTiming();
        world().empty("postgres");
        state.ResumeTiming();
        // Both calls wait for their answer and are not allowed in pipeline mode, so they come
        // first. With no parameter types given, the server takes them from the target columns.
        bool ok = command_ok(PQexec(conn, "BEGIN")) && command_ok(PQprepare(conn, "rows", insert.c_str(), 0, nullptr));
        PQenterPipelineMode(conn);
        for (int b = 0; b < batches; ++b) {
            PQsendQueryParams(conn, "SAVEPOINT s", 0, nullptr, nullptr, nullptr, nullptr, 0);
            // Batch b starts at value b * 30,000, so batch 2 starts with id 20001. Null lengths
            // and formats mean zero-terminated text.
            PQsendQueryPrepared(conn, "rows", kBatch * kWidth, pointers.data() + b * kBatch * kWidth, nullptr,
                                nullptr, 0);
            PQsendQueryParams(conn, "RELEASE SAVEPOINT s", 0, nullptr, nullptr, nullptr, nullptr, 0);
            // After an error the server skips commands up to the next sync. Within the explicit
            // transaction a sync does not commit.
            PQpipelineSync(conn);
        }
        // Results come in the order sent: three per batch, each ended by a null, then the sync's
        // result, which has no null after it.
        for (int b = 0; b < batches; ++b) {
            for (int k = 0; k < 3; ++k) {
                // The result is read before ok is looked at, so that reading goes on after a
                // failure and the sequence stays in step.
                ok = command_ok(PQgetResult(conn)) && ok;
                while (PGresult* more = PQgetResult(conn)) PQclear(more);
            }
            ok = command_ok(PQgetResult(conn)) && ok;
        }
        // Works only once all results are read, and must precede the next PQexec.
        PQexitPipelineMode(conn);
        // COMMIT of a failed transaction rolls back yet still returns a command-ok status, so the
        // earlier ok must count too. DEALLOCATE frees the name for another PQprepare on this
        // connection.
        ok = command_ok(PQexec(conn, "COMMIT")) && command_ok(PQexec(conn, "DEALLOCATE rows")) && ok;
        if (!ok) return state.SkipWithError(PQerrorMessage(conn));
    }
    PQfinish(conn);
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_PostgresImportCommand(benchmark::State& state) {
    world().pg_port();
    import(state, "postgres");
}
void BM_PsqlCopy(benchmark::State& state) {
    const int port = world().pg_port();
    // With \copy psql itself reads the file and sends it to the server. -X leaves out the user's
    // psqlrc, which could change the run.
    client(state, "postgres",
           "psql -X -q -h 127.0.0.1 -p " + std::to_string(port) + " -U quorvy -d postgres -c \"\\copy big FROM '" +
               world().csv.string() + "' WITH (FORMAT csv, HEADER true)\"");
}

// One iteration makes each repetition exactly one import; otherwise the library would choose the
// number itself.
BENCHMARK(BM_SqliteImportCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Sqlite3DotImport)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_PostgresImportCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_PsqlCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);
BENCHMARK(BM_PostgresImportFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
