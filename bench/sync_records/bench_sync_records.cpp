// A workspace of 200 collections and 10,000 requests: first save, unchanged
// save, one edit, one move and load; beside the SQLCipher shell writing the
// same document as one row (its figure includes starting the process).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/json_canonical.hpp"
#include "sync/db/open.hpp"
#include "sync/records/store.hpp"

namespace {

namespace fs = std::filesystem;
using quorvy::sync::Connection;
using Json = quorvy::common::json::Json;
namespace store = quorvy::sync::store;

// Builds one workspace document and times the store writing it to and reading it from an account
// database. Each store benchmark opens its own file in a shared scratch folder; all but FirstSave
// put the document there before their loop, so the loop measures a change against stored rows or a
// plain load. The edit and move benchmarks switch between two versions of the document to have a
// difference to write every time. ShellOneRow gives the same document to the SQLCipher shell as a
// single text value.
fs::path scratch() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/quorvy-bench-records-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return dir;
}

Json document() {
    Json doc = Json::object();
    doc["workspaceName"] = "Bench";
    Json cols = Json::array();
    for (int c = 0; c < 200; ++c) {
        Json col = Json::object();
        col["id"] = "c" + std::to_string(c);
        col["name"] = "Collection " + std::to_string(c);
        Json reqs = Json::array();
        for (int r = 0; r < 50; ++r) {
            Json req = Json::object();
            // The collection number is part of the id, as in "r100-25", so ids stay unique across
            // the workspace.
            req["id"] = "r" + std::to_string(c) + "-" + std::to_string(r);
            req["method"] = "GET";
            req["url"] = "https://example.test/api/" + std::to_string(c) + "/" + std::to_string(r);
            req["headers"] = Json::array({Json::object({{"key", "Accept"}, {"value", "application/json"}})});
            reqs.push_back(std::move(req));
        }
        col["requests"] = std::move(reqs);
        cols.push_back(std::move(col));
    }
    doc["collections"] = std::move(cols);
    doc["environments"] = Json::array();
    doc["globalVariables"] = Json::array({Json::object({{"key", "host"}, {"value", "x"}})});
    return doc;
}

const Json& doc() {
    // Built on the first call and then handed out by const reference; benchmarks that need a
    // variant copy it first.
    static const Json d = document();
    return d;
}

Connection open(const std::string& name) {
    const fs::path p = scratch() / name;
    // The library may call a benchmark function several times while it settles the iteration
    // count, so the file can exist already. The log files go with it, as a left-over -wal must not
    // meet a new database.
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(p.string() + s);
    auto c = quorvy::sync::open_sync_db(p);
    if (!c) std::abort();
    return std::move(*c);
}

void save(benchmark::State& state, Connection& conn, const Json& d) {
    if (auto r = store::write_snapshot(conn, "w", d, false, true); !r) state.SkipWithError(r.error().c_str());
}

void FirstSave(benchmark::State& state) {
    Connection conn = open("first.db");
    for (auto _ : state) {
        // The rows of the last save are removed with the clock paused, so each timed save writes
        // the whole document again.
        state.PauseTiming();
        (void)store::wipe_workspace_rows(conn, "w", true);
        state.ResumeTiming();
        save(state, conn, doc());
    }
}
BENCHMARK(FirstSave)->Unit(benchmark::kMillisecond);

void UnchangedSave(benchmark::State& state) {
    Connection conn = open("unchanged.db");
    // Stores the document first; every timed save then finds identical content.
    save(state, conn, doc());
    for (auto _ : state) save(state, conn, doc());
}
BENCHMARK(UnchangedSave)->Unit(benchmark::kMillisecond);

void OneEdit(benchmark::State& state) {
    Connection conn = open("edit.db");
    save(state, conn, doc());
    Json a = doc();
    a["collections"][100]["requests"][25]["url"] = "https://example.test/edited";
    bool flip = false;
    // The first pass saves the edited copy, the second the original, and so on. Saving the same
    // version twice would turn this into UnchangedSave.
    for (auto _ : state) save(state, conn, (flip = !flip) ? a : doc());
}
BENCHMARK(OneEdit)->Unit(benchmark::kMillisecond);

void OneMove(benchmark::State& state) {
    Connection conn = open("move.db");
    save(state, conn, doc());
    Json a = doc();
    auto& reqs = a["collections"][100]["requests"];
    // A copy, because the erase below destroys the element. `reqs` refers into `a`, so the request
    // at index 49 ends up first there and the other 49 move down one place.
    Json last = reqs[49];
    reqs.erase(49);
    reqs.insert(reqs.begin(), last);
    bool flip = false;
    // Odd passes move the request to the front, even passes move it back, so each save has one
    // move to record.
    for (auto _ : state) save(state, conn, (flip = !flip) ? a : doc());
}
BENCHMARK(OneMove)->Unit(benchmark::kMillisecond);

void Load(benchmark::State& state) {
    Connection conn = open("load.db");
    save(state, conn, doc());
    for (auto _ : state) {
        auto r = store::assemble_snapshot(conn, "w");
        if (!r) state.SkipWithError(r.error().c_str());
        // Keeps the compiler from dropping the loaded result as unused.
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(Load)->Unit(benchmark::kMillisecond);

void ShellOneRow(benchmark::State& state) {
    const fs::path db = scratch() / "shell.db";
    const fs::path script = scratch() / "one-row.sql";
    {
        std::string text = *quorvy::common::json::write_compact(doc());
        std::string quoted;
        for (char c : text) {
            quoted += c;
            // SQL writes a quote inside a string literal as two, so it's becomes it''s.
            if (c == '\'') quoted += '\'';
        }
        // The script runs many times on one database file, hence IF NOT EXISTS and OR REPLACE. The
        // temporary stream closes at the end of the statement, so the script is complete before a
        // shell reads it.
        std::ofstream(script) << "CREATE TABLE IF NOT EXISTS snap (id TEXT PRIMARY KEY, doc TEXT NOT NULL);\n"
                              << "INSERT OR REPLACE INTO snap VALUES ('w', '" << quoted << "');\n";
    }
    const std::string cmd = std::string("'") + QUORVY_SQLCIPHER_SHELL + "' -batch '" + db.string() + "' < '" +
                            script.string() + "' > /dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("shell failed");
}
BENCHMARK(ShellOneRow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
