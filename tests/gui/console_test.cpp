// The shell as the program assembles it (state, dispatcher, command table, the
// embedded console page) in a real window: the console page calls commands
// through the real web view; pages and frames of other origins cannot.
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include "content_link/content_link.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "lib/context.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "lib/shell_state.hpp"
#include "lib/tray.hpp"
#include "local_http_server.hpp"
#include "process_memory.hpp"
#include "reports.hpp"
#include "support/gui_run.hpp"
#include "support/sql_peers.hpp"
#include "support/command_output.hpp"
#include "support/time_scale.hpp"
#include "support/x_window.hpp"
#include "xvfb_session.hpp"

// Freed blocks stay resident in the sanitizer's quarantine; kept small so the
// flood's memory figure is close to what the program itself holds.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
namespace command = quorvy::command;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

using quorvy::test::Reports;

Reports g_reports;
fw::App* g_app = nullptr;
std::unique_ptr<quorvy::test::LocalHttpServer> g_server;
std::atomic<int> g_foreign_calls{0};

void js(const std::string& code) { g_app->get_window("main")->eval(code); }

// Drives the console page as a user would: pick a command, type arguments,
// press Invoke, read the answer pane.
json console_call(const std::string& key, const std::string& cmd, const std::string& args) {
    js("(function () {"
       "  document.getElementById('filter').value = " + json(cmd).dump() + ";"
       "  document.getElementById('filter').dispatchEvent(new Event('input'));"
       "  var item = document.querySelector('#command-list li[data-name=' + JSON.stringify(" + json(cmd).dump() + ") + ']');"
       "  item.click();"
       "  document.getElementById('args').value = " + json(args).dump() + ";"
       "  document.getElementById('invoke').click();"
       "  var answer = document.getElementById('answer');"
       "  var poll = setInterval(function () {"
       "    if (answer.textContent === '\\u2026' || answer.className === 'answer') return;"
       "    clearInterval(poll);"
       "    window.__report(" + json(key).dump() + ", { text: answer.textContent, ok: answer.classList.contains('ok') });"
       "  }, 20);"
       "})();");
    return g_reports.take(key);
}

std::string probe_page(const std::string& deliver) {
    return R"(<!doctype html><html><body>probe<script>
var r = { bridge: typeof window.__QUORVY__ };
fetch('ipc://localhost/set_close_to_tray', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                              body: '{"enabled":false}' })
  .then(function (x) { return x.text().then(function (t) { return 'read ' + x.status + ' ' + t; }); },
        function () { return 'refused'; })
  .then(function (c) { r.command = c; )" + deliver + R"( });
</script></body></html>)";
}

}  // namespace

TEST(Console, ShowsTheProductAndEveryCommand) {
    js("window.__report('header', { product: document.getElementById('product').textContent,"
       " version: document.getElementById('version').textContent,"
       " commands: document.querySelectorAll('#command-list li').length,"
       " status: document.getElementById('status').textContent });");
    auto h = g_reports.take("header");
    EXPECT_EQ(h["product"], "Quorvy");
    EXPECT_EQ(h["version"], "1.1.9");
    EXPECT_EQ(h["commands"], 464);
    EXPECT_EQ(h["status"], "connected");
}

TEST(Console, CallsASynchronousCommandThroughTheWebView) {
    auto* flag = g_app->try_state<lib::CloseToTray>();
    ASSERT_TRUE(flag);
    auto ok = console_call("sync", "set_close_to_tray", R"({"enabled": false})");
    EXPECT_TRUE(ok["ok"]) << ok.dump();
    EXPECT_EQ(ok["text"], "null");
    EXPECT_FALSE(flag->enabled.load());

    auto bad = console_call("sync-bad", "set_close_to_tray", R"({"enabled": "no"})");
    EXPECT_FALSE(bad["ok"]);
    EXPECT_EQ(bad["text"], "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"no\", expected a boolean");
    EXPECT_FALSE(flag->enabled.load());
    console_call("sync-back", "set_close_to_tray", R"({"enabled": true})");
    EXPECT_TRUE(flag->enabled.load());
}

TEST(Console, CallsAnAsynchronousCommandThroughTheWebView) {
    auto a = console_call("async", "deep_link_take_pending", "{}");
    EXPECT_TRUE(a["ok"]) << a.dump();
    EXPECT_EQ(a["text"], "[]");
    auto n = console_call("async-vault", "db_connect_vault", R"({"extensionId": "e", "connId": "c"})");
    EXPECT_FALSE(n["ok"]);
    EXPECT_EQ(n["text"], "vault_locked");
    EXPECT_EQ(command::find_command("db_connect_vault")->mode, command::Mode::Async);
}

TEST(Console, ArgumentsNestedTooDeeplyAreRefusedByTheChannel) {
    // 100,000 levels through the real command channel: a clear refusal, and the program lives on.
    js("(function () {"
       "  var deep = '{\"enabled\":' + '['.repeat(100000) + ']'.repeat(100000) + '}';"
       "  fetch('ipc://localhost/set_close_to_tray', { method: 'POST', headers: { 'Content-Type': 'application/json' },"
       "                                              body: deep })"
       "    .then(function (x) { return x.text().then(function (t) { window.__report('deep', { status: x.status, text: t }); }); });"
       "})();");
    auto deep = g_reports.take("deep");
    EXPECT_EQ(deep["status"], 400) << deep.dump();
    EXPECT_EQ(deep["text"], "\"the command's arguments are not valid JSON: JSON nested deeper than 256 levels\"");
    auto a = console_call("after-deep", "deep_link_take_pending", "{}");
    EXPECT_TRUE(a["ok"]) << a.dump();
}

TEST(Console, EventsShowInTheEventList) {
    g_app->emit("sync:status", json{{"scope", "personal:local"}, {"state", "idle"}});
    js("setTimeout(function () { window.__report('events', Array.from(document.querySelectorAll('#event-list li'))"
       ".map(function (li) { return li.textContent; })); }, 200);");
    auto list = g_reports.take("events");
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_NE(list[0].get<std::string>().find("sync:status\n{\"scope\":\"personal:local\",\"state\":\"idle\"}"),
              std::string::npos) << list[0];
}

// A second of events, one a millisecond: the list is drawn a few times, not
// once a frame, and the last event of the flood is on top once it has ended.
TEST(Console, AFloodOfEventsIsDrawnAFewTimesASecondEndingWithTheLast) {
    js("window.__draws = 0; new MutationObserver(function () { window.__draws++; })"
       ".observe(document.getElementById('event-list'), { childList: true });");
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    for (; std::chrono::steady_clock::now() - start < 1s; ++sent) {
        g_app->emit("flood:tick", json{{"n", sent}});
        std::this_thread::sleep_for(1ms);
    }
    js("setTimeout(function () { window.__report('drawn', { draws: window.__draws,"
       " top: document.querySelector('#event-list li').textContent }); }, 300);");
    auto drawn = g_reports.take("drawn");
    EXPECT_GE(drawn["draws"].get<int>(), 3) << drawn.dump();
    EXPECT_LE(drawn["draws"].get<int>(), 20) << drawn.dump();
    EXPECT_NE(drawn["top"].get<std::string>().find("flood:tick\n{\"n\":" + std::to_string(sent - 1) + "}"),
              std::string::npos) << drawn.dump() << " (sent " << sent << ")";
}

// A /proc/self/status value in bytes.
std::size_t status_bytes(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

json page_invoke(const std::string& key, const std::string& cmd, const json& args) {
    js("__QUORVY__.invoke(" + json(cmd).dump() + ", " + args.dump() + ").then(function (r) {"
       " window.__report(" + json(key).dump() + ", { ok: r === undefined ? null : r }); }, function (e) {"
       " window.__report(" + json(key).dump() + ", { error: String(e) }); });");
    return g_reports.take(key);
}

// A terminal printing without end sends its output to the page as events from
// its reader thread; what the page has not yet taken stays bounded in this
// process. QUORVY_FLOOD_SECONDS lengthens the flood for a measurement.
TEST(Console, ATerminalFloodKeepsTheProgramsMemoryBounded) {
    const char* env = std::getenv("QUORVY_FLOOD_SECONDS");
    const int seconds = env ? std::atoi(env) : 8;
    auto term = page_invoke("flood-term", "terminal_create", json::object());
    ASSERT_TRUE(term.contains("ok") && term["ok"].contains("id")) << term.dump();
    const std::string id = term["ok"]["id"].get<std::string>();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::size_t rest = status_bytes("VmRSS");
    auto wrote = page_invoke("flood-write", "terminal_write", json{{"id", id}, {"data", "exec base64 -w 0 /dev/urandom\r"}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    std::size_t peak = 0;
    for (int s = 0; s < seconds; ++s) {
        std::this_thread::sleep_for(1s);
        peak = std::max(peak, status_bytes("VmHWM"));
        if (env) std::printf("flood %3d s  VmRSS %zu MiB  peak %zu MiB\n", s + 1, status_bytes("VmRSS") >> 20, peak >> 20);
    }
    page_invoke("flood-kill", "terminal_kill", json{{"id", id}});
    const std::size_t rise = peak > rest ? peak - rest : 0;
    std::printf("terminal flood for %d s: memory rose by %zu MiB at its peak\n", seconds, rise >> 20);
    EXPECT_LT(rise, std::size_t{256} << 20);
}

// `env` typed into a terminal of the window prints the user's environment:
// the console page's heap sizing, which only its own web process starts with,
// is not in it (nor in the program's own environment, which every child gets).
TEST(Console, ATerminalHoldsTheUsersEnvironmentWithoutTheConsolesSizing) {
    auto term = page_invoke("env-term", "terminal_create", json::object());
    ASSERT_TRUE(term.contains("ok") && term["ok"].contains("id")) << term.dump();
    const std::string id = term["ok"]["id"].get<std::string>();
    js("(function () { var id = " + json(id).dump() + ", out = '';"
       "  __QUORVY__.listen('terminal-output', function (e) { if (e.payload.id === id) out += e.payload.data; });"
       "  __QUORVY__.listen('terminal-exit', function (e) { if (e.payload.id === id) window.__report('env-out', out); });"
       "})();");
    auto wrote = page_invoke("env-write", "terminal_write", json{{"id", id}, {"data", "env; echo ENV-$((6*7)); exit\r"}});
    ASSERT_TRUE(wrote.contains("ok")) << wrote.dump();
    const std::string out = g_reports.take("env-out").get<std::string>();
    ASSERT_NE(out.find("ENV-42"), std::string::npos) << out;
    EXPECT_NE(out.find("HOME="), std::string::npos) << out;
    EXPECT_EQ(out.find("JSC_"), std::string::npos) << out;
    EXPECT_EQ(std::getenv("JSC_forceRAMSize"), nullptr);
    EXPECT_EQ(std::getenv("JSC_largeHeapSize"), nullptr);
}

using quorvy::testing::command_output;

// Waits until the page reports a condition as true, then reports `what`.
json wait_for_page(const std::string& key, const std::string& condition, const std::string& what) {
    js("(function () { var poll = setInterval(function () { if (!(" + condition + ")) return; clearInterval(poll);"
       " window.__report(" + json(key).dump() + ", " + what + "); }, 20); })();");
    return g_reports.take(key);
}

TEST(Console, ChoosingACommandFillsItsArgumentSkeleton) {
    js("document.getElementById('filter').value = 'send_http_request';"
       "document.getElementById('filter').dispatchEvent(new Event('input'));"
       "document.querySelector('#command-list li[data-name=\"send_http_request\"]').click();");
    auto got = wait_for_page("skeleton", "document.getElementById('command-name').textContent === 'send_http_request'",
                             "{ args: document.getElementById('args').value,"
                             "  listed: Array.from(document.querySelectorAll('#arg-list li')).map(function (li) { return li.dataset.arg; }),"
                             "  state: document.getElementById('command-state').textContent }");
    EXPECT_EQ(json::parse(got["args"].get<std::string>()),
              json::parse(R"({"request": {"method": "", "url": "", "headers": {}}})"));
    EXPECT_EQ(got["listed"], json::parse(R"(["request"])"));
    EXPECT_EQ(got["state"], "built");
}

TEST(Console, BuiltAndNotBuiltCommandsAreMarked) {
    js("document.getElementById('filter').value = '';"
       "document.getElementById('filter').dispatchEvent(new Event('input'));");
    auto got = wait_for_page("marks", "true",
                             "{ vault: document.querySelector('#command-list li[data-name=\"db_connect_vault\"]').dataset.built,"
                             "  rows: document.querySelectorAll('#command-list li').length,"
                             "  unbuilt: document.querySelectorAll('#command-list li[data-built=\"false\"]').length }");
    EXPECT_EQ(got["vault"], "true");
    EXPECT_EQ(got["rows"], command::command_entries().size());
    EXPECT_EQ(got["unbuilt"], 0);
    // At the window's default size the marks stay whole; a long name gives way.
    auto rows = wait_for_page(
        "row-fit", "true",
        "(function () { var out = { cut: [], unshortened: [], shortened: 0 };"
        "  document.querySelectorAll('#command-list li').forEach(function (li) {"
        "    var row = li.getBoundingClientRect(), tags = li.querySelector('.tags').getBoundingClientRect();"
        "    if (tags.right > row.right + 0.5 || tags.width < 1) out.cut.push(li.dataset.name);"
        "    var name = li.firstElementChild;"
        "    if (name.scrollWidth > name.clientWidth) {"
        "      if (getComputedStyle(name).textOverflow === 'ellipsis') out.shortened++; else out.unshortened.push(li.dataset.name);"
        "    }"
        "  });"
        "  return out; })()");
    EXPECT_EQ(rows["cut"], json::array()) << rows.dump();
    EXPECT_EQ(rows["unshortened"], json::array()) << rows.dump();
    js("document.getElementById('filter').value = '';"
       "document.getElementById('filter').dispatchEvent(new Event('input'));"
       "document.getElementById('built-only').click();");
    auto only = wait_for_page("built-only", "document.getElementById('built-only').checked",
                              "{ shown: document.querySelectorAll('#command-list li').length,"
                              "  unbuilt: document.querySelectorAll('#command-list li[data-built=\"false\"]').length }");
    EXPECT_EQ(only["shown"], lib::make_command_table()->bound_count());
    EXPECT_EQ(only["unbuilt"], 0);
    js("document.getElementById('built-only').click();");
}

// Ctrl+Enter typed on the keyboard sends the request; the answer pane shows
// the status and time apart from the JSON, and the call lands in the history.
TEST(Console, CtrlEnterSendsAnHttpRequestAndTheHistoryRunsItAgain) {
    const std::string args = json{{"request", {{"method", "GET"}, {"url", g_server->origin() + "/hello"}, {"headers", json::object()}}}}.dump();
    js("document.getElementById('filter').value = 'send_http_request';"
       "document.getElementById('filter').dispatchEvent(new Event('input'));"
       "document.querySelector('#command-list li[data-name=\"send_http_request\"]').click();"
       "document.getElementById('args').value = " + json(args).dump() + ";"
       // An answer an earlier test left in the pane is not this one's.
       "document.getElementById('answer').className = 'answer';"
       "document.getElementById('args').focus();");
    const std::string window = quorvy::testing::first_x_window("--onlyvisible --pid " + std::to_string(::getpid()));
    ASSERT_FALSE(window.empty());
    command_output("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+Return");
    auto shown = wait_for_page("http",
                               "['ok', 'err'].some(function (c) {"
                               "  return document.getElementById('answer').classList.contains(c); })",
                               "{ meta: document.getElementById('answer-meta').textContent,"
                               "  answer: JSON.parse(document.getElementById('answer').textContent),"
                               "  history: document.querySelectorAll('#history-list li').length,"
                               "  page: !document.getElementById('view-page').hidden }");
    EXPECT_TRUE(shown["meta"].get<std::string>().starts_with("200 OK \u00b7 ")) << shown.dump();
    EXPECT_TRUE(shown["meta"].get<std::string>().ends_with(" ms")) << shown.dump();
    EXPECT_EQ(shown["answer"]["status"], 200);
    EXPECT_TRUE(shown["page"]) << "an HTML answer can be viewed as a page";
    const int before = shown["history"].get<int>();
    ASSERT_GE(before, 1);

    js("document.getElementById('answer').textContent = '';"
       "document.querySelector('#history-list li[data-index=\"0\"] .rerun').click();");
    auto again = wait_for_page("rerun", "document.querySelectorAll('#history-list li').length > " + std::to_string(before),
                               "{ name: document.querySelector('#history-list li code').textContent,"
                               "  meta: document.getElementById('answer-meta').textContent }");
    EXPECT_EQ(again["name"], "send_http_request");
    EXPECT_TRUE(again["meta"].get<std::string>().starts_with("200 OK")) << again.dump();
}

// ---- answers of any size ---------------------------------------------------

// The web processes below this one that have not ended.
std::vector<int> live_web_processes() {
    std::vector<int> live;
    for (int pid : quorvy::test::web_processes()) {
        const std::string stat = quorvy::test::proc_text(pid, "stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') live.push_back(pid);
    }
    return live;
}

// A folder of 100,000 files listed through the page: some 20 MB of answer.
// The pane shows its head at once and says how much it left out; a trivial
// call after it is painted within a second; the page's main thread is never
// held up long meanwhile; the web process grows by a bounded amount; and Copy
// puts the whole answer, laid out, on the clipboard.
TEST(Console, ALargeAnswerShowsItsHeadAtOnceAndCopiesWhole) {
    const char* home = std::getenv("HOME");
    const auto dir = std::filesystem::path(home ? home : "/tmp") / "large-listing";
    std::filesystem::create_directories(dir);
    constexpr int kEntries = 100000;
    char name[128];
    for (int i = 0; i < kEntries; ++i) {
        std::snprintf(name, sizeof name, "entry-%06d-of-a-folder-with-very-many-files-in-it.txt", i);
        const int fd = ::open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ::close(fd);
    }
    // The console's page is the only one this program shows.
    const auto pages = live_web_processes();
    ASSERT_EQ(pages.size(), 1u);
    const int web = pages[0];
    const std::size_t before = quorvy::test::status_bytes(web, "RssAnon");
    js("(function () {"
       "  var last = performance.now(), start = last; window.__gap = 0; window.__ticking = true; window.__gaps = [];"
       "  (function tick() { setTimeout(function () { var now = performance.now();"
       "    if (now - last > 100) window.__gaps.push([Math.round(last - start), Math.round(now - last)]);"
       "    window.__gap = Math.max(window.__gap, now - last); last = now; if (window.__ticking) tick(); }, 10); })();"
       "  function pick(cmd, args) {"
       "    document.getElementById('filter').value = cmd;"
       "    document.getElementById('filter').dispatchEvent(new Event('input'));"
       "    document.querySelector('#command-list li[data-name=\"' + cmd + '\"]').click();"
       "    document.getElementById('args').value = args;"
       "    document.getElementById('invoke').click();"
       "  }"
       "  var answer = document.getElementById('answer');"
       "  var settled = function () { return answer.textContent !== '\\u2026' && answer.className !== 'answer'; };"
       "  window.__chunks = 0; var origRead = ReadableStreamDefaultReader.prototype.read;"
       "  ReadableStreamDefaultReader.prototype.read = function () { window.__chunks++; return origRead.apply(this, arguments); };"
       "  pick('ftp_local_list', " + json(json{{"path", dir.string()}}.dump()).dump() + ");"
       "  var big = setInterval(function () {"
       "    if (!settled()) return;"
       "    clearInterval(big);"
       "    var shown = performance.now(); window.__shownAt = Math.round(shown - start); var head = answer.textContent.length, ok = answer.classList.contains('ok');"
       "    var cut = document.getElementById('answer-cut'), note = cut.hidden ? '' : cut.textContent;"
       "    var meta = document.getElementById('answer-meta').textContent;"
       "    pick('deep_link_take_pending', '{}');"
       "    var small = setInterval(function () {"
       "      if (!settled()) return;"
       "      clearInterval(small);"
       "      var text = answer.textContent;"
       "      requestAnimationFrame(function () { requestAnimationFrame(function () {"
       "        window.__ticking = false;"
       "        window.__report('large', { ok: ok, head: head, note: note, meta: meta, small: text,"
       "                                   painted: performance.now() - shown, gap: window.__gap, gaps: window.__gaps, shownAt: window.__shownAt, chunks: window.__chunks,"
       "                                   history: document.querySelector('#history-list li').title.length });"
       "      }); });"
       "    }, 5);"
       "  }, 5);"
       "})();");
    std::size_t peak = before;
    json got;
    const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(120));
    while (got.is_null() && std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, quorvy::test::status_bytes(web, "RssAnon"));
        got = g_reports.wait_take("large", 0s);
        if (got.is_null()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(got.is_null()) << "the answers never showed";
    const std::size_t grew = peak > before ? peak - before : 0;
    std::printf("a %d-entry listing: the head painted, a trivial answer %.0f ms after it, the page's longest wait "
                "%.0f ms, its web process grew by %zu MiB\n",
                kEntries, got["painted"].get<double>(), got["gap"].get<double>(), grew >> 20);
    std::printf("the page's waits over 100 ms (from, ms): %s; the answer shown at %s ms, read in %s chunks\n",
                got["gaps"].dump().c_str(), got["shownAt"].dump().c_str(), got["chunks"].dump().c_str());
    EXPECT_TRUE(got["ok"]) << got.dump();
    EXPECT_LE(got["head"].get<int>(), 50000);
    EXPECT_GT(got["head"].get<int>(), 25000);
    const std::string note = got["note"];
    EXPECT_TRUE(note.starts_with("Only the start is shown: ")) << note;
    EXPECT_NE(note.find(" characters are not. Copy copies all of it."), std::string::npos) << note;
    EXPECT_EQ(got["small"], "[]");
    EXPECT_LT(got["painted"].get<double>(), 1000.0 * quorvy::testing::time_scale()) << got.dump();
    EXPECT_LT(got["gap"].get<double>(), 250.0 * quorvy::testing::time_scale()) << got.dump();
    EXPECT_LE(got["history"].get<int>(), 2000);
    EXPECT_LE(grew, std::size_t{128} << 20) << "the web process grew by " << (grew >> 20) << " MiB";

    // Copy lays the whole answer out in slices: every entry, as a 2-space layout of the JSON.
    js("document.getElementById('filter').value = 'ftp_local_list';"
       "document.getElementById('filter').dispatchEvent(new Event('input'));"
       "document.querySelector('#history-list li[data-index=\"1\"] .rerun').click();"
       "var poll = setInterval(function () {"
       "  var a = document.getElementById('answer');"
       "  if (a.textContent === '\\u2026' || a.className === 'answer') return;"
       "  clearInterval(poll);"
       "  window.__console.copyAnswer().then(function () { window.__report('copied', true); });"
       "}, 20);");
    ASSERT_EQ(g_reports.take("copied"), true);
    std::string copied;
    g_app->run_on_main_sync([&] {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (text) copied = text;
        g_free(text);
    });
    const json whole = json::parse(copied, nullptr, false);
    ASSERT_TRUE(whole.is_object()) << copied.substr(0, 200);
    EXPECT_EQ(whole["entries"].size(), std::size_t{kEntries});
    EXPECT_EQ(copied, whole.dump(2, ' ', false, json::error_handler_t::replace)) << "laid out as the head was";
    std::filesystem::remove_all(dir);
}

// The text a test command answers with: `bytes` of lines, as one JSON string.
std::string lines_of(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += "a line of an answer that is very long indeed, " + std::to_string(text.size()) + "\n";
    text.resize(bytes);
    return text;
}

// Calls the test command through the console's own Invoke, ticking meanwhile:
// reports what the pane shows and the page's longest wait.
void call_large_answer(const std::string& key, std::size_t bytes) {
    js("(function () {"
       "  if (!window.__console.commands().some(function (c) { return c.name === '__test_answer'; }))"
       "    window.__console.commands().push({ name: '__test_answer', mode: 'sync', ownerName: 'test' });"
       "  var last = performance.now(); window.__gap = 0; window.__ticking = true;"
       "  (function tick() { setTimeout(function () { var now = performance.now();"
       "    window.__gap = Math.max(window.__gap, now - last); last = now; if (window.__ticking) tick(); }, 10); })();"
       "  window.__console.select('__test_answer', " + json(json{{"bytes", bytes}}.dump()).dump() + ");"
       "  window.__console.invokeSelected();"
       "  var answer = document.getElementById('answer');"
       "  var poll = setInterval(function () {"
       "    if (answer.textContent === '\\u2026' || answer.className === 'answer') return;"
       "    clearInterval(poll);"
       "    requestAnimationFrame(function () { requestAnimationFrame(function () {"
       "      window.__ticking = false;"
       "      var cut = document.getElementById('answer-cut');"
       "      window.__report(" + json(key).dump() + ", { ok: answer.classList.contains('ok'), head: answer.textContent.length,"
       "        note: cut.hidden ? '' : cut.textContent, meta: document.getElementById('answer-meta').textContent, gap: window.__gap });"
       "    }); });"
       "  }, 5);"
       "})();");
}

// Presses Copy and reports once it has settled, with the page's longest wait meanwhile.
json press_copy(const std::string& key) {
    js("(function () {"
       "  var last = performance.now(); window.__gap = 0; window.__ticking = true;"
       "  (function tick() { setTimeout(function () { var now = performance.now();"
       "    window.__gap = Math.max(window.__gap, now - last); last = now; if (window.__ticking) tick(); }, 10); })();"
       "  window.__console.copyAnswer().then(function () {"
       "    window.__ticking = false;"
       "    window.__report(" + json(key).dump() + ", { gap: window.__gap, meta: document.getElementById('answer-meta').textContent });"
       "  });"
       "})();");
    return g_reports.take(key);
}

// A 100 MB answer: the back end keeps it and hands the page its head, so the
// web process grows by little and the page never waits long; Copy puts the
// whole of it on the clipboard, as another program pastes it.
TEST(Console, AHundredMegabyteAnswerStaysInTheBackEndAndCopiesWhole) {
    constexpr std::size_t kBytes = 100'000'000;
    const auto pages = live_web_processes();
    ASSERT_EQ(pages.size(), 1u);
    const int web = pages[0];
    const std::size_t before = quorvy::test::status_bytes(web, "RssAnon");
    call_large_answer("hundred", kBytes);
    std::size_t peak = before;
    json got;
    const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(120));
    while (got.is_null() && std::chrono::steady_clock::now() < until) {
        peak = std::max(peak, quorvy::test::status_bytes(web, "RssAnon"));
        got = g_reports.wait_take("hundred", 0s);
        if (got.is_null()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(got.is_null()) << "the answer never showed";
    const std::size_t grew = peak > before ? peak - before : 0;
    std::printf("a 100 MB answer: the web process grew by %zu MiB, the page's longest wait %.0f ms\n", grew >> 20,
                got["gap"].get<double>());
    EXPECT_TRUE(got["ok"]) << got.dump();
    EXPECT_LE(got["head"].get<int>(), 50000);
    // The note counts the answer's characters as made, and those the head left out.
    const std::string note = got["note"];
    ASSERT_TRUE(note.starts_with("Only the start is shown: ")) << note;
    auto number_at = [&](std::size_t at) {
        std::string digits;
        for (; at < note.size() && (std::isdigit(static_cast<unsigned char>(note[at])) || note[at] == ','); ++at)
            if (note[at] != ',') digits += note[at];
        return digits.empty() ? -1.0 : std::stod(digits);
    };
    const double left = number_at(std::string_view("Only the start is shown: ").size());
    const auto of = note.find("of the answer's ");
    ASSERT_NE(of, std::string::npos) << note;
    const double whole = number_at(of + std::string_view("of the answer's ").size());
    EXPECT_EQ(whole, static_cast<double>(json(lines_of(kBytes)).dump().size())) << note;
    EXPECT_NEAR(left, whole - got["head"].get<double>(), whole * 0.01) << note;
    EXPECT_NE(got["meta"].get<std::string>().find("bytes"), std::string::npos) << got.dump();
    EXPECT_LE(grew, std::size_t{128} << 20) << "the web process grew by " << (grew >> 20) << " MiB";
    EXPECT_LT(got["gap"].get<double>(), 250.0 * quorvy::testing::time_scale()) << got.dump();

    const json copied = press_copy("copied-hundred");
    std::printf("its Copy: the page's longest wait %.0f ms\n", copied["gap"].get<double>());
    EXPECT_EQ(copied["meta"].get<std::string>().find("Not copied"), std::string::npos) << copied.dump();
    EXPECT_LT(copied["gap"].get<double>(), 250.0 * quorvy::testing::time_scale()) << copied.dump();
    const std::string pasted = quorvy::testing::command_output("xclip -selection clipboard -o");
    const std::string expected = json(lines_of(kBytes)).dump(2);
    EXPECT_EQ(pasted.size(), expected.size());
    EXPECT_TRUE(pasted == expected) << "the clipboard holds something else";
}

// A Copy that cannot be done says so in the pane: here the back end no longer
// keeps the answer shown, a later large answer of the same page having taken its place.
TEST(Console, ACopyThatCannotBeDoneSaysSo) {
    call_large_answer("shown", 3'000'000);
    ASSERT_FALSE(g_reports.take("shown").is_null());
    js("__QUORVY__.invoke('__test_answer', { bytes: 2000000 }, { text: true, head: true })"
       "  .then(function (a) { window.__report('replaced', a.kept !== null); });");
    ASSERT_EQ(g_reports.take("replaced"), true);
    const json copied = press_copy("copied-stale");
    EXPECT_NE(copied["meta"].get<std::string>().find("Not copied: the answer is no longer kept"), std::string::npos)
        << copied.dump();
}

// The page's longest wait between timer ticks and the answer pane once the
// call typed into it has settled, with the web process's peak anonymous
// memory over what it held before, read while the page works.
struct Settled {
    json page;
    std::size_t grew = 0;
};

Settled call_and_watch(const std::string& key, const std::string& cmd, const std::string& args_js) {
    const auto pages = live_web_processes();
    EXPECT_EQ(pages.size(), 1u);
    const int web = pages.empty() ? 0 : pages[0];
    const std::size_t before = web ? quorvy::test::status_bytes(web, "RssAnon") : 0;
    js("(function () {"
       "  var last = performance.now(); window.__gap = 0; window.__ticking = true;"
       "  (function tick() { setTimeout(function () { var now = performance.now();"
       "    window.__gap = Math.max(window.__gap, now - last); last = now; if (window.__ticking) tick(); }, 10); })();"
       "  document.getElementById('filter').value = " + json(cmd).dump() + ";"
       "  document.getElementById('filter').dispatchEvent(new Event('input'));"
       "  document.querySelector('#command-list li[data-name=\"' + " + json(cmd).dump() + " + '\"]').click();"
       "  document.getElementById('args').value = " + args_js + ";"
       "  var answer = document.getElementById('answer');"
       "  answer.className = 'answer';"
       "  document.getElementById('invoke').click();"
       "  var poll = setInterval(function () {"
       "    if (answer.textContent === '\\u2026' || answer.className === 'answer') return;"
       "    clearInterval(poll);"
       "    requestAnimationFrame(function () { requestAnimationFrame(function () {"
       "      setTimeout(function () { window.__ticking = false;"
       "        var cut = document.getElementById('answer-cut');"
       "        window.__report(" + json(key).dump() + ", { ok: answer.classList.contains('ok'), head: answer.textContent.length,"
       "          start: answer.textContent.slice(0, 200), note: cut.hidden ? '' : cut.textContent, gap: window.__gap }); }, 300);"
       "    }); });"
       "  }, 5);"
       "})();");
    Settled out;
    std::size_t peak = before;
    const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(60));
    while (out.page.is_null() && std::chrono::steady_clock::now() < until) {
        if (web) peak = std::max(peak, quorvy::test::status_bytes(web, "RssAnon"));
        out.page = g_reports.wait_take(key, 0s);
        if (out.page.is_null()) std::this_thread::sleep_for(20ms);
    }
    out.grew = peak > before ? peak - before : 0;
    return out;
}

// The two counts of the note under a cut answer: left out, and the whole.
std::pair<double, double> note_counts(const std::string& note) {
    static const std::regex counts("^Only the start is shown: ([0-9,]+) of the answer's ([0-9,]+) characters are not\\.");
    std::smatch m;
    if (!std::regex_search(note, m, counts)) return {-1, -1};
    auto number = [](std::string text) { std::erase(text, ','); return std::stod(text); };
    return {number(m[1]), number(m[2])};
}

// A PostgreSQL json cell of 800 KB nested 250 deep: laid out with two spaces
// a level it was some 200 M characters. The pane shows its head at once, the
// page never waits long, its web process stays within a bounded rise, and
// Copy puts the whole cell on the clipboard within a few times its size.
TEST(Console, AnAnswerNestedHundredsDeepCostsThePageNoMoreThanItsCharacters) {
    quorvy::testing::SqlPeers peers(quorvy::testing::SqlEngine::postgres);
    const json config = {{"host", "127.0.0.1"}, {"port", peers.port("none")}, {"user", "quorvy"}, {"password", "secret"},
                         {"database", "postgres"}};
    auto connected = page_invoke("deep-connect", "db_postgres_connect",
                                 json{{"extensionId", "console"}, {"connId", "deep"}, {"config", config}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    const std::string sql =
        "SELECT (repeat('[', 250) || repeat('0,', 399999) || '0' || repeat(']', 250))::json AS v";
    const std::string args = json{{"extensionId", "console"}, {"connId", "deep"}, {"sql", sql}, {"params", json::array()}}.dump();
    auto got = call_and_watch("deep", "db_postgres_query", json(args).dump());
    ASSERT_FALSE(got.page.is_null()) << "the answer never showed";
    std::printf("a json cell 250 deep: the page's longest wait %.0f ms, its web process grew by %zu MiB\n",
                got.page["gap"].get<double>(), got.grew >> 20);
    EXPECT_TRUE(got.page["ok"]) << got.page.dump();
    EXPECT_EQ(got.page["head"], 50000) << got.page.dump();
    const auto [left, whole] = note_counts(got.page["note"]);
    EXPECT_GT(whole, 800000) << got.page["note"];
    EXPECT_GT(left, whole - 50000 - 1000) << got.page["note"];
    EXPECT_LT(got.page["gap"].get<double>(), 250.0 * quorvy::testing::time_scale()) << got.page.dump();
    EXPECT_LE(got.grew, std::size_t{128} << 20) << "the web process grew by " << (got.grew >> 20) << " MiB";

    js("window.__console.copyAnswer().then(function () { window.__report('deep-copied', true); },"
       " function (e) { window.__report('deep-copied', String(e)); });");
    ASSERT_EQ(g_reports.take("deep-copied"), true);
    std::string copied;
    g_app->run_on_main_sync([&] {
        gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (text) copied = text;
        g_free(text);
    });
    const json whole_answer = json::parse(copied, nullptr, false);
    ASSERT_FALSE(whole_answer.is_discarded()) << copied.substr(0, 200);
    EXPECT_LT(copied.size(), std::size_t{4} << 20) << "the copy is laid out flat below a few levels";
    EXPECT_NE(copied.find(std::string(240, '[')), std::string::npos) << "its deep levels are as they came";
    page_invoke("deep-disconnect", "db_postgres_disconnect", json{{"extensionId", "console"}, {"connId", "deep"}});
}

// The note under a cut answer counts what the head left out, in the
// answer's own characters, whatever the head's shape: through a real call for
// a one-line answer just over 1 MiB, and for a table of heads as the page
// cuts them.
TEST(Console, TheNoteUnderACutAnswerCountsWhatTheHeadLeftOut) {
    const char* home = std::getenv("HOME");
    const auto file = std::filesystem::path(home ? home : "/tmp") / "one-line.txt";
    std::ofstream(file) << std::string((1 << 20) + 10, 'x');
    auto got = call_and_watch("one-line", "ftp_local_read_text", json(json{{"path", file.string()}}.dump()).dump());
    std::filesystem::remove(file);
    ASSERT_FALSE(got.page.is_null()) << "the answer never showed";
    EXPECT_TRUE(got.page["ok"]) << got.page.dump();
    EXPECT_EQ(got.page["head"], 50000);
    const auto [left, whole] = note_counts(got.page["note"]);
    EXPECT_GT(whole, (1 << 20) + 10) << got.page["note"];
    EXPECT_NEAR(left, whole - 50000, 0.01 * left) << got.page["note"];

    // Each shape's text is made in the page; `shown` is how many of its
    // characters the head covers, as near as 1% of what it leaves out.
    struct Shape {
        const char* what;
        const char* raw;
        double shown;
    };
    const Shape shapes[] = {
        {"one long string", "JSON.stringify('x'.repeat(2000000))", 50000},
        {"a long value after a short key", "JSON.stringify({ a: 'y'.repeat(300000), b: 1 })", 50000 - 4},
        {"many short items, five laid out for two",
         "'[' + '0,'.repeat(300000) + '0]'", 20000},
        {"nested 250 deep", "'['.repeat(250) + '0,'.repeat(300000) + '0' + ']'.repeat(250)", 50000 - 120},
        {"characters of two code units", "JSON.stringify('\\ud83d\\ude00'.repeat(100000))", 50000},
        {"a list of short strings", "JSON.stringify(Array.from({ length: 20000 }, function (_, i) { return 'v' + i; }))", 0},
    };
    std::string table = "[";
    for (const auto& s : shapes) table += std::string(table.size() > 1 ? "," : "") + s.raw;
    table += "]";
    js("(function () { var out = " + table + ".map(function (raw) { var h = window.__console.answerHead(raw);"
       "  var last = h.text.charCodeAt(h.text.length - 1);"
       "  return { length: h.text.length, left: h.left, whole: h.whole, split: last >= 0xd800 && last < 0xdc00 }; });"
       "  window.__report('shapes', out); })();");
    auto heads = g_reports.take("shapes");
    ASSERT_EQ(heads.size(), std::size(shapes));
    for (std::size_t i = 0; i < std::size(shapes); ++i) {
        const auto& h = heads[i];
        SCOPED_TRACE(shapes[i].what);
        EXPECT_GE(h["length"].get<int>(), 49999) << h.dump();
        EXPECT_LE(h["length"].get<int>(), 50000) << h.dump();
        EXPECT_FALSE(h["split"]) << "a character cut in two";
        const double left = h["left"].get<double>(), whole_text = h["whole"].get<double>();
        EXPECT_LT(left, whole_text);
        if (shapes[i].shown > 0) {
            EXPECT_NEAR(left, whole_text - shapes[i].shown, 0.01 * left) << h.dump();
        }
    }
    // A head of items laid out one a line covers fewer characters of the text
    // than it shows; what it leaves out and what it covers make the whole.
    const double items = heads[5]["whole"].get<double>() - heads[5]["left"].get<double>();
    EXPECT_GT(items, 30000);
    EXPECT_LT(items, 50000);
}

// An event of any size is drawn as the start of its payload.
TEST(Console, ALargeEventIsDrawnAsItsHead) {
    json many = json::array();
    for (int i = 0; i < 20000; ++i) many.push_back(json{{"n", i}, {"text", std::string(40, 'x')}});
    g_app->emit("large:event", many);
    auto top = wait_for_page("large-event",
                             "document.querySelector('#event-list li') &&"
                             " document.querySelector('#event-list li').textContent.indexOf('large:event') >= 0",
                             "document.querySelector('#event-list li').textContent");
    const std::string text = top;
    EXPECT_LT(text.size(), 700u) << text.substr(0, 800);
    EXPECT_NE(text.find("large:event\n[{\"n\":0,\"text\":\"xxxx"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\u2026 (longer than 500 characters)")) << text;
}

// ---- the page's web process ending ---------------------------------------

// The console's web process: the one whose memory rises while its page holds 160 MiB.
int console_web_process() {
    // Memory the page let go of a moment ago may be what the new hold takes:
    // then it is tried again, once the collector has had time to run.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) std::this_thread::sleep_for(1s);
        std::map<int, std::size_t> before;
        for (int pid : quorvy::test::web_processes()) before[pid] = quorvy::test::status_bytes(pid, "RssAnon");
        js("window.__held = new Uint8Array(160 << 20); window.__held.fill(7); window.__report('held', window.__held.length);");
        if (g_reports.take("held").is_null()) return 0;  // no page to ask
        int found = 0;
        for (const auto& [pid, rss] : before)
            if (quorvy::test::status_bytes(pid, "RssAnon") > rss + (std::size_t{120} << 20)) found = pid;
        js("window.__held = null; window.__report('let-go', true);");
        g_reports.take("let-go");
        if (found) return found;
    }
    return 0;
}

// What the window shows of its native notice bar, read on the event-loop thread.
struct Notice {
    bool shown = false;
    std::string text;
    bool offers_load = false;
    bool decorated = false;
};

GtkWidget* named_widget(GtkWidget* widget, const char* name) {
    if (g_strcmp0(gtk_widget_get_name(widget), name) == 0) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    struct Search {
        const char* name;
        GtkWidget* found = nullptr;
    } search{name};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) {
            auto* s = static_cast<Search*>(data);
            if (!s->found) s->found = named_widget(child, s->name);
        },
        &search);
    return search.found;
}

GtkWidget* main_gtk_window() {
    GtkWidget* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t && !found; t = t->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(t->data)), "Quorvy") == 0) found = GTK_WIDGET(t->data);
    g_list_free(tops);
    return found;
}

Notice page_notice() {
    Notice n;
    g_app->run_on_main_sync([&] {
        GtkWidget* window = main_gtk_window();
        if (!window) return;
        n.decorated = gtk_window_get_decorated(GTK_WINDOW(window));
        GtkWidget* bar = named_widget(window, "page-notice");
        if (!bar || !gtk_widget_get_visible(bar)) return;
        n.shown = true;
        if (GtkWidget* text = named_widget(bar, "page-notice-text")) n.text = gtk_label_get_text(GTK_LABEL(text));
        GtkWidget* load = named_widget(bar, "page-notice-load");
        n.offers_load = load && gtk_widget_get_visible(load);
    });
    return n;
}

void press_notice_button(const char* name) {
    g_app->run_on_main_sync([&] {
        GtkWidget* window = main_gtk_window();
        GtkWidget* button = window ? named_widget(window, name) : nullptr;
        ASSERT_TRUE(button) << name;
        gtk_button_clicked(GTK_BUTTON(button));
    });
}

// Kills the console's web process as an out-of-memory kill would; the page
// marks itself first, so that only a new page counts as back.
int kill_console_page() {
    const int pid = console_web_process();
    if (pid <= 0) return 0;
    js("window.__before_kill = true; window.__report('marked', true);");
    g_reports.take("marked");
    ::kill(pid, SIGKILL);
    return pid;
}

enum class AfterKill { Back, GaveUp, Neither };

// Waits for a new console page to be up (and gives it a way to report), or for
// the window to say it gave up on the page.
AfterKill after_kill(int killed) {
    const std::string key = "back-" + std::to_string(killed);
    const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(90));
    while (std::chrono::steady_clock::now() < until) {
        js("window.__report = function (k, v) { return __QUORVY__.invoke('__test_report', { key: k, value: v }); };"
           "if (document.body && document.body.dataset.ready === 'true' && !window.__before_kill)"
           "  window.__report(" + json(key).dump() + ", true);");
        if (!g_reports.wait_take(key, 1s).is_null()) return AfterKill::Back;
        if (page_notice().offers_load) return AfterKill::GaveUp;
    }
    return AfterKill::Neither;
}

// The console's sizing, as the window adds it to its web process's environment.
std::map<std::string, std::string> console_sizing() {
    const unsigned long long ram =
        static_cast<unsigned long long>(::sysconf(_SC_PHYS_PAGES)) * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    return {{"JSC_forceRAMSize", std::to_string(std::min(ram, 1ULL << 30))}, {"JSC_largeHeapSize", "8388608"}};
}

// A page back after a kill answers a command typed into it, has pulled the
// command list and the events again, and its web process, a new one, holds
// the sizing, which nothing else got.
void expect_a_live_page(int killed) {
    auto a = console_call("live-" + std::to_string(killed), "deep_link_take_pending", "{}");
    EXPECT_TRUE(a["ok"]) << a.dump();
    EXPECT_EQ(a["text"], "[]");
    const std::string tick = "restart:tick-" + std::to_string(killed);
    g_app->emit(tick, json{{"after", killed}});
    auto drawn = wait_for_page("drawn-" + std::to_string(killed),
                               "Array.from(document.querySelectorAll('#event-list li')).some(function (li) {"
                               "  return li.textContent.indexOf(" + json(tick).dump() + ") >= 0; })",
                               "window.__console.commands().length");
    EXPECT_EQ(drawn, command::command_entries().size());
    const int now = console_web_process();
    ASSERT_GT(now, 0) << "no web process holds the console's page";
    EXPECT_NE(now, killed);
    auto vars = quorvy::test::environ_of(now);
    for (const auto& [name, value] : console_sizing()) EXPECT_EQ(vars[name], value) << name;
    for (int pid : quorvy::test::processes_named("WebKitNetworkProcess"))
        EXPECT_FALSE(quorvy::test::environ_of(pid).contains("JSC_forceRAMSize")) << "the network process " << pid;
    EXPECT_FALSE(quorvy::test::environ_of(::getpid()).contains("JSC_forceRAMSize")) << "the program's own environment";
    const Notice notice = page_notice();
    EXPECT_FALSE(notice.decorated) << "the page is the title bar again";
}

// Kills the page until the window gives up on it; answers how often it came back meanwhile.
int kill_until_given_up() {
    for (int back = 0; back < 10; ++back) {
        const int pid = kill_console_page();
        if (pid <= 0) {
            ADD_FAILURE() << "no web process holds the console's page";
            return back;
        }
        const AfterKill after = after_kill(pid);
        if (after == AfterKill::GaveUp) return back;
        if (after == AfterKill::Neither) {
            ADD_FAILURE() << "the page neither came back nor did the window give up";
            return back;
        }
        expect_a_live_page(pid);
    }
    ADD_FAILURE() << "the window never gave up on a page killed again and again";
    return 10;
}

TEST(Console, AKilledPageComesBackInANewProcessWithItsSizing) {
    const int killed = kill_console_page();
    ASSERT_GT(killed, 0) << "no web process holds the console's page";
    ASSERT_EQ(after_kill(killed), AfterKill::Back);
    const Notice notice = page_notice();
    EXPECT_TRUE(notice.shown);
    EXPECT_NE(notice.text.find("The page was restarted"), std::string::npos) << notice.text;
    EXPECT_FALSE(notice.offers_load);
    expect_a_live_page(killed);
}

// Killed again and again, the page comes back a few times, then the window
// says so and waits: a native bar, with the window manager's frame in place of
// the page's title bar, and no web process started meanwhile. Its button loads
// the page again.
TEST(Console, APageKilledAgainAndAgainIsLoadedAgainOnlyWhenTheUserAsks) {
    const int back = kill_until_given_up();
    EXPECT_GE(back, 1);
    EXPECT_LE(back, 3);
    const Notice down = page_notice();
    EXPECT_TRUE(down.shown);
    EXPECT_NE(down.text.find("not loaded again on its own"), std::string::npos) << down.text;
    EXPECT_TRUE(down.decorated) << "while the page is down, the window manager draws the title bar";
    g_app->run_on_main_sync([] {});
    EXPECT_EQ(live_web_processes(), std::vector<int>{}) << "a web process started after the window gave up";

    press_notice_button("page-notice-load");
    ASSERT_EQ(after_kill(0), AfterKill::Back);
    EXPECT_FALSE(page_notice().shown);
    expect_a_live_page(0);
}

// With close-to-tray on, the window closed while its page is down is hidden;
// the tray's Show brings it back with a live page.
TEST(Console, TheTrayBringsBackALivePageAfterCloseToTray) {
    kill_until_given_up();
    auto* flag = g_app->try_state<lib::CloseToTray>();
    ASSERT_TRUE(flag);
    const bool was = flag->enabled.load();
    flag->enabled.store(true);
    auto main = g_app->get_window("main");
    if (g_app->tray_by_id(lib::kMainTray))
        main->close();
    else
        main->hide();  // what close-to-tray does, where the session has no tray
    for (int i = 0; i < 100 && main->is_visible(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(main->is_visible());
    quorvy::content_link::focus_main(*g_app);
    ASSERT_EQ(after_kill(1), AfterKill::Back);
    EXPECT_TRUE(main->is_visible());
    expect_a_live_page(1);
    flag->enabled.store(was);
}

// Kills the next web process of this program to appear, `after` it appears;
// answers its id, or 0 if none appeared.
int kill_next_web_process(std::chrono::milliseconds after) {
    const auto known = quorvy::test::web_processes();
    const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < until) {
        for (int pid : quorvy::test::web_processes()) {
            if (std::find(known.begin(), known.end(), pid) != known.end()) continue;
            std::this_thread::sleep_for(after);
            ::kill(pid, SIGKILL);
            return pid;
        }
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

// The page's replacement web process killed as it starts, before the engine
// has its process id (at once), then again a little later: the program goes
// on, the bar says how the process ended, the ends are counted by the bound,
// and the page is back (or the bar offers to load it).
TEST(Console, AReplacementKilledAsItStartsIsCountedAndShown) {
    kill_until_given_up();
    press_notice_button("page-notice-load");
    ASSERT_EQ(after_kill(0), AfterKill::Back);

    std::atomic<int> at_once{0}, later{0};
    std::thread killer([&] {
        at_once = kill_next_web_process(0ms);
        if (at_once) later = kill_next_web_process(100ms);
    });
    const int first = kill_console_page();
    ASSERT_GT(first, 0) << "no web process holds the console's page";
    std::string said;
    const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(std::chrono::seconds(30));
    while (std::chrono::steady_clock::now() < until && said.find("ended as it started") == std::string::npos) {
        said = page_notice().text;
        std::this_thread::sleep_for(20ms);
    }
    killer.join();
    ASSERT_GT(at_once.load(), 0) << "no replacement web process appeared";
    ASSERT_GT(later.load(), 0) << "no second replacement web process appeared";
    EXPECT_NE(said.find("ended as it started"), std::string::npos) << said;

    const AfterKill after = after_kill(first);
    ASSERT_NE(after, AfterKill::Neither) << page_notice().text;
    if (after == AfterKill::GaveUp) {
        EXPECT_NE(page_notice().text.find("not loaded again on its own"), std::string::npos) << page_notice().text;
        press_notice_button("page-notice-load");
        ASSERT_EQ(after_kill(0), AfterKill::Back);
    }
    expect_a_live_page(first);
}

// A call with 6 MB of arguments, more than the page's storage holds: the
// history keeps their start, a note says what is not kept, and the call made
// after it is still in the history once the page is loaded again. Run again
// puts the kept start back in the editor to be completed, and sends nothing.
TEST(Console, ACallAfterAHugeArgumentTextIsKeptAcrossAReload) {
    auto huge = call_and_watch("huge-args", "ftp_local_read_text",
                               "'{\"path\": \"/nonexistent/' + 'x'.repeat(6000000) + '\"}'");
    ASSERT_FALSE(huge.page.is_null());
    EXPECT_FALSE(huge.page["ok"]) << huge.page.dump();
    auto after = call_and_watch("after-huge", "deep_link_take_pending", "'{}'");
    ASSERT_FALSE(after.page.is_null());
    auto before = wait_for_page("huge-note", "true",
                                "{ note: document.getElementById('history-note').hidden ? ''"
                                "    : document.getElementById('history-note').textContent }");
    EXPECT_NE(before["note"].get<std::string>().find(
                  "The arguments of ftp_local_read_text are over 20,000 characters (6,000,025) and are not kept "
                  "across a restart."),
              std::string::npos)
        << before.dump();

    js("window.__before_kill = true; location.reload();");
    ASSERT_EQ(after_kill(6), AfterKill::Back);
    auto kept = wait_for_page("huge-kept", "true",
                              "(function () { var items = document.querySelectorAll('#history-list li');"
                              "  return { first: items[0] && items[0].querySelector('code').textContent,"
                              "           second: items[1] && items[1].querySelector('code').textContent,"
                              "           secondArgs: items[1] && items[1].querySelector('.small').textContent,"
                              "           count: items.length }; })()");
    EXPECT_EQ(kept["first"], "deep_link_take_pending") << kept.dump();
    EXPECT_EQ(kept["second"], "ftp_local_read_text") << kept.dump();
    EXPECT_TRUE(kept["secondArgs"].get<std::string>().ends_with("\u2026 (6,000,025 characters)")) << kept.dump();

    js("document.getElementById('args-error').textContent = '';"
       "document.querySelector('#history-list li[data-index=\"1\"] .rerun').click();");
    auto again = wait_for_page("huge-again", "document.getElementById('args-error').textContent !== ''",
                               "{ error: document.getElementById('args-error').textContent,"
                               "  editor: document.getElementById('args').value.length,"
                               "  count: document.querySelectorAll('#history-list li').length }");
    EXPECT_EQ(again["error"], "Only the first 20,000 of this call's 6,000,025 characters of arguments were kept: "
                              "complete them to run it again.");
    EXPECT_EQ(again["editor"], 20000);
    EXPECT_EQ(again["count"], kept["count"]) << "nothing was sent";
}

// With the page's storage all but full (another writer of the origin filled
// it), a call is still remembered: the history's oldest calls give way, a note
// says so, and once there is room again the whole history is saved.
TEST(Console, AFullStorageLosesTheOldestCallsNeverTheNewest) {
    // Three calls of a few thousand characters each, the third once the
    // storage is full; the editor's memory of them stays the same size.
    js("document.getElementById('clear-history').click();");
    const std::string padded = json{{"pad", std::string(5000, 'p')}}.dump();
    console_call("before-full-1", "deep_link_take_pending", padded);
    console_call("before-full-2", "deep_link_take_pending", padded);
    js("(function () { var k = 0;"
       "  for (var size = 1 << 22; size >= 8; ) {"
       "    try { localStorage.setItem('filler-' + k, 'x'.repeat(size)); k++; } catch (e) { size >>= 1; }"
       "  }"
       "  window.__fillers = k; window.__report('filled', k); })();");
    ASSERT_GT(g_reports.take("filled").get<int>(), 0);
    console_call("when-full", "deep_link_take_pending", padded);
    auto full = wait_for_page("full", "true",
                              "{ note: document.getElementById('history-note').textContent,"
                              "  shown: document.querySelectorAll('#history-list li').length,"
                              "  stored: JSON.parse(localStorage.getItem('console.history')).length }");
    EXPECT_EQ(full["note"], "The oldest call does not fit in the page's storage and is not kept across a restart.")
        << full.dump();
    EXPECT_EQ(full["shown"], 3) << full.dump();
    EXPECT_EQ(full["stored"], 2) << full.dump();
    js("for (var i = 0; i < window.__fillers; i++) localStorage.removeItem('filler-' + i);");
    console_call("after-full", "deep_link_take_pending", padded);
    auto roomy = wait_for_page("roomy", "true",
                               "{ hidden: document.getElementById('history-note').hidden,"
                               "  shown: document.querySelectorAll('#history-list li').length,"
                               "  stored: JSON.parse(localStorage.getItem('console.history')).length }");
    EXPECT_TRUE(roomy["hidden"]) << roomy.dump();
    EXPECT_EQ(roomy["shown"], 4) << roomy.dump();
    EXPECT_EQ(roomy["stored"], 4) << roomy.dump();
}

// The console refuses a reload from the keyboard: the back end keeps state for its page.
TEST(Console, F5AndCtrlRDoNotReloadThePage) {
    js("window.__stays = true; document.getElementById('filter').value = ''; document.getElementById('filter').focus();");
    const std::string window = quorvy::testing::first_x_window("--onlyvisible --pid " + std::to_string(::getpid()));
    ASSERT_FALSE(window.empty());
    command_output("xdotool windowfocus --sync " + window + " key --clearmodifiers F5 ctrl+r ctrl+R q");
    auto got = wait_for_page("no-reload", "document.getElementById('filter').value === 'q'", "window.__stays === true");
    EXPECT_EQ(got, true);
}

TEST(Console, ScreenshotIsSaved) {
    const char* bin = std::getenv("QUORVY_BINARY_DIR");
    const auto dir = std::filesystem::path(bin ? bin : ".") / "test-output";
    std::filesystem::create_directories(dir);
    const auto file = dir / "console_main.png";
    console_call("shot", "set_close_to_tray", R"({"enabled": true})");
    auto saved = g_app->get_window("main")->snapshot_png(file);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_GT(std::filesystem::file_size(file), 5000u);
    std::printf("screenshot: %s\n", file.c_str());
}

TEST(Console, AFrameOfAnotherOriginCannotInvoke) {
    js("var f = document.createElement('iframe'); f.src = " + json(g_server->origin() + "/frame").dump() +
       "; document.body.appendChild(f);");
    auto r = g_reports.take("foreign");
    EXPECT_EQ(r["bridge"], "undefined");
    EXPECT_EQ(r["command"], "refused");
    EXPECT_TRUE(g_app->try_state<lib::CloseToTray>()->enabled.load());
    js("document.querySelectorAll('iframe').forEach(function (f) { f.remove(); });");
}

TEST(Console, APageNavigatedElsewhereCannotInvoke) {
    g_app->get_window("main")->navigate(g_server->origin() + "/page");
    auto r = g_reports.take("foreign");
    EXPECT_EQ(r["bridge"], "undefined");
    EXPECT_EQ(r["command"], "refused");
    EXPECT_TRUE(g_app->try_state<lib::CloseToTray>()->enabled.load());
}

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);

    g_server = std::make_unique<quorvy::test::LocalHttpServer>([](const quorvy::test::HttpRequest& req) {
        if (req.method == "POST" && req.path == "/report") {
            g_reports.put("foreign", json::parse(req.body, nullptr, false));
            return quorvy::test::HttpResponse{200, "text/plain", "ok", {}};
        }
        return quorvy::test::HttpResponse{
            200, "text/html", probe_page("fetch('/report', { method: 'POST', body: JSON.stringify(r) });"), {}};
    });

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
        if (req.cmd == "__test_answer") {
            app.runtime().spawn_blocking(
                [res, bytes = req.args.value("bytes", std::size_t{0})] { res.resolve(json(lines_of(bytes))); });
            return true;
        }
        return (*dispatcher)(app, req, res);
    });
    auto context = lib::create_context_or_exit([] { return lib::generate_context(lib::embedded_assets()); });
    // The policy admits frames only from the program's own schemes and two video
    // hosts; let the local test server be framed too, so the bridge is what stops it.
    auto& csp = context.config.security.csp;
    csp.replace(csp.find("frame-src ") + 10, 0, g_server->origin() + " ");
    quorvy::testing::GuiRun run;
    run.ready = [] {
        // Wait for the console page to be up, then give it a way to report.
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
    const int rc = quorvy::testing::run_gui_tests(builder, std::move(context), g_app, std::move(run));
    g_server.reset();
    return rc;
}
