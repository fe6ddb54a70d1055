// One select of 100,000 rows (an integer, a 32-character text, a decimal) per
// engine: the query command's answer, and the engine's own command-line client
// printing the same rows to /dev/null (its connect included, as a user runs it).
// The work runs on other threads and processes, so the wall time is measured.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "support/headless_app.hpp"
#include "support/sql_peers.hpp"

namespace {

using quorvy::common::json::Json;
using quorvy::testing::SqlEngine;
using quorvy::testing::SqlPeers;

constexpr const char* kSelect = "SELECT id, t, r FROM big";

struct World {
    World() {
        ::setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR, 0);
        ::setenv("PGPASSWORD", "secret", 1);
        char tmpl[] = "/tmp/quorvy-bench-sqlite-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~World() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    quorvy::testing::HeadlessApp app;
    std::filesystem::path dir;
    std::unique_ptr<SqlPeers> postgres, mariadb;
    bool sqlite_ready = false;

    void must(const std::string& cmd, Json args) {
        auto a = app.invoke(cmd, std::move(args));
        if (!a.ok) throw std::runtime_error(cmd + ": " + a.value.dump());
    }
    void fill(const std::string& engine, const std::string& sql) {
        must("db_" + engine + "_query", {{"extensionId", "bench"},
                                         {"connId", engine},
                                         {"sql", sql},
                                         {"params", Json::array()},
                                         {"multiStatement", true}});
    }

    int pg_port() {
        if (!postgres) {
            postgres = std::make_unique<SqlPeers>(SqlEngine::postgres);
            must("db_postgres_connect", {{"extensionId", "bench"}, {"connId", "postgres"},
                                         {"config", {{"host", "127.0.0.1"}, {"port", postgres->port("none")},
                                                     {"user", "quorvy"}, {"password", "secret"},
                                                     {"database", "postgres"}}}});
            fill("postgres", "DROP TABLE IF EXISTS big; CREATE TABLE big AS SELECT g AS id, md5(g::text) AS t, "
                             "(g * 0.25)::numeric(12,2) AS r FROM generate_series(1, 100000) g");
        }
        return postgres->port("none");
    }
    int mariadb_port() {
        if (!mariadb) {
            mariadb = std::make_unique<SqlPeers>(SqlEngine::mariadb);
            must("db_mysql_connect", {{"extensionId", "bench"}, {"connId", "mysql"},
                                      {"config", {{"host", "127.0.0.1"}, {"port", mariadb->port("none")},
                                                  {"user", "quorvy"}, {"password", "secret"},
                                                  {"database", "quorvy"}}}});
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

void query(benchmark::State& state, const std::string& engine) {
    auto& w = world();
    for (auto _ : state) {
        auto a = w.app.invoke("db_" + engine + "_query",
                              {{"extensionId", "bench"}, {"connId", engine}, {"sql", kSelect}, {"params", Json::array()}});
        if (!a.ok || a.value["rows"].size() != 100000) return state.SkipWithError(a.value.dump().substr(0, 200).c_str());
        benchmark::DoNotOptimize(a.value);
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}

void client(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (std::system((command + " > /dev/null").c_str()) != 0) return state.SkipWithError(command.c_str());
    state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_PostgresQueryCommand(benchmark::State& state) {
    world().pg_port();
    query(state, "postgres");
}
void BM_Psql(benchmark::State& state) {
    const int port = world().pg_port();
    client(state, "psql -X -q -A -t -h 127.0.0.1 -p " + std::to_string(port) + " -U quorvy -d postgres -c '" +
                      kSelect + "'");
}
void BM_MysqlQueryCommand(benchmark::State& state) {
    world().mariadb_port();
    query(state, "mysql");
}
void BM_MariadbClient(benchmark::State& state) {
    const int port = world().mariadb_port();
    client(state, "mariadb --protocol=TCP -h 127.0.0.1 -P " + std::to_string(port) +
                      " -u quorvy -psecret --skip-ssl -B -N quorvy -e '" + kSelect + "'");
}
void BM_SqliteQueryCommand(benchmark::State& state) {
    world().sqlite_path();
    query(state, "sqlite");
}
void BM_Sqlite3Shell(benchmark::State& state) {
    client(state, "sqlite3 " + world().sqlite_path() + " '" + kSelect + "'");
}

BENCHMARK(BM_PostgresQueryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Psql)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MysqlQueryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MariadbClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqliteQueryCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sqlite3Shell)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
