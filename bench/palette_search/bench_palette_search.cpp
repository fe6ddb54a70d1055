// palette_search latency, p50 and p99 in milliseconds, over an account
// database of 100,000 requests, 50,000 tasks and 20,000 documents with
// 500,000 blocks, fully indexed and merged:
//   Palette/prefix      "li", two characters: the title prefix path
//   Palette/common      "invoice": a trigram every request holds
//   Palette/rare        "zebra": a term in 20 titles
//   Palette/ten_terms   ten terms
//   Palette/body        "hiring plan" in titles and document bodies
//   Palette/key         "PLT-123": the task key lookup, then the title search
// Beside it, over the same 150,000 titles and queries:
//   bare_*     counters of each Palette case: its bare queries, run in turn
//              with the search (see bare_queries); x_* the search's times
//              over theirs
//   Like       LIKE '%term%' over a plain table of titles, 50 rows
//   Fzf        fzf --filter over a file of the titles (process start included)
// With QUORVY_PALETTE_DUMP set to a file name, it writes instead the answers of
// a fixed set of searches there, one per line, to compare two builds' answers.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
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
        // The comparisons' own copies of the same folded titles, details and block texts.
        done = c->exec(
            "BEGIN;"
            "CREATE TABLE bare_titles (id INTEGER PRIMARY KEY, title TEXT NOT NULL, detail TEXT);"
            "INSERT INTO bare_titles (id, title, detail) SELECT id, lower(title), lower(detail) FROM palette_entries;"
            "CREATE INDEX bare_titles_title ON bare_titles (title);"
            "CREATE VIRTUAL TABLE bare_fts USING fts5(title, detail, content = 'bare_titles', content_rowid = 'id',"
            " detail = none, tokenize = 'trigram remove_diacritics 1');"
            "INSERT INTO bare_fts (bare_fts) VALUES ('rebuild');"
            "CREATE TABLE bare_blocks (id INTEGER PRIMARY KEY, text TEXT NOT NULL);"
            "INSERT INTO bare_blocks (id, text) SELECT m.fts_rowid, lower(json_extract(d.data,"
            " '$.node.children[0].text')) FROM palette_body_map m JOIN extension_documents d ON d.id = m.src_id;"
            "CREATE VIRTUAL TABLE bare_body_fts USING fts5(text, content = 'bare_blocks', content_rowid = 'id',"
            " detail = none, tokenize = 'trigram remove_diacritics 1');"
            "INSERT INTO bare_body_fts (bare_body_fts) VALUES ('rebuild');"
            "COMMIT;");
        if (!done) std::abort();
        // How many segments the backfill leaves depends on how its time-paced
        // steps fell, so it changes from run to run, and every query reads
        // each segment; merged, the palette indexes and their bare copies
        // hold the same data in the same shape in every run.
        done = c->exec(
            "INSERT INTO palette_fts (palette_fts) VALUES ('optimize');"
            "INSERT INTO palette_body_fts (palette_body_fts) VALUES ('optimize');"
            "INSERT INTO bare_fts (bare_fts) VALUES ('optimize');"
            "INSERT INTO bare_body_fts (bare_body_fts) VALUES ('optimize');");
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

double percentile(std::vector<double> ms, double p) {
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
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
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
}

// Steps a prepared statement to its end, reading every column of every row
// as text, as a caller of the bare query would.
bool read_all(sync::Statement& stmt, int columns) {
    std::size_t bytes = 0;
    for (;;) {
        auto row = stmt.step();
        if (!row) return false;
        if (!*row) break;
        for (int i = 0; i < columns; ++i) bytes += stmt.column_text(i).size();
    }
    benchmark::DoNotOptimize(bytes);
    return true;
}

// A bare query a case is held against: its statements, bound and ready to run again.
struct Bare {
    std::string name;
    std::vector<sync::Statement> stmts;
    std::vector<int> columns;
    std::function<bool(Bare&)> steps;  // in place of the statements, when set
    bool run() {
        if (steps) return steps(*this);
        for (std::size_t i = 0; i < stmts.size(); ++i)
            if (!stmts[i].reset() || !read_all(stmts[i], columns[i])) return false;
        return true;
    }
    Bare& add(std::string_view sql, const std::vector<palette_index::Param>& params, int column_count) {
        auto stmt = sync::Statement::prepare(database(), sql);
        if (!stmt) std::abort();
        for (std::size_t i = 0; i < params.size(); ++i)
            if (!std::visit([&](const auto& v) { return stmt->bind(static_cast<int>(i) + 1, v); }, params[i]))
                std::abort();
        stmts.push_back(std::move(*stmt));
        columns.push_back(column_count);
        return *this;
    }
    Bare& add(std::string_view sql, const std::string& param, int column_count) {
        return add(sql, std::vector<palette_index::Param>{param}, column_count);
    }
};

constexpr std::string_view kBareTitles =
    "SELECT rowid, title, detail FROM bare_fts WHERE bare_fts MATCH ?1 ORDER BY rowid DESC LIMIT 50";
constexpr std::string_view kBareIdxTitles =
    "SELECT f.rowid, c.title, c.detail FROM palette_fts f CROSS JOIN bare_titles c ON c.id = f.rowid "
    "WHERE palette_fts MATCH ?1 ORDER BY f.rowid DESC LIMIT 50";
constexpr std::string_view kBareIdxBlocks =
    "SELECT f.rowid, c.text FROM palette_body_fts f CROSS JOIN bare_blocks c ON c.id = f.rowid "
    "WHERE palette_body_fts MATCH ?1 ORDER BY f.rowid DESC LIMIT 48";
constexpr std::string_view kBareIdxCandidates =
    "SELECT f.rowid, c.title, c.detail FROM palette_fts f CROSS JOIN bare_titles c ON c.id = f.rowid "
    "WHERE palette_fts MATCH ?1 ORDER BY f.rowid DESC LIMIT 150";

// The trigram cases are held against the same MATCH expression, newest row
// first, as many rows as the search answers, reading the same folded titles
// and details back; the body case against the same expression on the titles
// and then on the block texts, as many rows as the body search takes matches:
//   bare_fts  on content FTS5 tables with the palette indexes' columns,
//             tokenizer and detail level;
//   bare_idx  on the palette indexes themselves, the content read from a
//             plain table by rowid as a content FTS5 table reads it; these
//             have the very segments the search reads.
//   bare_cand as bare_idx, but reading as many rows as the search takes
//             candidates before it ranks them (150 without a limit).
//   stmt      the search's own trigram statement (its entry columns and its
//             kind and scope filter) read to the candidate cap, and to one
//             row more, as the search reads it; the least a search can cost.
// The prefix case: bare_range, the same range on a plain index of folded
// titles; stmt, the title prefix lookup done statement by statement as its
// rule reads (the ids of the range with the kind and scope filter, then each
// whole entry by its id).
std::vector<Bare> bare_queries(const std::string& name) {
    const Case& c = cases().at(name);
    const auto terms = palette_index::search::split_terms(c.q);
    std::vector<Bare> out(name == "prefix" ? 2 : 4);
    if (name == "prefix") {
        out[0].name = "bare_range";
        out[0].add("SELECT id, title FROM bare_titles WHERE title >= ?1 AND title < ?1 || char(1114111) "
                   "ORDER BY title, id LIMIT 50",
                   terms.front(), 2);
        std::vector<palette_index::Param> params{terms.front()};
        const std::string filter = palette_index::search::filter_sql(c.kinds, {"w"}, params);
        params.emplace_back(std::int64_t{51});
        out[1].name = "stmt";
        out[1].add("SELECT e.id FROM palette_entries e\n"
                   "WHERE e.title_norm >= ?1 AND e.title_norm < ?1 || char(1114111)" +
                       filter + "\nORDER BY e.title_norm, e.id LIMIT ?" + std::to_string(params.size()),
                   params, 0);
        out[1].add("SELECT " + std::string(palette_index::search::kEntryColumns) +
                       " FROM palette_entries e WHERE e.id = ?1",
                   std::vector<palette_index::Param>{std::int64_t{0}}, 9);
        out[1].steps = [](Bare& b) {
            auto& ids = b.stmts[0];
            auto& entry = b.stmts[1];
            if (!ids.reset()) return false;
            for (int n = 0; n <= 50; ++n) {
                auto row = ids.step();
                if (!row) return false;
                if (!*row) break;
                if (n < 50 && (!entry.reset() || !entry.bind(1, ids.column_int(0)) || !read_all(entry, 9)))
                    return false;
            }
            return true;
        };
        return out;
    }
    const auto expr = palette_index::search::trigram_expr(terms);
    if (!expr) std::abort();
    out[0].name = "bare_fts";
    out[0].add(kBareTitles, *expr, 3);
    out[1].name = "bare_idx";
    out[1].add(kBareIdxTitles, *expr, 3);
    out[2].name = "bare_cand";
    out[2].add(kBareIdxCandidates, *expr, 3);
    std::vector<palette_index::Param> params{*expr};
    const std::string filter = palette_index::search::filter_sql(c.kinds, {"w"}, params);
    out[3].name = "stmt";
    out[3].add(palette_index::search::trigram_select(filter) + " ORDER BY f.rowid DESC LIMIT 151", params, 9);
    if (c.body) {
        out[0].add("SELECT rowid, text FROM bare_body_fts WHERE bare_body_fts MATCH ?1 ORDER BY rowid DESC LIMIT 48",
                   *expr, 2);
        out[1].add(kBareIdxBlocks, *expr, 2);
        out[2].add(kBareIdxBlocks, *expr, 2);
        out[3].add(kBareIdxBlocks, *expr, 2);
    }
    return out;
}

// The number of segments of an FTS5 table's index: one built by many inserts
// has more than one built by a single rebuild, and a query reads each.
double segments(const std::string& table) {
    auto n = database().query_int("SELECT count(DISTINCT segid) FROM " + table + "_idx");
    return n ? static_cast<double>(*n) : -1;
}

// The search and its bare queries in turn, the order reversed every
// iteration so that a change of machine load falls on all of them; the
// ratios are of the medians and of the 99th percentiles.
void Palette(benchmark::State& state, const std::string& name) {
    const Case& c = cases().at(name);
    auto& conn = database();
    const palette_index::search::SearchArgs args{c.q, c.kinds, {"w"}, std::nullopt, c.body, std::nullopt};
    std::vector<Bare> bares = bare_queries(name);
    std::size_t hits = 0;
    auto ours = [&] {
        auto out = palette_index::search_on(conn, args);
        if (out) hits = (*out)["hits"].size();
        return out.has_value();
    };
    // Slot 0 is the search, slot i the bare query i - 1.
    std::vector<std::vector<double>> ms(bares.size() + 1);
    auto run = [&](std::size_t slot) {
        const auto start = Clock::now();
        const bool ok = slot == 0 ? ours() : bares[slot - 1].run();
        ms[slot].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        return ok;
    };
    bool reversed = false;
    for (auto _ : state) {
        bool ok = true;
        for (std::size_t i = 0; i < ms.size(); ++i) ok = run(reversed ? ms.size() - 1 - i : i) && ok;
        if (!ok) return state.SkipWithError("a query failed");
        state.SetIterationTime(ms[0].back() / 1000);
        reversed = !reversed;
    }
    const double p50 = percentile(ms[0], 0.50);
    const double p99 = percentile(ms[0], 0.99);
    state.counters["hits"] = static_cast<double>(hits);
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    for (std::size_t i = 0; i < bares.size(); ++i) {
        const std::string& n = bares[i].name;
        const double bare_p50 = percentile(ms[i + 1], 0.50);
        const double bare_p99 = percentile(ms[i + 1], 0.99);
        state.counters[n + "_p50_ms"] = bare_p50;
        state.counters[n + "_p99_ms"] = bare_p99;
        state.counters["x_" + n + "_p50"] = p50 / bare_p50;
        state.counters["x_" + n + "_p99"] = p99 / bare_p99;
    }
    if (name != "prefix") {
        state.counters["segments_fts"] = segments(c.body ? "bare_body_fts" : "bare_fts");
        state.counters["segments_idx"] = segments(c.body ? "palette_body_fts" : "palette_fts");
    }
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

// The answers of a fixed set of searches over the same database, one per line.
int dump_answers(const char* path) {
    const std::vector<std::string> queries = {
        "li", "l", "fi", "invoice", "zebra", "list invoices page get https api example v1 1 7", "hiring plan",
        "PLT-123", "plt-1", "PLT-50000", "fix login", "design", "notes 12", "page 1", "\"list invoices\"",
        "get", "design notes 1999", "flow 4999", "budget", "quarterly report revenue", "platform", "li zz",
        "fix the login flow 12", "invoices?page=99", "Design Notes 7"};
    const std::vector<std::vector<std::string>> kind_sets = {
        kAllKinds, {"task"}, {"document"}, {"request"}, {"task", "board"}, {"document", "request", "board"}};
    struct Options {
        std::optional<std::uint64_t> limit;
        std::optional<bool> body;
        std::optional<bool> per_kind;
    };
    const std::vector<Options> options = {
        {}, {5, std::nullopt, std::nullopt}, {200, std::nullopt, std::nullopt}, {3, std::nullopt, true},
        {std::nullopt, true, std::nullopt}, {10, true, true}};
    auto& conn = database();
    std::ofstream out(path);
    std::size_t n = 0;
    for (const auto& q : queries)
        for (const auto& kinds : kind_sets)
            for (const auto& o : options) {
                const palette_index::search::SearchArgs args{q, kinds, {"w"}, o.limit, o.body, o.per_kind};
                auto answer = palette_index::search_on(conn, args);
                out << (answer ? answer->dump() : "error: " + answer.error()) << '\n';
                ++n;
            }
    out.close();
    std::printf("%zu answers written to %s\n", n, path);
    return out ? 0 : 1;
}

void register_all() {

    for (const auto& [name, c] : cases()) {
        benchmark::RegisterBenchmark(("Palette/" + name).c_str(), Palette, name)
            ->Iterations(400)->UseManualTime()->Unit(benchmark::kMillisecond);
        if (name == "body") continue;
        benchmark::RegisterBenchmark(("Like/" + name).c_str(), Like, name)
            ->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Fzf/" + name).c_str(), Fzf, name)
            ->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* dump = std::getenv("QUORVY_PALETTE_DUMP")) return dump_answers(dump);
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
