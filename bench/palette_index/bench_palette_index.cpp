// The palette backfills, rows per second, beside the SQLCipher shell filling a
// trigram FTS5 table with the same folded text in one INSERT ... SELECT:
//   TitleBackfill   150,000 source rows (100,000 requests, 50,000 tasks)
//   BodyBackfill    500,000 document blocks in 5,000 documents
// Each backfill runs in its steps of about 20 ms, back to back, then paced as
// the worker paces them (25 ms apart) while a rival writer on a second
// connection inserts a row every millisecond; "rival_wait_max_ms" is the
// longest that writer waited for the write lock, "step_max_ms" the longest step. The shell figures include
// starting the process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "palette_index/backfill.hpp"
#include "palette_index/body_worker.hpp"
#include "palette_index/palette_index.hpp"
#include "sync/sync.hpp"

namespace fs = std::filesystem;
using namespace quorvy;
using Clock = std::chrono::steady_clock;

namespace {

// A scratch folder for the run, removed when the program ends: the filled
// database takes a few hundred megabytes.
char g_scratch[] = "/tmp/quorvy-bench-palette-XXXXXX";

fs::path scratch() {
    static const bool made = [] {
        if (!::mkdtemp(g_scratch)) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(g_scratch, ec);
        });
        return true;
    }();
    (void)made;
    return g_scratch;
}

// The source rows, written once per process with the queue emptied.
const fs::path& filled_database() {
    static const fs::path path = [] {
        const fs::path p = scratch() / "palette.db";
        auto conn = sync::open_sync_db(p);
        if (!conn) std::abort();
        auto done = conn->exec(
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
            " INSERT INTO requests (id, workspace_id, collection_id, data, updated_at)"
            " SELECT 'r' || i, 'w', 'c' || (i % 50), json_object('name', 'List invoices page ' || i, 'method', 'GET',"
            " 'url', 'https://api.example/v1/invoices?page=' || i || '&api_key=k'), i FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
            " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, updated_at)"
            " SELECT 't' || i, 'w', 'task-manager', 'task', 'b1', json_object('title', 'Fix the login flow ' || i,"
            " 'number', i), i FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999)"
            " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)"
            " SELECT 'd' || i, 'w', 'documents', 'document', json_object('title', 'Design notes ' || i), 1 FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499999)"
            " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, updated_at)"
            " SELECT 'd' || (i / 100) || '::b:' || printf('%03d', i % 100), 'w', 'documents', 'docblock', 'd' || (i / 100),"
            " json_object('bid', 'b' || i, 'node', json_object('type', 'paragraph', 'children', json_array("
            " json_object('text', 'The quarterly report covers revenue, churn and the hiring plan, item ' || i)))), 1"
            " FROM n;"
            "DELETE FROM palette_queue;"
            "CREATE TABLE IF NOT EXISTS rival (x INTEGER);"
            "COMMIT;");
        if (!done) std::abort();
        return p;
    }();
    return path;
}

// Inserts a row every millisecond on its own connection and keeps the longest
// wait for the write lock.
class RivalWriter {
public:
    explicit RivalWriter(const fs::path& db) {
        auto conn = sync::open_sync_db(db);
        if (!conn) std::abort();
        conn_ = std::move(*conn);
        sqlite3_busy_timeout(conn_.handle(), 10'000);
        thread_ = std::thread([this] {
            while (!stop_) {
                // Only the wait for the write lock counts: the commit may run a
                // checkpoint of the backfill's pages, which is the rival's own work.
                const auto start = Clock::now();
                const bool began = conn_.exec("BEGIN IMMEDIATE").has_value();
                const std::int64_t waited = std::chrono::nanoseconds(Clock::now() - start).count();
                if (waited > longest_ns_) longest_ns_ = waited;
                if (began) [[maybe_unused]] auto r = conn_.exec("INSERT INTO rival (x) VALUES (1); COMMIT");
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~RivalWriter() {
        stop_ = true;
        thread_.join();
    }
    double longest_ms() const { return static_cast<double>(longest_ns_.load()) / 1e6; }

private:
    sync::Connection conn_;
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> longest_ns_{0};
    std::thread thread_;
};

// Runs a backfill to its end, step after step. Paced, it waits between steps
// as the worker does and a rival writer measures how long it is kept waiting.
template <class Step, class Finished>
void backfill(benchmark::State& state, bool titles, std::int64_t rows, bool paced, Step step, Finished finished) {
    auto conn = sync::open_sync_db(filled_database());
    if (!conn) return state.SkipWithError(conn.error().c_str());
    // The rival's short inserts are waited for, as a second writer's would be.
    sqlite3_busy_timeout(conn->handle(), 10'000);
    double longest = 0, longest_step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!palette_index::backfill::rebuild(*conn, titles, !titles)) return state.SkipWithError("rebuild failed");
        state.ResumeTiming();
        std::optional<RivalWriter> rival;
        if (paced) rival.emplace(filled_database());
        for (;;) {
            const auto began = Clock::now();
            auto r = step(*conn);
            longest_step = std::max(longest_step, std::chrono::duration<double, std::milli>(Clock::now() - began).count());
            if (!r) return state.SkipWithError(r.error().detail.c_str());
            if (finished(*r)) break;
            if (paced) std::this_thread::sleep_for(palette_index::kBusySleep);
        }
        if (rival) longest = std::max(longest, rival->longest_ms());
    }
    state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                      benchmark::Counter::kIsRate);
    state.counters["step_max_ms"] = longest_step;
    if (paced) state.counters["rival_wait_max_ms"] = longest;
}

bool titles_done(const palette_index::backfill::TitlesStep& s) {
    return std::holds_alternative<palette_index::backfill::TitlesReady>(s);
}
bool bodies_done(const palette_index::body_worker::Step& s) {
    return !std::holds_alternative<palette_index::body_worker::Progress>(s);
}

void TitleBackfill(benchmark::State& state) {
    backfill(state, true, 150'000, state.range(0) != 0, palette_index::backfill::backfill_titles_step, titles_done);
}
BENCHMARK(TitleBackfill)->ArgName("paced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BodyBackfill(benchmark::State& state) {
    backfill(state, false, 500'000, state.range(0) != 0, palette_index::body_worker::backfill_bodies_step, bodies_done);
}
BENCHMARK(BodyBackfill)->ArgName("paced")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The shell fills the same kind of table from the same rows in one statement;
// the names and texts are ASCII, so lower() is the palette's folding of them.
int run_shell(const std::string& sql) {
    const fs::path script = scratch() / "shell.sql";
    std::ofstream(script) << sql;
    const std::string cmd = std::string("'") + QUORVY_SQLCIPHER_SHELL + "' -batch '" + filled_database().string() +
                            "' < '" + script.string() + "' > /dev/null 2>&1";
    return std::system(cmd.c_str());
}

void ShellTitleInsertSelect(benchmark::State& state) {
    filled_database();
    for (auto _ : state) {
        const int rc = run_shell(
            "DROP TABLE IF EXISTS shell_fts;"
            "CREATE VIRTUAL TABLE shell_fts USING fts5(title, detail, content = '', contentless_delete = 1,"
            " detail = none, tokenize = 'trigram remove_diacritics 1');"
            "BEGIN;"
            "INSERT INTO shell_fts (rowid, title, detail) SELECT rowid, lower(json_extract(data, '$.name')),"
            " lower('GET ' || json_extract(data, '$.url')) FROM requests;"
            "INSERT INTO shell_fts (rowid, title) SELECT 1000000 + rowid, lower(json_extract(data, '$.title'))"
            " FROM extension_documents WHERE record_type = 'task';"
            "COMMIT;");
        if (rc != 0) state.SkipWithError("shell failed");
    }
    state.counters["rows_per_s"] = benchmark::Counter(150'000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ShellTitleInsertSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void ShellBodyInsertSelect(benchmark::State& state) {
    filled_database();
    for (auto _ : state) {
        const int rc = run_shell(
            "DROP TABLE IF EXISTS shell_body_fts;"
            "CREATE VIRTUAL TABLE shell_body_fts USING fts5(text, content = '', contentless_delete = 1,"
            " detail = none, tokenize = 'trigram remove_diacritics 1');"
            "BEGIN;"
            "INSERT INTO shell_body_fts (rowid, text) SELECT rowid,"
            " lower(json_extract(data, '$.node.children[0].text')) FROM extension_documents"
            " WHERE record_type = 'docblock';"
            "COMMIT;");
        if (rc != 0) state.SkipWithError("shell failed");
    }
    state.counters["rows_per_s"] = benchmark::Counter(500'000.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(ShellBodyInsertSelect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
