// The palette backfills, rows per second, beside the SQLCipher shell filling a
// trigram FTS5 table with the same folded text in one INSERT ... SELECT:
//   TitleBackfill   150,000 source rows (100,000 requests, 50,000 tasks)
//   BodyBackfill    500,000 document blocks in 5,000 documents
// Each backfill runs in its ticks of about 20 ms while a rival writer on a
// second connection inserts a row every millisecond; "rival_wait_max_ms" is
// the longest that writer waited for the database. The shell figures include
// starting the process.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "palette_index/backfill.hpp"
#include "palette_index/body_worker.hpp"
#include "sync/sync.hpp"

namespace fs = std::filesystem;
using namespace quorvy;
using Clock = std::chrono::steady_clock;

namespace {

fs::path scratch() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/quorvy-bench-palette-XXXXXX";
        return fs::path(::mkdtemp(tmpl));
    }();
    return dir;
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

// Inserts a row every millisecond on its own connection and keeps the longest wait.
class RivalWriter {
public:
    explicit RivalWriter(const fs::path& db) {
        auto conn = sync::open_sync_db(db);
        if (!conn) std::abort();
        conn_ = std::move(*conn);
        sqlite3_busy_timeout(conn_.handle(), 10'000);
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto start = Clock::now();
                [[maybe_unused]] auto r = conn_.exec("INSERT INTO rival (x) VALUES (1)");
                const std::int64_t waited = std::chrono::nanoseconds(Clock::now() - start).count();
                if (waited > longest_ns_) longest_ns_ = waited;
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

void TitleBackfill(benchmark::State& state) {
    auto conn = sync::open_sync_db(filled_database());
    if (!conn) return state.SkipWithError(conn.error().c_str());
    // The rival's short inserts are waited for, as a second writer's would be.
    sqlite3_busy_timeout(conn->handle(), 10'000);
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!palette_index::backfill::rebuild(*conn, true, false)) return state.SkipWithError("rebuild failed");
        state.ResumeTiming();
        RivalWriter rival(filled_database());
        for (;;) {
            auto step = palette_index::backfill::backfill_titles_step(*conn);
            if (!step) return state.SkipWithError(step.error().detail.c_str());
            if (std::holds_alternative<palette_index::backfill::TitlesReady>(*step)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        longest = std::max(longest, rival.longest_ms());
    }
    state.counters["rows_per_s"] = benchmark::Counter(150'000.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["rival_wait_max_ms"] = longest;
}
BENCHMARK(TitleBackfill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BodyBackfill(benchmark::State& state) {
    auto conn = sync::open_sync_db(filled_database());
    if (!conn) return state.SkipWithError(conn.error().c_str());
    // The rival's short inserts are waited for, as a second writer's would be.
    sqlite3_busy_timeout(conn->handle(), 10'000);
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (!palette_index::backfill::rebuild(*conn, false, true)) return state.SkipWithError("rebuild failed");
        state.ResumeTiming();
        RivalWriter rival(filled_database());
        for (;;) {
            auto step = palette_index::body_worker::backfill_bodies_step(*conn);
            if (!step) return state.SkipWithError(step.error().detail.c_str());
            if (!std::holds_alternative<palette_index::body_worker::Progress>(*step)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        longest = std::max(longest, rival.longest_ms());
    }
    state.counters["rows_per_s"] = benchmark::Counter(500'000.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["rival_wait_max_ms"] = longest;
}
BENCHMARK(BodyBackfill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
