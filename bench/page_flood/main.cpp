// `yes` (or another flood) in a terminal of the real console window, as a
// user starts it: how many bytes of its output reach the page each second,
// and how long commands called from the page take to answer meanwhile (p50,
// p99) beside the same calls before the flood. Also prints the resident
// memory of the web process and of this program before, at their peaks during
// the flood and 30 s after.
//
// Then the page's rate beside `script`'s: `yes | head -c N` typed into the
// window (xdotool, the real keyboard path) for one terminal and for three at
// once, timed from the Return key to the painted end of the output, beside
// `script -qfc "yes | head -c N" /dev/null` run as many times at once. The
// kernel's pseudo-terminal work moves a single run far, so the page's runs and
// script's alternate, each going first in every other run, and the medians
// are compared. Last, the page's own pace: the same characters ("y\r\n"
// lines) written to the terminal in blocks (`stty -onlcr; cat FILE`), so that
// the kernel's per-line work for `yes` is not what bounds it.
// A run's pace moves as much at 64 MiB as at 16 (a run falls into the
// kernel's slow mode or not), so the medians are of many short runs.
// Options: --seconds S (the flood's length, default 120), --mib N (default
// 16), --rounds R (runs of each side, default 25), --flood CMD (what floods,
// default `yes`; `seq 1 30000000` say), --no-rate (the flood and its memory
// only).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/context.hpp"
#include "lib/run.hpp"
#include "process_memory.hpp"
#include "support/gtk_app.hpp"
#include "support/x_window.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

// The page's side: timed calls before the flood, then the flood for the given
// seconds while a synchronous and an asynchronous command are called in turn,
// then one report. Meanwhile the driver presses keys in a field of the page
// and times each from the key to the painted answer. Each call is timed on its own (performance.now() counts
// whole milliseconds in WebKit, well below the 100 ms this is held to).
constexpr const char* kPageScript = R"js(
(async function () {
  var q = window.__QUORVY__;
  var config = await q.invoke('__bench_config', {}), seconds = config.seconds;
  function pause(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  async function timed(cmd, args) { var t0 = performance.now(); await q.invoke(cmd, args); return performance.now() - t0; }
  var calls = [['set_close_to_tray', { enabled: true }], ['deep_link_take_pending', {}]];
  // A key pressed in this field calls a command and paints its answer; the
  // time of the painted frame goes back to the driver, which pressed the key.
  var keys = 0, keyField = document.createElement('input'), keyShown = document.createElement('pre');
  document.body.append(keyField, keyShown);
  keyField.onkeydown = function (e) {
    e.preventDefault();
    q.invoke('deep_link_take_pending', {}).then(function () {
      keyShown.textContent = 'answer ' + (++keys);
      requestAnimationFrame(function () { requestAnimationFrame(function () {
        q.invoke('__bench_key', { painted: Date.now() });
      }); });
    });
  };
  keyField.focus();
  await q.invoke('__bench_keys', {});
  var idle = [[], []];
  for (var i = 0; i < 400; i++) { idle[i % 2].push(await timed(calls[i % 2][0], calls[i % 2][1])); await pause(10); }
  var term = await q.invoke('terminal_create', {});
  var bytes = 0, exit = null, first = 0, last = 0;
  q.listen('terminal-output', function (e) {
    if (e.payload.id !== term.id) return;
    if (!first) first = performance.now();
    last = performance.now();
    bytes += e.payload.data.length;
  });
  q.listen('terminal-exit', function (e) { if (e.payload.id === term.id) exit = e.payload; });
  await q.invoke('__bench_flood', {});
  await q.invoke('terminal_write', { id: term.id, data: 'timeout ' + seconds + ' ' + config.flood + '; exit\r' });
  var during = [[], []];
  for (var k = 0; !exit; k++) { during[k % 2].push(await timed(calls[k % 2][0], calls[k % 2][1])); await pause(20); }
  await q.invoke('__bench_report', { idle: idle, during: during, bytes: bytes, ms: last - first, exit: exit });
})().catch(function (e) { window.__QUORVY__.invoke('__bench_report', { error: String(e) }); });
)js";

// The rate phase's page side: n terminals, a line field that sends what is
// typed to each of them at Return, and one report once every terminal's exit
// has been painted.
constexpr const char* kRateScript = R"js(
(async function () {
  var q = window.__QUORVY__;
  var n = (await q.invoke('__bench_config', {})).terminals;
  var ids = [], bytes = {}, exited = {}, typed = 0, unlisten = [];
  for (var i = 0; i < n; i++) { var t = await q.invoke('terminal_create', {}); ids.push(t.id); bytes[t.id] = 0; }
  var shown = document.getElementById('bench-shown') || document.body.appendChild(document.createElement('pre'));
  shown.id = 'bench-shown';
  unlisten.push(q.listen('terminal-output', function (e) { if (e.payload.id in bytes) bytes[e.payload.id] += e.payload.data.length; }));
  unlisten.push(q.listen('terminal-exit', function (e) {
    if (!(e.payload.id in bytes)) return;
    exited[e.payload.id] = true;
    if (Object.keys(exited).length < n) return;
    var total = ids.reduce(function (a, id) { return a + bytes[id]; }, 0);
    shown.textContent = 'done: ' + total + ' characters';
    // Painted: the frame after the one that drew the text.
    requestAnimationFrame(function () { requestAnimationFrame(function () {
      var painted = Date.now();
      unlisten.forEach(function (u) { u(); });
      q.invoke('__bench_rate', { typed: typed, painted: painted, bytes: total });
    }); });
  }));
  var line = document.getElementById('bench-line') || document.body.appendChild(document.createElement('input'));
  line.id = 'bench-line';
  line.value = '';
  line.onkeydown = function (e) {
    if (e.key !== 'Enter') return;
    typed = Date.now();
    var text = line.value + '\r';
    ids.forEach(function (id) { q.invoke('terminal_write', { id: id, data: text }); });
  };
  line.focus();
  await q.invoke('__bench_armed', {});
})().catch(function (e) { window.__QUORVY__.invoke('__bench_rate', { error: String(e) }); });
)js";

double now_epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Runs a program to its end; its output is dropped. True when it exited 0.
bool run_quietly(const std::vector<std::string>& argv) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `script` writing the output to /dev/null, `count` at once: MB/s of each.
double script_rate(long long bytes, int count) {
    const std::string cmd = "yes | head -c " + std::to_string(bytes);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> runs;
    for (int i = 0; i < count; ++i)
        runs.emplace_back([&] { run_quietly({"script", "-qfc", cmd, "/dev/null"}); });
    for (auto& t : runs) t.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(bytes) / 1e6 / s;
}

// A file of the characters `yes | head -c bytes` reaches a terminal as
// ("y\r\n" lines), to be written to it in blocks; "" when it could not be written.
std::string crlf_lines(long long bytes) {
    char path[] = "/tmp/quorvy-page-flood-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return {};
    std::string block;
    for (int i = 0; i < 65536; ++i) block += "y\r\n";
    bool ok = true;
    for (long long lines = bytes / 2; lines > 0 && ok;) {
        const long long now = std::min<long long>(lines, 65536);
        ok = ::write(fd, block.data(), static_cast<std::size_t>(now) * 3) == now * 3;
        lines -= now;
    }
    ::close(fd);
    if (!ok) ::unlink(path);
    return ok ? path : "";
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string arg_text(int argc, char** argv, const std::string& name, const std::string& fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return argv[i + 1];
    return fallback;
}

bool arg_flag(int argc, char** argv, const std::string& name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == name) return true;
    return false;
}

int arg_value(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == name) return std::max(1, std::atoi(argv[i + 1]));
    return fallback;
}

struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool ready = false, flooding = false, done = false, armed = false, rated = false, keys = false;
    double key_painted = 0;  // epoch ms of the last key's painted answer, 0 while none came
    int terminals = 1;
    json report, rate;
};

}  // namespace

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    const int seconds = arg_value(argc, argv, "--seconds", 120);
    const long long bytes = static_cast<long long>(arg_value(argc, argv, "--mib", 16)) << 20;
    const int rounds = arg_value(argc, argv, "--rounds", 25);
    const std::string flood = arg_text(argc, argv, "--flood", "yes");
    const bool rate_phase = !arg_flag(argc, argv, "--no-rate");

    Shared shared;
    auto app = quorvy::testing::build_gtk_app([&](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        if (req.cmd == "__bench_config") {
            std::lock_guard lock(shared.mutex);
            res.resolve(json{{"seconds", seconds}, {"flood", flood}, {"terminals", shared.terminals}});
            return true;
        }
        if (req.cmd == "__bench_keys" || req.cmd == "__bench_key") {
            {
                std::lock_guard lock(shared.mutex);
                if (req.cmd == "__bench_keys") shared.keys = true;
                else shared.key_painted = req.args.value("painted", 0.0);
            }
            shared.cv.notify_all();
            res.resolve(nullptr);
            return true;
        }
        if (req.cmd == "__bench_armed" || req.cmd == "__bench_rate") {
            {
                std::lock_guard lock(shared.mutex);
                if (req.cmd == "__bench_armed") shared.armed = true;
                else {
                    shared.rated = true;
                    shared.rate = req.args;
                }
            }
            shared.cv.notify_all();
            res.resolve(nullptr);
            return true;
        }
        if (req.cmd == "__bench_ready" || req.cmd == "__bench_flood" || req.cmd == "__bench_report") {
            {
                std::lock_guard lock(shared.mutex);
                if (req.cmd == "__bench_ready") shared.ready = true;
                if (req.cmd == "__bench_flood") shared.flooding = true;
                if (req.cmd == "__bench_report") {
                    shared.done = true;
                    shared.report = req.args;
                }
            }
            shared.cv.notify_all();
            res.resolve(nullptr);
            return true;
        }
        return false;
    });
    if (!app) return 1;
    std::size_t web_before = 0, own_before = 0, web_peak = 0, own_peak = 0, web_after = 0;
    // Per phase (one terminal, three): MB/s of `yes | head -c N` from the Return key to the painted end.
    std::map<int, std::vector<double>> page_rates, script_rates, block_rates;
    std::string rate_error;
    // Milliseconds from a key pressed to its answer painted, before and during the flood.
    std::vector<double> key_idle, key_during;
    std::thread driver([&] {
        auto wait_for = [&](bool Shared::*flag, std::chrono::seconds limit) {
            std::unique_lock lock(shared.mutex);
            return shared.cv.wait_for(lock, limit, [&] { return shared.*flag; });
        };
        // The console page up, then the run.
        for (int i = 0; i < 600 && !shared.ready; ++i) {
            if (auto w = app->get_window("main"); w && w->is_visible())
                w->eval("if (document.body && document.body.dataset.ready === 'true') __QUORVY__.invoke('__bench_ready', {});");
            wait_for(&Shared::ready, 1s);
        }
        if (!shared.ready) {
            std::fprintf(stderr, "the console page never came up\n");
            app->exit(1);
            return;
        }
        std::this_thread::sleep_for(3s);  // let the page settle after its start
        // QUORVY_FLOOD_QUIET: the console's event list listens to nothing (to tell its cost from the rest).
        if (std::getenv("QUORVY_FLOOD_QUIET"))
            app->get_window("main")->eval(
                "var n = document.getElementById('event-name'); n.value = 'none'; n.dispatchEvent(new Event('change'));");
        const std::string title = "quorvy-page-flood-" + std::to_string(::getpid());
        app->get_window("main")->set_title(title);
        const std::string xid = quorvy::testing::first_x_window("--name '^" + title + "$'");
        if (xid.empty()) rate_error = "the window was not found by its title";
        app->get_window("main")->eval(kPageScript);
        // Keys, one at a time, from the page's field being armed until the flood's report.
        std::thread keyboard([&] {
            if (xid.empty() || !wait_for(&Shared::keys, 60s)) return;
            run_quietly({"xdotool", "windowfocus", "--sync", xid});
            for (;;) {
                bool during = false;
                {
                    std::lock_guard lock(shared.mutex);
                    if (shared.done) return;
                    during = shared.flooding;
                    shared.key_painted = 0;
                }
                const double pressed = now_epoch_ms();
                run_quietly({"xdotool", "key", "a"});
                std::unique_lock lock(shared.mutex);
                if (shared.cv.wait_for(lock, 10s, [&] { return shared.key_painted > 0 || shared.done; }) &&
                    shared.key_painted > 0)
                    (during ? key_during : key_idle).push_back(shared.key_painted - pressed);
                lock.unlock();
                std::this_thread::sleep_for(150ms);
            }
        });
        wait_for(&Shared::flooding, std::chrono::seconds(120));
        web_before = web_peak = quorvy::test::web_rss();
        own_before = own_peak = quorvy::test::own_rss();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 180);
        for (int s = 1; !wait_for(&Shared::done, 1s) && std::chrono::steady_clock::now() < give_up; ++s) {
            const std::size_t web = quorvy::test::web_rss(), own = quorvy::test::own_rss();
            web_peak = std::max(web_peak, web);
            own_peak = std::max(own_peak, own);
            if (s % 10 == 0) std::printf("%4d s: web process %zu MiB, program %zu MiB\n", s, web >> 20, own >> 20);
        }
        keyboard.join();
        // What the web process gives back: its figure 30 s after the flood.
        std::this_thread::sleep_for(30s);
        web_after = quorvy::test::web_rss();

        // One page run: the line typed and timed to its painted end; "" when it went well.
        auto page_run = [&](int n, const std::string& line, std::vector<double>& rates) -> std::string {
            {
                std::lock_guard lock(shared.mutex);
                shared.terminals = n;
                shared.armed = shared.rated = false;
            }
            app->get_window("main")->eval(kRateScript);
            if (!wait_for(&Shared::armed, 60s)) return "the page never armed its line field";
            std::this_thread::sleep_for(1s);  // the terminals' shells up
            run_quietly({"xdotool", "windowfocus", "--sync", xid});
            run_quietly({"xdotool", "type", "--delay", "2", line + "; exit"});
            const double pressed = now_epoch_ms();
            run_quietly({"xdotool", "key", "Return"});
            if (!wait_for(&Shared::rated, std::chrono::seconds(600))) return "the output never ended on the page";
            std::lock_guard lock(shared.mutex);
            if (shared.rate.contains("error") || !shared.rate.contains("painted")) return shared.rate.dump();
            const double ms = shared.rate["painted"].get<double>() - pressed;
            rates.push_back(static_cast<double>(bytes) / 1e6 / std::max(1.0, ms) * 1000);
            std::printf("%d terminal(s), %s: %.0f characters painted %.0f ms after the Return key (%.2f MB/s)\n", n,
                        line.c_str(), shared.rate["bytes"].get<double>(), ms, rates.back());
            return {};
        };
        // Which side goes first changes each run, so that a drift of the machine's pace weighs on both alike.
        for (int run = 0; run < 2 * rounds && rate_phase && rate_error.empty(); ++run) {
            const int n = run < rounds ? 1 : 3;
            if (run % 2 == 0) script_rates[n].push_back(script_rate(bytes, n));
            rate_error = page_run(n, "yes | head -c " + std::to_string(bytes), page_rates[n]);
            if (run % 2 == 1 && rate_error.empty()) script_rates[n].push_back(script_rate(bytes, n));
            if (rate_error.empty()) std::printf("%d terminal(s): script %.2f MB/s\n", n, script_rates[n].back());
        }
        if (rate_phase && rate_error.empty()) {
            const std::string lines = crlf_lines(bytes);
            if (lines.empty()) rate_error = "the file of lines could not be written";
            for (int n : {1, 3})
                if (rate_error.empty()) rate_error = page_run(n, "stty -onlcr; cat " + lines, block_rates[n]);
            if (!lines.empty()) ::unlink(lines.c_str());
        }
        app->exit(0);
    });
    const int rc = app->run(lib::handle_run_event);
    driver.join();

    const json& r = shared.report;
    if (rc != 0 || !r.contains("during")) {
        std::fprintf(stderr, "the flood did not finish: %s\n", r.dump().c_str());
        return 1;
    }
    auto samples = [&](const char* key, int which) { return r[key][which].get<std::vector<double>>(); };
    const double mb_per_s = r["bytes"].get<double>() / 1e6 / std::max(1.0, r["ms"].get<double>() / 1000);
    std::printf("`%s` in a terminal of the console window for %d s\n", flood.c_str(), seconds);
    std::printf("%-44s %10s %10s %8s\n", "answer time (ms)", "p50", "p99", "calls");
    const char* names[] = {"set_close_to_tray (event loop)", "deep_link_take_pending (runtime)"};
    for (int which = 0; which < 2; ++which)
        for (const char* when : {"idle", "during"}) {
            const auto v = samples(when, which);
            std::printf("%-44s %10.1f %10.1f %8zu\n", (std::string(names[which]) + ", " + when).c_str(),
                        percentile(v, 0.5), percentile(v, 0.99), v.size());
        }
    for (const auto* keys : {&key_idle, &key_during})
        std::printf("%-44s %10.1f %10.1f %8zu\n", keys == &key_idle ? "key to painted answer, idle" : "key to painted answer, during",
                    percentile(*keys, 0.5), percentile(*keys, 0.99), keys->size());
    std::printf("web process: %zu MiB before, %zu MiB at its peak (+%zu MiB; bound +256)\n", web_before >> 20,
                web_peak >> 20, (web_peak - web_before) >> 20);
    std::printf("program: %zu MiB before, %zu MiB at its peak (+%zu MiB; bound +128)\n", own_before >> 20,
                own_peak >> 20, (own_peak - own_before) >> 20);
    std::printf("web process 30 s after the flood: %zu MiB (%+lld MiB; bound +64)\n", web_after >> 20,
                (static_cast<long long>(web_after) - static_cast<long long>(web_before)) / (1 << 20));
    std::printf("terminal exit reached the page: %s\n", r["exit"].dump().c_str());
    // For scripts/bench-summary: the worse of the two commands stands for the row.
    const double p99_during = std::max(percentile(samples("during", 0), 0.99), percentile(samples("during", 1), 0.99));
    const double p99_idle = std::max(percentile(samples("idle", 0), 0.99), percentile(samples("idle", 1), 0.99));
    std::printf("result %.2f MB/s terminal output reaching the page\n", mb_per_s);
    std::printf("result %.1f ms command p99 during the flood\n", p99_during);
    std::printf("result %.1f ms command p99 before the flood\n", p99_idle);
    std::printf("result %.1f ms key to painted answer p99 during the flood\n", percentile(key_during, 0.99));
    std::printf("result %.1f ms key to painted answer p99 before the flood\n", percentile(key_idle, 0.99));
    if (!rate_error.empty()) {
        std::fprintf(stderr, "the rate phase failed: %s\n", rate_error.c_str());
        return 1;
    }
    for (int n : {1, 3}) {
        if (!rate_phase) break;
        const char* which = n == 1 ? "one terminal" : "three terminals, each";
        const double page = percentile(page_rates[n], 0.5), script = percentile(script_rates[n], 0.5);
        std::printf("yes | head -c %lld MiB, %s, median of %d runs each\n", bytes >> 20, which, rounds);
        std::printf("result %.2f MB/s page, from the keyboard to the painted end (%s)\n", page, which);
        std::printf("result %.2f MB/s script writing the same to /dev/null (%s)\n", script, which);
        const std::pair<const std::vector<double>*, const char*> sides[] = {
            {&page_rates[n], "page, from the keyboard to the painted end"},
            {&script_rates[n], "script writing the same to /dev/null"}};
        for (const auto& [rates, label] : sides) {
            const auto [lo, hi] = std::minmax_element(rates->begin(), rates->end());
            std::printf("spread %.2f %.2f %zu MB/s %s (%s)\n", *lo, *hi, rates->size(), label, which);
        }
        std::printf("page rate over script's (%s): %.2fx\n", which, page / std::max(1e-9, script));
        std::printf("result %.2f MB/s page, the same characters written to the terminal in blocks (%s)\n",
                    block_rates[n].at(0), which);
    }
    return 0;
}
