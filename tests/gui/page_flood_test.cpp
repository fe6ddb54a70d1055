// Floods of events into the real window, with the console page listening to
// every event as it does for a user: a local terminal printing as fast as it
// can, and a WebSocket server and an event-stream server on 127.0.0.1 sending
// without pause. Every line and message reaches the page in order, the
// stream's end too; neither the web process nor this program grows past its
// bound meanwhile, and the web process gives back what it took soon after.
// Ends of streams whose ids read like stream output reach a page that hung
// while a terminal flooded, once it reads again.
// QUORVY_FLOOD_SECONDS lengthens each flood for a measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "http_request/peers.hpp"
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "process_memory.hpp"
#include "reports.hpp"
#include "support/gui_run.hpp"
#include "support/time_scale.hpp"
#include "xvfb_session.hpp"

// Freed blocks stay resident in the sanitizer's quarantine; kept small so the
// memory figure is close to what the program itself holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

// Values the page sends back through the __test_report command, stored under the key it chose. The
// tests wait on them by that key, so two reports in flight at once need different keys.
quorvy::test::Reports g_reports;
// Handed to run_gui_tests at the end of main. The helpers below dereference it without a check, so
// they may only run once the GUI run has filled it in.
fw::App* g_app = nullptr;

// The three bounds limit growth over the footprint a MemoryWatch took when it was built, not the
// absolute size of a process: 256 MiB for the web process at its peak, 64 MiB for what it may keep
// afterwards, 128 MiB for this program at its peak.
constexpr std::size_t kWebBound = std::size_t{256} << 20;
constexpr std::size_t kWebKeptBound = std::size_t{64} << 20;
constexpr std::size_t kOwnBound = std::size_t{128} << 20;

// Read afresh on each call. Text that is no number makes atoi return 0, and max lifts that to 1,
// so "abc" and "0" both give a flood of one second; with the variable unset it is 20.
int flood_seconds() {
    const char* env = std::getenv("QUORVY_FLOOD_SECONDS");
    return env ? std::max(1, std::atoi(env)) : 20;
}

// Without QUORVY_SOURCE_DIR the path is relative to the working directory, so the program then has
// to be started from the source root.
std::filesystem::path peer_script(const char* name) {
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "tests" / "peers" / name;
}

void js(const std::string& code) { g_app->get_window("main")->eval(code); }

// A full round trip: the script calls the command in the page, either outcome of the promise is
// reported under key, and the report is taken here. Success arrives as {"ok": value} and failure
// as {"error": text}, which is why callers check contains("ok"). An undefined result is turned
// into null because JSON leaves undefined members out, and "ok" would then be missing from a call
// that succeeded.
json page_invoke(const std::string& key, const std::string& cmd, const json& args) {
    // Dumping the command and key as JSON quotes and escapes them, so they are valid string
    // literals in the script whatever characters they hold.
    js("__QUORVY__.invoke(" + json(cmd).dump() + ", " + args.dump() + ").then(function (r) {"
       " window.__report(" + json(key).dump() + ", { ok: r === undefined ? null : r }); }, function (e) {"
       " window.__report(" + json(key).dump() + ", { error: String(e) }); });");
    return g_reports.take(key);
}

// The memory of both processes while a flood runs, against their footprints before it.
struct MemoryWatch {
    // The footprints are read the moment the object is built, so a watch has to be created after
    // the setup whose cost should not count and before the flood starts.
    std::size_t web_before = quorvy::test::web_rss(), own_before = quorvy::test::own_rss();
    // Starting the peaks at the first footprints, and only raising them later, keeps peak minus
    // before from wrapping below zero in unsigned arithmetic.
    std::size_t web_peak = web_before, own_peak = own_before;

    void sample() {
        web_peak = std::max(web_peak, quorvy::test::web_rss());
        own_peak = std::max(own_peak, quorvy::test::own_rss());
    }
    // Samples until the page reports `key`, which it does when the flood has ended.
    json until_report(const std::string& key, const char* what) {
        // Null stands for "no report yet", so a flood has to report something other than null; the
        // ones here report objects.
        json got;
        for (int tick = 0; got.is_null(); ++tick) {
            sample();
            // The wait is also the sampling interval: while nothing arrives, each turn takes about
            // a second, which lets tick count as seconds below.
            got = g_reports.wait_take(key, 1s);
            // Progress is printed on every fifth turn, and only when a flood length was asked for.
            if (std::getenv("QUORVY_FLOOD_SECONDS") && tick % 5 == 0)
                std::printf("%s %3d s  web process %zu MiB  program %zu MiB\n", what, tick,
                            quorvy::test::web_rss() >> 20, quorvy::test::own_rss() >> 20);
            // Gives up when the end never comes. With a 20 s flood and a time scale of 1 the limit
            // is 3 * 20 + 120 = 180 turns, about three minutes. The result is then null, which
            // callers must check before they index it.
            if (tick > 3 * flood_seconds() + quorvy::testing::scaled(120s).count() / 1000) break;
        }
        std::printf("%s: web process %zu -> peak %zu MiB, program %zu -> peak %zu MiB\n", what, web_before >> 20,
                    web_peak >> 20, own_before >> 20, own_peak >> 20);
        return got;
    }
    // Both checks are non-fatal, so a web process over its bound does not hide the figure for the
    // program.
    void expect_bounded() const {
        EXPECT_LT(web_peak - web_before, kWebBound) << "the web process grew by " << ((web_peak - web_before) >> 20) << " MiB";
        EXPECT_LT(own_peak - own_before, kOwnBound) << "the program grew by " << ((own_peak - own_before) >> 20) << " MiB";
    }
    // After the flood the web process comes back near its footprint within 30 s.
    void expect_given_back(const char* what) const {
        // The deadline is stretched by the time scale, while the time printed at the end is the
        // real one.
        const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(30s);
        const auto started = std::chrono::steady_clock::now();
        std::size_t web = quorvy::test::web_rss();
        // Polls, so a process that shrinks early ends the wait early. The bound is added to
        // web_before instead of subtracting web_before from web, because the process may end up
        // smaller than it began and the unsigned difference would then be huge.
        while (web > web_before + kWebKeptBound && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(500ms);
            web = quorvy::test::web_rss();
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Signed arithmetic here lets a process that shrank print as a negative number: from 300
        // MiB down to 290 MiB shows as -10.
        std::printf("%s: web process keeps %+lld MiB %lld ms after the flood\n", what,
                    (static_cast<long long>(web) - static_cast<long long>(web_before)) / (1 << 20),
                    static_cast<long long>(took.count()));
        EXPECT_LE(web, web_before + kWebKeptBound)
            << what << ": the web process still keeps " << ((web - web_before) >> 20) << " MiB after the flood";
    }
};

// Lines of digits are checked to count up from 1 with none missing; other
// lines (the prompt, the typed command's echo) are passed over, and so is what
// a line starts with before its last carriage return (the shell's own
// sequences after the typed line).
TEST(PageFlood, ATerminalFloodReachesThePageWholeInOrderAndMemoryStaysBounded) {
    auto term = page_invoke("term", "terminal_create", json::object());
    ASSERT_TRUE(term.contains("ok") && term["ok"].contains("id")) << term.dump();
    const std::string id = term["ok"]["id"].get<std::string>();
    js("(function () {"
       "  var id = " + json(id).dump() + ", f = { lines: 0, next: 1, bad: null, carry: '', bytes: 0 };"
       "  __QUORVY__.listen('terminal-output', function (e) {"
       "    if (e.payload.id !== id) return;"
       "    f.bytes += e.payload.data.length;"
       "    var parts = (f.carry + e.payload.data).split('\\n');"
       "    f.carry = parts.pop();"
       "    for (var i = 0; i < parts.length; i++) {"
       "      var line = parts[i].replace(/\\r$/, '');"
       "      line = line.slice(line.lastIndexOf('\\r') + 1);"
       "      if (!/^[0-9]+$/.test(line)) continue;"
       "      if (+line !== f.next && f.bad === null) f.bad = 'after ' + (f.next - 1) + ' came ' + line;"
       "      f.next = +line + 1; f.lines++;"
       "    }"
       "  });"
       "  __QUORVY__.listen('terminal-exit', function (e) {"
       "    if (e.payload.id !== id) return;"
       "    window.__report('term-exit', { lines: f.lines, last: f.next - 1, bad: f.bad, bytes: f.bytes, exit: e.payload });"
       "  });"
       "})();");
    // Sets the console page's event-name field to 'none' for a quiet run. Assigning value from a
    // script fires no change event, so one is dispatched by hand for the page to notice.
    if (std::getenv("QUORVY_FLOOD_QUIET"))
        js("var n = document.getElementById('event-name'); n.value = 'none'; n.dispatchEvent(new Event('change'));");
    // Built once the terminal and the listeners exist, so their memory belongs to the starting
    // footprint and not to the growth.
    MemoryWatch memory;
    // timeout ends the flood, as seq's upper limit is not meant to be reached; the exit after it
    // then ends the shell, which raises the terminal-exit event the page reports on. The carriage
    // return at the end is what the Enter key sends.
    const std::string line = "timeout " + std::to_string(flood_seconds()) + " sh -c 'seq 1 999999999 | cat'; exit\r";
    auto wrote = page_invoke("write", "terminal_write", json{{"id", id}, {"data", line}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    // Midway, other commands still answer (one on the event loop, one on the
    // runtime) and the window still draws: its picture is kept beside the others.
    std::this_thread::sleep_for(std::chrono::seconds(flood_seconds() / 2));
    // Sampled here as well, since until_report only starts sampling after the calls and the
    // snapshot below are done.
    memory.sample();
    EXPECT_TRUE(page_invoke("sync-call", "set_close_to_tray", json{{"enabled", true}}).contains("ok"));
    EXPECT_TRUE(page_invoke("async-call", "deep_link_take_pending", json::object()).contains("ok"));
    const char* bin = std::getenv("QUORVY_BINARY_DIR");
    // The picture goes below the build directory, or below the working directory when
    // QUORVY_BINARY_DIR is unset. create_directories accepts a directory that already exists.
    const auto shots = std::filesystem::path(bin ? bin : ".") / "test-output";
    std::filesystem::create_directories(shots);
    auto shot = g_app->get_window("main")->snapshot_png(shots / "page_flood_terminal.png");
    EXPECT_TRUE(shot) << shot.error();

    auto got = memory.until_report("term-exit", "terminal flood");
    // Fatal, because the lines below index into the report.
    ASSERT_FALSE(got.is_null()) << "the terminal's exit never reached the page";
    std::printf("terminal flood: %lld lines, %lld bytes reached the page\n", got["lines"].get<long long>(),
                got["bytes"].get<long long>());
    EXPECT_TRUE(got["bad"].is_null()) << got["bad"];
    // A flood of a few lines would pass the order checks without showing anything, so a minimum is
    // required.
    EXPECT_GT(got["lines"].get<long long>(), 20000) << "the flood was too small to tell";
    // Numbering starts at 1, so the count of lines equals the last number only when none was lost
    // or repeated: 1, 2, 4 gives 3 lines but a last number of 4.
    EXPECT_EQ(got["lines"], got["last"]);
    EXPECT_EQ(got["exit"]["id"], id);
    memory.expect_bounded();
    memory.expect_given_back("terminal flood");
}

TEST(PageFlood, AWebSocketFloodReachesThePageWholeInOrderAndMemoryStaysBounded) {
    namespace qt = quorvy::testing;
    const auto peer = peer_script("ws_flood.py");
    const int port = qt::free_port();
    // The process id in the name keeps runs side by side from writing to the same log.
    const auto log = qt::fs::temp_directory_path() / ("quorvy-ws-flood-" + std::to_string(::getpid()) + ".log");
    qt::Process server({"/usr/bin/python3", peer.string(), std::to_string(port)}, log);
    // The script needs time to start, and a connection tried before it listens would be refused.
    qt::wait_for_port(port, "ws_flood.py");

    // These listeners go in before ws_connect, so the open event cannot slip past. The server's
    // last message, such as "end 1500", carries its own count of what it sent; it is stored in end
    // and left out of count. In the other messages parseInt reads the number they begin with and
    // ignores the padding after it.
    js("(function () {"
       "  var f = { count: 0, next: 1, bad: null, end: null, bytes: 0 };"
       "  __QUORVY__.listen('ws-message-flood', function (e) {"
       "    var text = e.payload.data, n = parseInt(text, 10);"
       "    f.bytes += text.length;"
       "    if (text.indexOf('end ') === 0) { f.end = +text.slice(4); return; }"
       "    if (n !== f.next && f.bad === null) f.bad = 'after ' + (f.next - 1) + ' came ' + n;"
       "    f.next = n + 1; f.count++;"
       "  });"
       "  __QUORVY__.listen('ws-close-flood', function (e) {"
       "    window.__report('ws-closed', { count: f.count, end: f.end, bad: f.bad, bytes: f.bytes, close: e.payload });"
       "  });"
       "  __QUORVY__.listen('ws-open-flood', function () { window.__report('ws-open', true); });"
       "})();");
    auto connected = page_invoke("ws-connect", "ws_connect",
                                 json{{"id", "flood"}, {"url", "ws://127.0.0.1:" + std::to_string(port) + "/"}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    // The flood is asked for only once the page has seen the connection open.
    ASSERT_EQ(g_reports.take("ws-open"), true);
    MemoryWatch memory;
    // The message itself starts the flood; at the default length it reads "flood:20:16000".
    auto sent = page_invoke("ws-send", "ws_send",
                            json{{"id", "flood"}, {"text", "flood:" + std::to_string(flood_seconds()) + ":16000"}});
    ASSERT_EQ(sent["ok"], true) << sent.dump();

    auto got = memory.until_report("ws-closed", "WebSocket flood");
    ASSERT_FALSE(got.is_null()) << "the connection's close never reached the page";
    std::printf("WebSocket flood: %lld messages, %lld bytes reached the page\n", got["count"].get<long long>(),
                got["bytes"].get<long long>());
    EXPECT_TRUE(got["bad"].is_null()) << got["bad"];
    EXPECT_GT(got["count"].get<long long>(), 1000) << "the flood was too small to tell";
    // The order check cannot notice messages missing at the tail, as nothing follows them; the
    // server's own count can. If the "end" message is lost, end stays null and this fails too.
    EXPECT_EQ(got["end"], got["count"]) << "every message the server sent reached the page";
    // 1000 is the WebSocket code for a normal closure, so a connection that merely broke off does
    // not pass.
    EXPECT_EQ(got["close"]["code"], 1000);
    memory.expect_bounded();
    memory.expect_given_back("WebSocket flood");
}

TEST(PageFlood, AnEventStreamFloodReachesThePageWholeInOrderAndMemoryStaysBounded) {
    namespace qt = quorvy::testing;
    const int port = qt::free_port();
    const auto log = qt::fs::temp_directory_path() / ("quorvy-sse-flood-" + std::to_string(::getpid()) + ".log");
    qt::Process server({"/usr/bin/python3", peer_script("sse_server.py").string(), std::to_string(port)}, log);
    qt::wait_for_port(port, "sse_server.py");

    // The same bookkeeping as for the WebSocket, except that the payload is the text itself and
    // the stream's done event, which carries nothing used here, triggers the report.
    js("(function () {"
       "  var f = { count: 0, next: 1, bad: null, end: null, bytes: 0 };"
       "  __QUORVY__.listen('ai-stream-chunk-sflood', function (e) {"
       "    var text = e.payload, n = parseInt(text, 10);"
       "    f.bytes += text.length;"
       "    if (text.indexOf('end ') === 0) { f.end = +text.slice(4); return; }"
       "    if (n !== f.next && f.bad === null) f.bad = 'after ' + (f.next - 1) + ' came ' + n;"
       "    f.next = n + 1; f.count++;"
       "  });"
       "  __QUORVY__.listen('ai-stream-done-sflood', function () {"
       "    window.__report('sse-done', { count: f.count, end: f.end, bad: f.bad, bytes: f.bytes });"
       "  });"
       "})();");
    // Taken before ai_stream_start, because that request is already the start of the flood; a
    // footprint taken after it could include part of the growth.
    MemoryWatch memory;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/flood?size=16000&seconds=" + std::to_string(flood_seconds());
    auto started = page_invoke("sse-start", "ai_stream_start",
                               json{{"streamId", "sflood"}, {"url", url}, {"headers", json::object()}, {"body", json{{"stream", true}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();

    auto got = memory.until_report("sse-done", "event-stream flood");
    ASSERT_FALSE(got.is_null()) << "the stream's end never reached the page";
    std::printf("event-stream flood: %lld events, %lld bytes reached the page\n", got["count"].get<long long>(),
                got["bytes"].get<long long>());
    EXPECT_TRUE(got["bad"].is_null()) << got["bad"];
    EXPECT_GT(got["count"].get<long long>(), 1000) << "the flood was too small to tell";
    EXPECT_EQ(got["end"], got["count"]) << "every event the server sent reached the page";
    memory.expect_bounded();
    memory.expect_given_back("event-stream flood");
}

// The page hangs (its script busy) past the stall limit while a terminal
// floods, so its stream output is shed; meanwhile connections and a stream
// whose ids hold what stream output is named after end. Each end reaches the
// page once it reads again.
TEST(PageFlood, EndsOfStreamsNamedLikeOutputReachAPageThatHungDuringAFlood) {
    namespace qt = quorvy::testing;
    const int ws_port = qt::free_port(), sse_port = qt::free_port();
    const auto tmp = qt::fs::temp_directory_path();
    const std::string pid = std::to_string(::getpid());
    qt::Process ws_server({"/usr/bin/python3", peer_script("ws_flood.py").string(), std::to_string(ws_port)},
                          tmp / ("quorvy-ws-ends-" + pid + ".log"));
    qt::Process sse_server({"/usr/bin/python3", peer_script("sse_server.py").string(), std::to_string(sse_port)},
                           tmp / ("quorvy-sse-ends-" + pid + ".log"));
    qt::wait_for_port(ws_port, "ws_flood.py");
    qt::wait_for_port(sse_port, "sse_server.py");
    // Longer than the stall limit after which a page counts as hung.
    constexpr auto kBlocked = 36s;
    // Each server is asked to end its stream 4 s after the request, well inside the 36 s for which
    // the page is blocked.
    constexpr auto kEndsAfter = 4s;

    // Each id puts a piece of an output event's name inside the name of a close event: "a-output"
    // gives ws-close-a-output, "ws-message-d" gives ws-close-ws-message-d. With the event stream's
    // done event there are five ends to see.
    const std::vector<std::string> ws_ids = {"progress", "a-output", "b-chunk-c", "ws-message-d"};
    std::vector<std::string> ends;
    for (const auto& id : ws_ids) ends.push_back("ws-close-" + id);
    ends.push_back("ai-stream-done-progress");
    // When each end left the program, seen by a native listener.
    std::mutex mutex;
    // Written by the native listeners and read by the test at the end, both under mutex.
    std::map<std::string, std::chrono::steady_clock::time_point> emitted;
    std::vector<fw::ListenerId> listening;
    // The listeners hold this test's locals: gone on every way out of it.
    struct Unlisten {
        // Declared after mutex, emitted and listening, so it is destroyed before them and the
        // listeners are gone while the locals they write to still exist. Being a reference, ids
        // also covers the listeners added after this object was built, and a failed ASSERT that
        // returns early runs the destructor as well.
        std::vector<fw::ListenerId>& ids;
        ~Unlisten() {
            for (auto id : ids) g_app->unlisten(id);
        }
    } unlisten{listening};
    // end is captured by value, so each listener records under its own name; the rest is captured
    // by reference.
    for (const auto& end : ends)
        listening.push_back(g_app->listen(end, [&, end](const json&) {
            std::lock_guard lock(mutex);
            emitted[end] = std::chrono::steady_clock::now();
        }));

    auto term = page_invoke("ends-term", "terminal_create", json::object());
    ASSERT_TRUE(term.contains("ok") && term["ok"].contains("id")) << term.dump();
    // Arrivals are kept by name, so an event that came twice cannot stand in for a missing one.
    // The page reports only when all ends are there; a single missing end therefore leaves the
    // wait below without a report, and every name then fails its check.
    js("(function () {"
       "  var ends = " + json(ends).dump() + ", seen = {};"
       "  ends.forEach(function (name) {"
       "    __QUORVY__.listen(name, function () {"
       "      seen[name] = true;"
       "      if (ends.every(function (n) { return seen[n]; })) window.__report('ends', seen);"
       "    });"
       "  });"
       "})();");
    for (const auto& id : ws_ids) {
        auto connected = page_invoke("ends-ws", "ws_connect",
                                     json{{"id", id}, {"url", "ws://127.0.0.1:" + std::to_string(ws_port) + "/"}});
        ASSERT_TRUE(connected.contains("ok")) << id << ": " << connected.dump();
        // The text sent is "close:4", which asks the server to close this connection after four
        // seconds.
        const std::string close = "close:" + std::to_string(kEndsAfter.count());
        auto sent = page_invoke("ends-send", "ws_send", json{{"id", id}, {"text", close}});
        ASSERT_EQ(sent["ok"], true) << id << ": " << sent.dump();
    }
    const std::string slow = "http://127.0.0.1:" + std::to_string(sse_port) + "/slow-end?after=" +
                             std::to_string(kEndsAfter.count());
    auto started = page_invoke("ends-sse", "ai_stream_start",
                               json{{"streamId", "progress"}, {"url", slow}, {"headers", json::object()}, {"body", json{{"stream", true}}}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // 36 + 6 = 42 s of output, so the terminal is still flooding when the page reads again.
    const std::string flood = "timeout " + std::to_string(kBlocked.count() + 6) + " sh -c 'seq 1 999999999'; exit\r";
    auto wrote = page_invoke("ends-write", "terminal_write", json{{"id", term["ok"]["id"]}, {"data", flood}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();

    // An empty loop holds the page's script thread for 36,000 ms, and no event can be handled
    // meanwhile. It has to come last, because every page_invoke above needs the page to answer.
    js("var until = Date.now() + " + std::to_string(std::chrono::milliseconds(kBlocked).count()) +
       "; while (Date.now() < until) {}");
    const auto blocked_from = std::chrono::steady_clock::now();
    // The allowance of 90 s, stretched by the time scale, is counted on top of the time the page
    // is blocked.
    auto seen = g_reports.wait_take("ends", kBlocked + std::chrono::seconds(qt::scaled(90s).count() / 1000));
    const auto recovered = std::chrono::steady_clock::now();
    // Declared after unlisten, so the mutex is released before the listeners are removed; a
    // listener waiting for it is not left stuck.
    std::lock_guard lock(mutex);
    for (const auto& end : ends) {
        SCOPED_TRACE(end);
        ASSERT_TRUE(emitted.count(end)) << "the end was never emitted";
        // An end that left only after the page had recovered would say nothing about what happens
        // to events sent to a hung page.
        EXPECT_LT(emitted[end], blocked_from + kBlocked) << "the end left while the page was hung";
        EXPECT_TRUE(seen.is_object() && seen.value(end, false)) << "the end never reached the page";
    }
    // Guards against a run that proves nothing: a report much earlier than 36 s means the page
    // never hung. The 2 s of slack allow for the clock here and the loop in the page not starting
    // together.
    EXPECT_GE(recovered - blocked_from, kBlocked - 2s) << "the page was blocked meanwhile";
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before everything else in main, so no window or test state exists yet when the program
    // is relaunched.
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    // The program's own builder; only a test command for reading results is
    // put in front of the real dispatcher.
    auto builder = lib::make_builder({});
    // Held by a shared pointer that the handler captures by value, so the dispatcher lives as long
    // as the handler and copies of the handler use the same one.
    auto dispatcher = std::make_shared<lib::Dispatcher>(lib::make_command_table());
    builder.invoke_handler([dispatcher](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        // Returning true marks the request as handled. Resolving it settles the promise
        // window.__report returned, and a missing key or value falls back to "" or null.
        if (req.cmd == "__test_report") {
            g_reports.put(req.args.value("key", ""), req.args.value("value", json()));
            res.resolve(nullptr);
            return true;
        }
        return (*dispatcher)(app, req, res);
    });
    auto context = lib::create_context_or_exit([] { return lib::generate_context(lib::embedded_assets()); });
    quorvy::testing::GuiRun run;
    // Tries up to 600 times, pausing 100 ms while the window is hidden and up to 1 s once it is
    // visible. Each try defines window.__report again, since a script run before the page has
    // loaded may be lost with the earlier document. The tests' own scripts depend on that
    // function, so none of them can run before this has succeeded.
    run.ready = [] {
        json ready;
        for (int i = 0; i < 600 && ready.is_null(); ++i) {
            if (auto w = g_app->get_window("main"); w && w->is_visible()) {
                w->eval("window.__report = function (k, v) { return __QUORVY__.invoke('__test_report', { key: k, value: v }); };"
                        "if (document.body && document.body.dataset.ready === 'true')"
                        "  window.__report('ready', true);");
                if (auto got = g_reports.wait_take("ready", 1s); !got.is_null()) ready = got;
            } else {
                std::this_thread::sleep_for(100ms);
            }
        }
        return !ready.is_null();
    };
    run.not_ready = "the console page never came up";
    run.on_run_event = lib::handle_run_event;
    return quorvy::testing::run_gui_tests(builder, std::move(context), g_app, std::move(run));
}
