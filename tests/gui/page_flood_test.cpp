// Floods of events into the real window, with the console page listening to
// every event as it does for a user: a local terminal printing as fast as it
// can, and a WebSocket server on 127.0.0.1 sending without pause. Every line
// and message reaches the page in order, the stream's end too, and neither the
// web process nor this program grows past its bound meanwhile.
// QUORVY_FLOOD_SECONDS lengthens each flood for a measurement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

quorvy::test::Reports g_reports;
fw::App* g_app = nullptr;

constexpr std::size_t kWebBound = std::size_t{256} << 20;
constexpr std::size_t kOwnBound = std::size_t{128} << 20;

int flood_seconds() {
    const char* env = std::getenv("QUORVY_FLOOD_SECONDS");
    return env ? std::max(1, std::atoi(env)) : 20;
}

void js(const std::string& code) { g_app->get_window("main")->eval(code); }

json page_invoke(const std::string& key, const std::string& cmd, const json& args) {
    js("__QUORVY__.invoke(" + json(cmd).dump() + ", " + args.dump() + ").then(function (r) {"
       " window.__report(" + json(key).dump() + ", { ok: r === undefined ? null : r }); }, function (e) {"
       " window.__report(" + json(key).dump() + ", { error: String(e) }); });");
    return g_reports.take(key);
}

// The memory of both processes while a flood runs, against their footprints before it.
struct MemoryWatch {
    std::size_t web_before = quorvy::test::web_rss(), own_before = quorvy::test::own_rss();
    std::size_t web_peak = web_before, own_peak = own_before;

    void sample() {
        web_peak = std::max(web_peak, quorvy::test::web_rss());
        own_peak = std::max(own_peak, quorvy::test::own_rss());
    }
    // Samples until the page reports `key`, which it does when the flood has ended.
    json until_report(const std::string& key, const char* what) {
        json got;
        for (int tick = 0; got.is_null(); ++tick) {
            sample();
            got = g_reports.wait_take(key, 1s);
            if (std::getenv("QUORVY_FLOOD_SECONDS") && tick % 5 == 0)
                std::printf("%s %3d s  web process %zu MiB  program %zu MiB\n", what, tick,
                            quorvy::test::web_rss() >> 20, quorvy::test::own_rss() >> 20);
            if (tick > 3 * flood_seconds() + quorvy::testing::scaled(120s).count() / 1000) break;
        }
        std::printf("%s: web process %zu -> peak %zu MiB, program %zu -> peak %zu MiB\n", what, web_before >> 20,
                    web_peak >> 20, own_before >> 20, own_peak >> 20);
        return got;
    }
    void expect_bounded() const {
        EXPECT_LT(web_peak - web_before, kWebBound) << "the web process grew by " << ((web_peak - web_before) >> 20) << " MiB";
        EXPECT_LT(own_peak - own_before, kOwnBound) << "the program grew by " << ((own_peak - own_before) >> 20) << " MiB";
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
    if (std::getenv("QUORVY_FLOOD_QUIET"))
        js("var n = document.getElementById('event-name'); n.value = 'none'; n.dispatchEvent(new Event('change'));");
    MemoryWatch memory;
    const std::string line = "timeout " + std::to_string(flood_seconds()) + " sh -c 'seq 1 999999999 | cat'; exit\r";
    auto wrote = page_invoke("write", "terminal_write", json{{"id", id}, {"data", line}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    // Midway, other commands still answer (one on the event loop, one on the
    // runtime) and the window still draws: its picture is kept beside the others.
    std::this_thread::sleep_for(std::chrono::seconds(flood_seconds() / 2));
    memory.sample();
    EXPECT_TRUE(page_invoke("sync-call", "set_close_to_tray", json{{"enabled", true}}).contains("ok"));
    EXPECT_TRUE(page_invoke("async-call", "deep_link_take_pending", json::object()).contains("ok"));
    const char* bin = std::getenv("QUORVY_BINARY_DIR");
    const auto shots = std::filesystem::path(bin ? bin : ".") / "test-output";
    std::filesystem::create_directories(shots);
    auto shot = g_app->get_window("main")->snapshot_png(shots / "page_flood_terminal.png");
    EXPECT_TRUE(shot) << shot.error();

    auto got = memory.until_report("term-exit", "terminal flood");
    ASSERT_FALSE(got.is_null()) << "the terminal's exit never reached the page";
    std::printf("terminal flood: %lld lines, %lld bytes reached the page\n", got["lines"].get<long long>(),
                got["bytes"].get<long long>());
    EXPECT_TRUE(got["bad"].is_null()) << got["bad"];
    EXPECT_GT(got["lines"].get<long long>(), 20000) << "the flood was too small to tell";
    EXPECT_EQ(got["lines"], got["last"]);
    EXPECT_EQ(got["exit"]["id"], id);
    memory.expect_bounded();
}

TEST(PageFlood, AWebSocketFloodReachesThePageWholeInOrderAndMemoryStaysBounded) {
    namespace qt = quorvy::testing;
    const char* src = std::getenv("QUORVY_SOURCE_DIR");
    const auto peer = qt::fs::path(src ? src : ".") / "tests" / "peers" / "ws_flood.py";
    const int port = qt::free_port();
    const auto log = qt::fs::temp_directory_path() / ("quorvy-ws-flood-" + std::to_string(::getpid()) + ".log");
    qt::Process server({"/usr/bin/python3", peer.string(), std::to_string(port)}, log);
    qt::wait_for_port(port, "ws_flood.py");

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
    ASSERT_EQ(g_reports.take("ws-open"), true);
    MemoryWatch memory;
    auto sent = page_invoke("ws-send", "ws_send",
                            json{{"id", "flood"}, {"text", "flood:" + std::to_string(flood_seconds()) + ":16000"}});
    ASSERT_EQ(sent["ok"], true) << sent.dump();

    auto got = memory.until_report("ws-closed", "WebSocket flood");
    ASSERT_FALSE(got.is_null()) << "the connection's close never reached the page";
    std::printf("WebSocket flood: %lld messages, %lld bytes reached the page\n", got["count"].get<long long>(),
                got["bytes"].get<long long>());
    EXPECT_TRUE(got["bad"].is_null()) << got["bad"];
    EXPECT_GT(got["count"].get<long long>(), 1000) << "the flood was too small to tell";
    EXPECT_EQ(got["end"], got["count"]) << "every message the server sent reached the page";
    EXPECT_EQ(got["close"]["code"], 1000);
    memory.expect_bounded();
}

}  // namespace

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    // The program's own builder; only a test command for reading results is
    // put in front of the real dispatcher.
    auto builder = lib::make_builder({});
    auto dispatcher = std::make_shared<lib::Dispatcher>(lib::make_command_table());
    builder.invoke_handler([dispatcher](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        if (req.cmd == "__test_report") {
            g_reports.put(req.args.value("key", ""), req.args.value("value", json()));
            res.resolve(nullptr);
            return true;
        }
        return (*dispatcher)(app, req, res);
    });
    auto context = lib::create_context_or_exit([] { return lib::generate_context(lib::embedded_assets()); });
    quorvy::testing::GuiRun run;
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
