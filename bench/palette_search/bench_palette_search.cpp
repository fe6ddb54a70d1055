// palette_search latency, p50 and p99 in milliseconds, over an account
// database of 100,000 requests, 50,000 tasks and 20,000 documents with
// 500,000 blocks, fully indexed:
//   Palette/prefix      "li", two characters: the title prefix path
//   Palette/common      "invoice": a trigram every request holds
//   Palette/rare        "zebra": a term in 20 titles
//   Palette/ten_terms   ten terms
//   Palette/body        "hiring plan" in titles and document bodies
//   Palette/key         "PLT-123": the task key lookup, then the title search
// Beside it, over the same 150,000 titles and queries:
//   BareFts5   MATCH of the same trigram expression on a trigram FTS5 table
//              with content, newest 50 rows (same SQLCipher build)
//   Like       LIKE '%term%' over a plain table of titles, 50 rows
//   Fzf        fzf --filter over a file of the titles (process start included)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "palette_index/backfill.hpp"
#include "palette_index/body_worker.hpp"
#include "palette_index/commands.hpp"
#include "palette_index/search.hpp"
#include "sync/sync.hpp"

namespace fs = std::filesystem;
using namespace quorvy;
using Clock = std::chrono::steady_clock;

namespace {

char g_scratch[] = "/tmp/quorvy-bench-search-XXXXXX";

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

struct Case {
    std::string q;
    std::vector<std::string> kinds;
    bool body = false;
};

const std::vector<std::string> kAllKinds = {"task", "board", "event", "folder", "request", "document", "collection"};

const std::map<std::string, Case>& cases() {
    static const std::map<std::string, Case> all = {
        {"prefix", {"li", kAllKinds}},
        {"common", {"invoice", kAllKinds}},
        {"rare", {"zebra", kAllKinds}},
        {"ten_terms", {"list invoices page get https api example v1 1 7", kAllKinds}},
        {"body", {"hiring plan", {"document"}, true}},
        {"key", {"PLT-123", kAllKinds}},
    };
    return all;
}

// The filled and indexed database, made once per process, with its comparison tables.
sync::Connection& database() {
    static sync::Connection conn = [] {
        const fs::path p = scratch() / "palette.db";
        auto c = sync::open_sync_db(p);
        if (!c) std::abort();
        auto done = c->exec(
            "BEGIN;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)"
            " INSERT INTO requests (id, workspace_id, collection_id, data, updated_at)"
            " SELECT 'r' || i, 'w', 'c' || (i % 50), json_object('name', 'List invoices page ' || i ||"
            " CASE WHEN i % 5000 = 0 THEN ' zebra' ELSE '' END, 'method', 'GET',"
            " 'url', 'https://api.example/v1/invoices?page=' || i), i FROM n;"
            "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)"
            " VALUES ('b1', 'w', 'task-manager', 'board', json_object('name', 'Platform', 'keyPrefix', 'PLT'), 1);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000)"
            " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, updated_at)"
            " SELECT 't' || i, 'w', 'task-manager', 'task', 'b1', json_object('title', 'Fix the login flow ' || i ||"
            " CASE WHEN i % 5000 = 0 THEN ' zebra' ELSE '' END, 'number', i, 'scope_id', 'b1'), i FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)"
            " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at)"
            " SELECT 'd' || i, 'w', 'documents', 'document', json_object('title', 'Design notes ' || i), 1 FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 499999)"
            " INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, updated_at)"
            " SELECT 'd' || (i / 25) || '::b:' || printf('%02d', i % 25), 'w', 'documents', 'docblock', 'd' || (i / 25),"
            " json_object('node', json_object('type', 'paragraph', 'children', json_array(json_object('text',"
            " 'The quarterly report covers revenue, churn and the ' || CASE WHEN i % 1000 = 0 THEN 'hiring plan'"
            " ELSE 'budget' END || ', item ' || i)))), 1 FROM n;"
            "DELETE FROM palette_queue;"
            "COMMIT;");
        if (!done) std::abort();
        for (;;) {
            auto step = palette_index::backfill::backfill_titles_step(*c);
            if (!step) std::abort();
            if (std::holds_alternative<palette_index::backfill::TitlesReady>(*step)) break;
        }
        for (;;) {
            auto step = palette_index::body_worker::backfill_bodies_step(*c);
            if (!step) std::abort();
            if (!std::holds_alternative<palette_index::body_worker::Progress>(*step)) break;
        }
        // The comparisons' own copies of the same folded titles.
        done = c->exec(
            "BEGIN;"
            "CREATE TABLE bare_titles (id INTEGER PRIMARY KEY, title TEXT NOT NULL);"
            "INSERT INTO bare_titles (id, title) SELECT id, lower(title) FROM palette_entries;"
            "CREATE VIRTUAL TABLE bare_fts USING fts5(title, content = 'bare_titles', content_rowid = 'id',"
            " tokenize = 'trigram remove_diacritics 1');"
            "INSERT INTO bare_fts (bare_fts) VALUES ('rebuild');"
            "COMMIT;");
        if (!done) std::abort();
        std::ofstream titles(scratch() / "titles.txt");
        auto stmt = sync::Statement::prepare(*c, "SELECT title FROM bare_titles");
        if (!stmt) std::abort();
        while (auto row = stmt->step()) {
            if (!*row) break;
            titles << stmt->column_text(0) << '\n';
        }
        return std::move(*c);
    }();
    return conn;
}

// Runs `one` for each timed iteration and reports the 50th and 99th percentiles.
template <class F>
void percentiles(benchmark::State& state, F&& one) {
    std::vector<double> ms;
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!one()) return state.SkipWithError("the query failed");
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(took / 1000);
        ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

void Palette(benchmark::State& state, const std::string& name) {
    const Case& c = cases().at(name);
    auto& conn = database();
    const palette_index::search::SearchArgs args{c.q, c.kinds, {"w"}, std::nullopt, c.body, std::nullopt};
    std::size_t hits = 0;
    percentiles(state, [&] {
        auto out = palette_index::search_on(conn, args);
        if (out) hits = (*out)["hits"].size();
        return out.has_value();
    });
    state.counters["hits"] = static_cast<double>(hits);
}

void BareFts5(benchmark::State& state, const std::string& name) {
    auto& conn = database();
    const auto expr = palette_index::search::trigram_expr(palette_index::search::split_terms(cases().at(name).q));
    if (!expr) return state.SkipWithError("no trigrams");
    auto stmt = sync::Statement::prepare(conn, "SELECT rowid, title FROM bare_fts WHERE bare_fts MATCH ?1 "
                                               "ORDER BY rowid DESC LIMIT 50");
    if (!stmt) return state.SkipWithError(stmt.error().c_str());
    percentiles(state, [&] {
        if (!stmt->reset() || !stmt->bind(1, *expr)) return false;
        while (auto row = stmt->step())
            if (!*row) return true;
        return false;
    });
}

void Like(benchmark::State& state, const std::string& name) {
    auto& conn = database();
    auto stmt = sync::Statement::prepare(conn, "SELECT id, title FROM bare_titles WHERE title LIKE ?1 LIMIT 50");
    if (!stmt) return state.SkipWithError(stmt.error().c_str());
    const std::string pattern = "%" + palette_index::search::split_terms(cases().at(name).q).front() + "%";
    percentiles(state, [&] {
        if (!stmt->reset() || !stmt->bind(1, pattern)) return false;
        while (auto row = stmt->step())
            if (!*row) return true;
        return false;
    });
}

void Fzf(benchmark::State& state, const std::string& name) {
    database();
    if (std::system("command -v fzf > /dev/null 2>&1") != 0) return state.SkipWithError("fzf is not installed");
    std::string q = cases().at(name).q;
    std::erase(q, '\'');
    const std::string cmd = "fzf --filter='" + q + "' < '" + (scratch() / "titles.txt").string() +
                            "' | head -n 50 > /dev/null";
    percentiles(state, [&] { return std::system(cmd.c_str()) == 0; });
}

void register_all() {

    for (const auto& [name, c] : cases()) {
        benchmark::RegisterBenchmark(("Palette/" + name).c_str(), Palette, name)
            ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
        if (name != "prefix" && name != "body")
            benchmark::RegisterBenchmark(("BareFts5/" + name).c_str(), BareFts5, name)
                ->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);
        if (name == "body") continue;
        benchmark::RegisterBenchmark(("Like/" + name).c_str(), Like, name)
            ->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Fzf/" + name).c_str(), Fzf, name)
            ->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
