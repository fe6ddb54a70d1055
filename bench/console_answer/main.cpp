// A PostgreSQL json cell nested some hundred levels deep, queried from the
// real console window as a user types it, beside a cell of as many characters
// one level deep: from Invoke to the painted head, the page's longest wait
// between timer ticks meanwhile, and the web process's anonymous memory at
// its peak over what it held before; then the same for Copy of the whole
// cell. Each of --rounds runs (default 5) is timed on its own, the two cells
// going first in turn, and the medians are printed. A plain program that runs itself
// under Xvfb and starts its PostgreSQL from tests/peers:
//   build/bench/bench/console_answer/bench_console_answer [--kb 800] [--depth 250] [--rounds 5]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/context.hpp"
#include "lib/run.hpp"
#include "process_memory.hpp"
#include "support/gtk_app.hpp"
#include "support/sql_peers.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

// Values the page reports, by key.
struct Reports {
    // Guards values, which the app's command handler fills and the driver thread empties.
    std::mutex mutex;
    std::condition_variable cv;
    std::map<std::string, json> values;

    void put(const std::string& key, json value) {
        {
            // The inner scope releases the lock before the notify, so the woken thread does not
            // run straight into a held mutex.
            std::lock_guard lock(mutex);
            // A second report under a key not yet taken replaces the first.
            values[key] = std::move(value);
        }
        cv.notify_all();
    }
    json take(const std::string& key, std::chrono::milliseconds timeout) {
        // Returns null when the time runs out. The wait tests for the key itself, since a report
        // under another key also wakes it. The entry is removed when taken, so a key can be waited
        // for again.
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, timeout, [&] { return values.count(key) > 0; })) return json();
        auto v = std::move(values[key]);
        values.erase(key);
        return v;
    }
};

// Ticks every 10 ms and keeps the longest gap; `run` is the action whose
// settling is reported, with the gap and the ms from its start.
std::string watched(const std::string& key, const std::string& run, const std::string& settled) {
    // The clock starts just before the action. An idle page ticks about every 10 ms, while a main
    // thread blocked for 400 ms shows up as a gap of at least that. Once settled holds, two nested
    // animation frames are awaited: the first callback runs before its frame is painted, the
    // second after, so ms includes the paint. Ticking goes on for 300 ms more to catch a stall
    // that follows it, which is why gap can exceed ms. The key is dumped as JSON to become a
    // quoted script string.
    return "(function () {"
           "  var last = performance.now(), start = last, gap = 0, ticking = true;"
           "  (function tick() { setTimeout(function () { var now = performance.now();"
           "    gap = Math.max(gap, now - last); last = now; if (ticking) tick(); }, 10); })();"
           "  var finish = function () { requestAnimationFrame(function () { requestAnimationFrame(function () {"
           "    var painted = performance.now() - start;"
           "    setTimeout(function () { ticking = false;"
           "      __QUORVY__.invoke('__bench_report', { key: " + json(key).dump() + ", value: { ms: painted, gap: gap,"
           "        head: document.getElementById('answer').textContent.length } }); }, 300); }); }); };"
           "  " + run + ";"
           "  var poll = setInterval(function () { if (!(" + settled + ")) return; clearInterval(poll); finish(); }, 5);"
           "})();";
}

// Takes a copy, so sorting leaves the caller's samples in order. An even count gives the upper of
// the two middle values: 10, 20, 30, 40 yields 30. No samples yield 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int arg_value(int argc, char** argv, const std::string& name, int fallback) {
    // Stops one short of the end so that argv[i + 1] exists; a name given last without a value
    // therefore gets the fallback.
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before everything else, so that PostgreSQL and the app are not started ahead of the
    // relaunch.
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    const int kb = arg_value(argc, argv, "--kb", 800);
    const int depth = arg_value(argc, argv, "--depth", 250);
    const int rounds = arg_value(argc, argv, "--rounds", 5);
    ::setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR, 0);
    quorvy::testing::SqlPeers peers(quorvy::testing::SqlEngine::postgres);

    Reports reports;
    // Claims only the report command, by returning true after resolving it. False leaves other
    // commands, such as db_postgres_query, to the app.
    auto app = quorvy::testing::build_gtk_app([&](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        if (req.cmd == "__bench_report") {
            reports.put(req.args.value("key", ""), req.args.value("value", json()));
            res.resolve(nullptr);
            return true;
        }
        return false;
    });
    if (!app) return 1;
    // Keyed by step and cell, as in "query deep". The driver thread writes these and failed, and
    // main reads them only after the join, so they need no lock.
    std::map<std::string, std::vector<double>> ms, gaps, grew;
    std::string failed;
    // A thread of its own, because app->run occupies the main thread and the reports awaited here
    // arrive only while the app is running.
    std::thread driver([&] {
        auto js = [&](const std::string& code) { app->get_window("main")->eval(code); };
        json ready;
        // Up to 600 tries, each taking 100 ms while the window is hidden and at most a second once
        // it is visible.
        for (int i = 0; i < 600 && ready.is_null(); ++i) {
            if (auto w = app->get_window("main"); w && w->is_visible()) {
                // A page that is not ready yet reports nothing, so take() runs out and the
                // question is asked again.
                w->eval("if (document.body && document.body.dataset.ready === 'true')"
                        "  __QUORVY__.invoke('__bench_report', { key: 'ready', value: true });");
                ready = reports.take("ready", 1s);
            } else {
                std::this_thread::sleep_for(100ms);
            }
        }
        // Exiting the app makes app->run return in main, which then joins this thread and prints
        // the reason.
        if (ready.is_null()) {
            failed = "the console page never came up";
            app->exit(1);
            return;
        }
        std::this_thread::sleep_for(3s);  // let the page settle after its start
        const json config = {{"host", "127.0.0.1"}, {"port", peers.port("none")}, {"user", "quorvy"},
                             {"password", "secret"}, {"database", "postgres"}};
        // Success reports true and a refusal its error text under the same key, so a refused
        // connection is noticed at once and not after the full 60 seconds.
        js("__QUORVY__.invoke('db_postgres_connect', " +
           json{{"extensionId", "bench"}, {"connId", "deep"}, {"config", config}}.dump() +
           ").then(function () { __QUORVY__.invoke('__bench_report', { key: 'connected', value: true }); },"
           " function (e) { __QUORVY__.invoke('__bench_report', { key: 'connected', value: String(e) }); });");
        if (reports.take("connected", 60s) != json(true)) {
            failed = "the connection to PostgreSQL failed";
            app->exit(1);
            return;
        }
        // The same number of characters one level deep: what the nesting itself costs.
        auto query_args = [&](int levels) {
            // Each item "0," takes two characters and each level two brackets. With 800 KB, 250
            // levels leave 399,750 items and one level leaves 399,999, and both cells come to
            // 799,999 characters. The lower bound of 1 keeps items - 1 from going negative when
            // the brackets alone exceed the size. The server builds the text with repeat, so the
            // statement itself stays short.
            const int items = std::max(1, (kb * 1000 - 2 * levels) / 2);
            const std::string sql = "SELECT (repeat('[', " + std::to_string(levels) + ") || repeat('0,', " +
                                    std::to_string(items - 1) + ") || '0' || repeat(']', " + std::to_string(levels) +
                                    "))::json AS v";
            return json{{"extensionId", "bench"}, {"connId", "deep"}, {"sql", sql}, {"params", json::array()}}.dump();
        };
        auto invoke = [&](int levels) {
            // Works the page's own controls: filter, command, arguments, Invoke. The arguments are
            // JSON already and are dumped once more to become a script string literal. The class
            // is put back to plain "answer" right before the click, which the settled test relies
            // on.
            return "document.getElementById('filter').value = 'db_postgres_query';"
                   "document.getElementById('filter').dispatchEvent(new Event('input'));"
                   "document.querySelector('#command-list li[data-name=\"db_postgres_query\"]').click();"
                   "document.getElementById('args').value = " + json(query_args(levels)).dump() + ";"
                   "document.getElementById('answer').className = 'answer';"
                   "document.getElementById('invoke').click()";
        };
        // The class must have changed since that reset, otherwise the previous answer would pass
        // for the new one at the first poll. An ellipsis as the text counts as still waiting.
        const std::string answered =
            "document.getElementById('answer').textContent !== '\\u2026' && document.getElementById('answer').className !== 'answer'";
        // The flag is cleared first, or the copy after the first one would look settled before it
        // had begun.
        const std::string copy =
            "window.__copied = false; window.__console.copyAnswer().then(function () { window.__copied = true; },"
            " function () { window.__copied = true; })";
        for (int round = 0; round < rounds && failed.empty(); ++round) {
            // Which cell goes first alternates: a run moves with what ran before it.
            const int first = round % 2 ? 1 : depth, second = round % 2 ? depth : 1;
            for (const int levels : {first, second}) {
                // Labels go by level count, so a --depth of 1 files both cells under "flat".
                const std::string cell = levels == 1 ? "flat" : "deep";
                // The query has to come first: the copy takes the answer it left in the window.
                for (const auto& [step, run, settled] : {std::tuple{std::string("query"), invoke(levels), answered},
                                                         std::tuple{std::string("copy"), copy, std::string("window.__copied")}}) {
                    const std::string what = step + " " + cell;
                    // Looked up anew for each step, taking the last process listed. With none
                    // found web is 0, memory is not read and the rise stays 0.
                    const auto pages = quorvy::test::web_processes();
                    const int web = pages.empty() ? 0 : pages.back();
                    const std::size_t before = web ? quorvy::test::status_bytes(web, "RssAnon") : 0;
                    std::size_t peak = before;
                    // The round is part of the key, as in "copy flat-3", so a late report from an
                    // earlier step is not mistaken for this one.
                    const std::string key = what + "-" + std::to_string(round);
                    js(watched(key, run, settled));
                    json got;
                    const auto until = std::chrono::steady_clock::now() + 120s;
                    while (got.is_null() && std::chrono::steady_clock::now() < until) {
                        if (web) peak = std::max(peak, quorvy::test::status_bytes(web, "RssAnon"));
                        // The 20 ms wait also sets the pace of the memory samples, so the peak is
                        // the highest sample seen and a shorter spike can fall between two.
                        got = reports.take(key, 20ms);
                    }
                    if (got.is_null()) {
                        failed = "the " + what + " of round " + std::to_string(round + 1) + " never settled";
                        break;
                    }
                    ms[what].push_back(got["ms"].get<double>());
                    gaps[what].push_back(got["gap"].get<double>());
                    // peak starts at before and only rises, so the unsigned subtraction cannot
                    // wrap. Dividing by 1 << 20 gives MiB.
                    grew[what].push_back(static_cast<double>(peak - before) / (1 << 20));
                    std::printf("round %d %-10s %8.0f ms, longest wait %6.0f ms, web process +%.0f MiB, head %s\n",
                                round + 1, what.c_str(), ms[what].back(), gaps[what].back(), grew[what].back(),
                                got["head"].dump().c_str());
                    std::this_thread::sleep_for(2s);  // the collector's turn between runs
                }
            }
        }
        // Nothing is reported back for the disconnect, so a fixed pause gives it time before the
        // app exits.
        js("__QUORVY__.invoke('db_postgres_disconnect', { extensionId: 'bench', connId: 'deep' });");
        std::this_thread::sleep_for(500ms);
        app->exit(0);
    });
    // Blocks until the driver calls app->exit. The join that follows is what makes failed and the
    // samples readable here.
    const int rc = app->run(lib::handle_run_event);
    driver.join();
    if (rc != 0 || !failed.empty()) {
        std::fprintf(stderr, "the run failed: %s\n", failed.c_str());
        return 1;
    }
    std::printf("a json cell of %d KB nested %d deep beside the same one level deep, median of %d runs each\n", kb,
                depth, rounds);
    for (const char* cell : {"deep", "flat"}) {
        const std::string which = std::string(cell) == "deep" ? "nested " + std::to_string(depth) + " deep" : "one level deep";
        const std::string query = std::string("query ") + cell, copy = std::string("copy ") + cell;
        const std::pair<const std::vector<double>*, std::string> figures[] = {
            {&ms[query], "Invoke to the painted head"},
            {&gaps[query], "longest wait of the page while the answer is shown"},
            {&ms[copy], "Copy of the whole answer"},
            {&gaps[copy], "longest wait of the page during Copy"}};
        for (const auto& [samples, label] : figures) {
            // For an empty vector both iterators equal end(), as with --rounds 0. They must not be
            // dereferenced then, hence the check before the spread is printed.
            const auto [lo, hi] = std::minmax_element(samples->begin(), samples->end());
            std::printf("result %.0f ms %s (%s)\n", median(*samples), label.c_str(), which.c_str());
            if (lo != samples->end())
                std::printf("spread %.0f %.0f %zu ms %s (%s)\n", *lo, *hi, samples->size(), label.c_str(), which.c_str());
        }
        std::printf("web process rise at its peak (%s): %.0f MiB while the answer is shown, %.0f MiB during Copy\n",
                    which.c_str(), median(grew[query]), median(grew[copy]));
    }
    return 0;
}
