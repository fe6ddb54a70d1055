// The built-in browser's tabs with real web views under Xvfb, loopback pages
// and the commands through the program's real dispatcher: showing, placing,
// events in order, navigation, find and zoom, closing, the new-window hook,
// sign-in popups, site icons, and the limits of agent tabs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "browser/browser.hpp"
#include "browser/favicon.hpp"
#include "browser/passkey.hpp"
#include "browser/tabs.hpp"
#include "browser/vault_fill.hpp"
#include "common/base64.hpp"
#include "common/json_compare.hpp"
#include "browser/gui_support.hpp"
#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/state.hpp"
#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "local_http_server.hpp"
#include "process_memory.hpp"
#include "reports.hpp"
#include "support/command_output.hpp"
#include "support/x_window.hpp"
#include "support/gui_run.hpp"
#include "sync/db/startup.hpp"
#include "vault/kdf_costs.hpp"
#include "vault/state.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace browser = quorvy::browser;
namespace lib = quorvy::lib;
namespace gui = quorvy::test::browser_gui;
using gui::Answer;
using gui::bounds;
using gui::eval_json;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

namespace {

// serve() fills this when a page posts to /report?key, and tests read it with take(). It is how
// asynchronous page code hands over its results.
quorvy::test::Reports g_reports;
// Set through run_gui_tests, so it can be used from run.ready onwards but not while main is still
// building the program.
fw::App* g_app = nullptr;
// Both servers run serve() on the same host and differ in port, which gives pages of the same host
// but another origin.
std::unique_ptr<quorvy::test::LocalHttpServer> g_server, g_other;
std::unique_ptr<lib::Dispatcher> g_dispatcher;

gui::FrontEnd g_assets("<!doctype html><html><head><title>front end</title></head><body>front end</body></html>");
// Every browser event the main window was sent, in order.
gui::EventLog g_events;

// Put into the pages built by page(), so that their scripts, and scripts the tests evaluate in
// them, can call send(key, value).
const char* kSend = "function send(key, value) { return fetch('/report?' + key, { method: 'POST', body: "
                    "JSON.stringify(value) }); }";

// The script goes in the head so that send() exists before a script in the body runs. The zero
// margin keeps elements at known coordinates for the real mouse clicks.
std::string page(const std::string& head, const std::string& body) {
    return std::string("<!doctype html><html><head><meta charset=utf-8>") + head + "<script>" + kSend +
           "</script></head><body style='margin:0'>" + body + "</body></html>";
}

// The signature's length is given outright, and what follows is no real image. serve() appends the
// path, so each icon has different bytes and a test can tell which one was chosen.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png bytes";

// Reports are handled first, then the path without its query picks a page. Anything else gets a
// 404.
quorvy::test::HttpResponse serve(const quorvy::test::HttpRequest& req) {
    using R = quorvy::test::HttpResponse;
    if (req.method == "POST" && req.path.starts_with("/report?")) {
        // "/report?" has 8 characters, so "/report?frames" leaves the key "frames". With false as
        // the last argument a malformed body gives a discarded value instead of an exception.
        g_reports.put(req.path.substr(8), json::parse(req.body, nullptr, false));
        return R{200, "text/plain", "ok", {}};
    }
    // Without a query, find gives npos and the whole path is kept.
    const auto path = req.path.substr(0, req.path.find('?'));
    if (path == "/a.html") return R{200, "text/html", page("<title>Page A</title>", "<p>a</p>"), {}};
    if (path == "/b.html") return R{200, "text/html", page("<title>Page B</title>", "<p>b</p>"), {}};
    if (path == "/find.html")
        return R{200, "text/html", page("<title>find</title>", "<p>a needle in a haystack</p>"), {}};
    // The three links are blocks 150 pixels high, so "plain" covers y from 150 to 300, where the
    // real clicks land. The upper-case _BLANK checks that the target is matched without regard to
    // case.
    if (path == "/links.html")
        return R{200, "text/html",
                 page("<title>links</title>",
                      "<a id=blank target=_BLANK href='/a.html' style='display:block;height:150px;background:#fcc'>blank</a>"
                      "<a id=plain href='/b.html' style='display:block;height:150px;background:#cfc'>plain</a>"
                      "<a id=mail target=_blank href='mailto:x@example.com' style='display:block;height:150px'>mail</a>"),
                 {}};
    if (path == "/opener.html")
        return R{200, "text/html",
                 page("<title>opener</title>",
                      "<script>document.addEventListener('mousedown', function () {"
                      "  var w = window.open('/a.html', 'signin', 'width=420,height=330'); send('opened', !!w); });"
                      "</script><div style='width:100vw;height:100vh;background:#ccf'>open</div>"),
                 {}};
    // The icon links compete with each other. The media text has odd spacing and capitals, and
    // must still be read as the dark variant.
    if (path == "/icons.html")
        return R{200, "text/html",
                 page("<title>icons</title>"
                      "<link rel=apple-touch-icon href='/apple.png'>"
                      "<link rel=icon type=image/png href='/i.png'>"
                      "<link rel=icon href='/i.svg?v=1'>"
                      "<link rel=icon media='(prefers-color-scheme:  DARK)' href='/dark.png'>",
                      "icons"),
                 {}};
    if (path == "/apple-only.html")
        return R{200, "text/html", page("<title>apple</title><link rel=apple-touch-icon href='/apple.png'>", "x"), {}};
    if (path == "/plain.html") return R{200, "text/html", page("<title>plain</title>", "no icons"), {}};
    // The header says text/html on purpose: the image/png that the tests expect can then only come
    // from something other than this header.
    if (path == "/i.png" || path == "/dark.png" || path == "/apple.png" || path == "/favicon.ico")
        return R{200, "text/html", kPng + path, {}};
    if (path == "/i.svg") return R{200, "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'/>", {}};
    if (path == "/agent.html")
        return R{200, "text/html",
                 page("<title>agent</title>",
                      "<iframe id=same src='/frame.html'></iframe><iframe id=cross src='" + g_other->origin().replace(7, 9, "localhost") +
                          "/cross.html'></iframe>"),
                 {}};
    // The report is sent once all three frames have loaded, so one that is blocked means no
    // report. mark() is defined before the frames, as their onload handlers call it. The blob
    // frame is made by script because its address exists only at run time.
    if (path == "/frames.html")
        return R{200, "text/html",
                 page("<title>frames</title>",
                      "<script>var loaded = {}; function mark(k) { loaded[k] = true;"
                      "  if (loaded.srcdoc && loaded.data && loaded.blob) send('frames', loaded); }</script>"
                      "<iframe srcdoc='<p>own</p>' onload=\"mark('srcdoc')\"></iframe>"
                      "<iframe src='data:text/html,<p>data</p>' onload=\"mark('data')\"></iframe>"
                      "<script>var f = document.createElement('iframe'); f.onload = function () { mark('blob'); };"
                      "f.src = URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' }));"
                      "document.body.appendChild(f);</script>"),
                 {}};
    if (path == "/frame.html") return R{200, "text/html", page("<title>frame</title>", "frame"), {}};
    // A sign-in form in a frame; asked by message, it reports its values and the input events it saw.
    if (path == "/login-frame.html")
        return R{200, "text/html",
                 page("<title>login frame</title>",
                      "<form><input id=u name=username><input id=pw type=password></form><script>var seen = [];"
                      "document.addEventListener('input', function (e) { seen.push(e.target.id); }, true);"
                      "addEventListener('message', function (e) {"
                      "  send(e.data, { u: u.value, pw: pw.value, seen: seen.join(',') }); });</script>"),
                 {}};
    // A missing API becomes "absent" and a refused camera becomes a value, so that Promise.all
    // still gets through to send() and the test sees each result.
    if (path == "/cross.html")
        return R{200, "text/html",
                 page("", "<script>"
                          "var out = {};"
                          "var q = navigator.permissions ? navigator.permissions.query({ name: 'geolocation' })"
                          "  .then(function (s) { out.geolocation = s.state; }, function (e) { out.geolocation = 'error ' + e.name; })"
                          "  : Promise.resolve(out.geolocation = 'absent');"
                          "var n = window.Notification ? Notification.requestPermission().then(function (p) { out.notification = p; })"
                          "  : Promise.resolve(out.notification = 'absent');"
                          "var m = navigator.mediaDevices ? navigator.mediaDevices.getUserMedia({ video: true })"
                          "  .then(function () { out.camera = 'granted'; }, function (e) { out.camera = 'refused'; })"
                          "  : Promise.resolve(out.camera = 'absent');"
                          "Promise.all([q, n, m]).then(function () { send('cross', out); });"
                          "</script>"),
                 {}};
    // The query becomes part of the file name: ?agent gives got-agent.bin and ?user gives
    // got-user.bin. It is read from req.path, as path has already lost it.
    if (path == "/download.bin")
        return R{200, "application/octet-stream", "payload", {{"Content-Disposition", "attachment; filename=\"got-" + req.path.substr(req.path.find('?') + 1) + ".bin\""}}};
    return R{404, "text/plain", "not found", {}};
}

std::string at(const std::string& path) { return g_server->origin() + path; }

// This uses the same dispatcher object as the invoke handler set in main.
gui::Answer call(const std::string& cmd, json args = json::object()) {
    return gui::call(*g_app, *g_dispatcher, cmd, std::move(args));
}

// Null means "not yet", so scripts are written as a condition with null for its other branch. It
// tries 1200 times at 50 ms, about a minute plus the evaluations, then returns null. A script
// whose real answer is null would therefore look like a timeout.
json eval_until(fw::Webview& view, const std::string& script) {
    for (int i = 0; i < 1200; ++i) {
        auto v = eval_json(view, script);
        if (!v.is_null()) return v;
        std::this_thread::sleep_for(50ms);
    }
    return json();
}

// The result can be empty when the tab has no web view, so callers check it before use.
std::shared_ptr<fw::Webview> tab(const std::string& id) { return browser::view_of(*g_app, id); }

// The state event of a tab that matches, from `from` on.
std::optional<json> state_of(const std::string& id, const std::function<bool(const json&)>& match,
                             std::size_t from = 0, const char* name = "browser-state") {
    // The caller takes its position in the log before it acts, so an event that comes before the
    // wait starts is found and one from an earlier load is not mistaken for it.
    auto got = g_events.wait(
        [&](const std::string& n, const json& p) { return n == name && p.value("tabId", "") == id && match(p); },
        from);
    if (!got) return std::nullopt;
    return got->second;
}

// The pattern has to match the window title given to context_for in main.
std::string x_window() { return quorvy::testing::first_x_window("--onlyvisible --name '^browser test$'"); }

// Shows the tab at the address and waits for its load to finish.
void show_and_load(const std::string& id, const std::string& address) {
    // The position is taken before the command, because a quick load could finish before the wait
    // begins. A failed ASSERT leaves just this helper, and the calling test goes on.
    const auto from = g_events.size();
    auto r = call("browser_show", {{"bounds", bounds(0, 0, 800, 600)}, {"input", address}, {"tab", id}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    ASSERT_TRUE(state_of(id, [&](const json& p) { return p["loading"] == false && p["url"] == address; }, from))
        << address;
}

}  // namespace

// The tests share one program and its registry and run in the order written, so this one has to
// come before a tab is opened.
TEST(UserCommands, WithNoTabOpenTheyRefuseOrDoNothing) {
    // Commands that need a tab refuse, while placing and hiding succeed with nothing to do. Tab 77
    // is a well-formed id, so it gives "not open" rather than "bad tab id".
    struct Case {
        std::string cmd;
        json args;
        bool ok;
        json value;
    } cases[] = {
        {"browser_zoom", {{"level", 2}}, false, "The browser is not open."},
        {"browser_find", {{"text", "x"}, {"backwards", false}}, false, "The browser is not open."},
        {"browser_nav", {{"action", "back"}}, false, "The browser is not open."},
        {"browser_nav", {{"action", "back"}, {"tab", "77"}}, false, "The browser is not open."},
        {"browser_set_bounds", {{"bounds", bounds(0, 0, 10, 10)}}, true, nullptr},
        {"browser_hide", json::object(), true, nullptr},
        {"browser_devtools", json::object(), false, "DevTools are only in development builds."},
        {"browser_snapshot", json::object(), false, "not available on this platform"},
        {"browser_show", {{"bounds", bounds(0, 0, 10, 10)}, {"input", "javascript:alert(1)"}}, false,
         "That address can't be opened here."},
        {"browser_site_icon", {{"url", "http://localhost:3000/x"}}, true, nullptr},
        {"browser_site_icon", {{"url", "http://192.168.1.10/"}}, true, nullptr},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        EXPECT_EQ(r.ok, c.ok) << c.cmd << " " << r.value.dump();
        EXPECT_EQ(r.value, c.value) << c.cmd;
    }
    // The error has to name the missing argument; its exact wording is left open.
    auto missing = call("browser_show", json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("bounds"), std::string::npos) << missing.value.dump();
    // The refused commands, among them the show with a javascript address, must not leave a tab in
    // the registry.
    EXPECT_TRUE(browser::tabs::TABS().lock_ignoring_poison()->order.empty());
}

TEST(UserCommands, ShowCreatesTabOneAtItsBoundsAndReusesItWithoutReload) {
    // Taken before the first show, so that the event checks below cover the tab from its creation.
    const auto from = g_events.size();
    auto r = call("browser_show", {{"bounds", bounds(20, 30, 0, -5)}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, "1");
    auto view = tab("1");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->window_label(), "main");
    // The width of 0 and the height of -5 are both raised to 1. The page learns its size some time
    // after the command returns, hence the polling.
    EXPECT_EQ(eval_until(*view, "innerWidth === 1 && innerHeight === 1 ? true : null"), true);

    // Load and title events, in order, with exactly their members.
    r = call("browser_show", {{"bounds", bounds(0, 0, 600, 400)}, {"input", at("/a.html")}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, "1");
    auto done = state_of("1", [&](const json& p) { return p["loading"] == false && p["url"] == at("/a.html"); }, from);
    ASSERT_TRUE(done);
    // The engine may report the title after the load has finished.
    ASSERT_TRUE(state_of("1", [&](const json& p) { return p["title"] == "Page A"; }, from));
    std::vector<std::string> kinds;
    // The tab's own events are sorted into title, started and finished. Icon events are passed
    // over, as they come in their own time.
    for (const auto& [name, p] : g_events.since(from)) {
        if (name != "browser-state" || p["tabId"] != "1") continue;
        if (p.contains("favicon")) continue;
        if (p["title"] == "Page A") {
            // The title event carries null for the address and the loading state instead of
            // leaving them out, and a load event carries a null title.
            EXPECT_EQ(p.dump(), R"({"tabId":"1","url":null,"title":"Page A","loading":null})");
            kinds.push_back("title");
        } else if (p["url"] == at("/a.html")) {
            EXPECT_EQ(p.dump(), json({{"tabId", "1"}, {"url", at("/a.html")}, {"title", nullptr},
                                      {"loading", p["loading"]}}).dump());
            kinds.push_back(p["loading"] == true ? "started" : "finished");
        }
    }
    // At least a start, a finish and a title are needed. More than one start is accepted below,
    // but exactly one finish.
    ASSERT_GE(kinds.size(), 3u) << [] { std::string all; for (auto& [n, p] : g_events.since(0)) all += n + " " + p.dump() + "\n"; return all; }();
    EXPECT_EQ(kinds.front(), "started");
    EXPECT_EQ(std::ranges::count(kinds, "finished"), 1);
    // The iterators compare by position: the first finish has to lie after the first start.
    EXPECT_GT(std::ranges::find(kinds, "finished"), std::ranges::find(kinds, "started"));
    EXPECT_NE(std::ranges::find(kinds, "title"), kinds.end());

    // Shown again without input: moved and resized, the page is not reloaded.
    eval_json(*view, "window.mark = 'kept'");
    r = call("browser_show", {{"bounds", bounds(10, 10, 500, 300)}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, "1");
    // window.mark lives in the loaded document, so a reload would have lost it. The size is
    // checked in the same script, so the mark is read only once the new bounds have arrived.
    EXPECT_EQ(eval_until(*view, "innerWidth === 500 && innerHeight === 300 ? window.mark : null"), "kept");
}

TEST(UserCommands, FindZoomBackAndForward) {
    show_and_load("1", at("/find.html"));
    auto view = tab("1");
    // The search ignores case, and the match shows up as the page's selection.
    ASSERT_TRUE(call("browser_find", {{"text", "NEEDLE"}, {"backwards", false}}).ok);
    EXPECT_EQ(eval_until(*view, "String(getSelection()) || null"), "needle");
    // An empty text ends the search and clears that selection.
    ASSERT_TRUE(call("browser_find", {{"text", ""}, {"backwards", true}}).ok);
    EXPECT_EQ(eval_until(*view, "String(getSelection()) === '' ? true : null"), true);

    // A known width of 600 makes the zoom readable from innerWidth. Level 5 gives 200, so it was
    // cut to 3; level 0.1 gives about 2000, so it was raised to 0.3.
    ASSERT_TRUE(call("browser_set_bounds", {{"bounds", bounds(0, 0, 600, 400)}}).ok);
    ASSERT_TRUE(call("browser_zoom", {{"level", 5}}).ok);
    EXPECT_EQ(eval_until(*view, "innerWidth === 200 ? true : null"), true) << eval_json(*view, "[innerWidth, devicePixelRatio]").dump();
    ASSERT_TRUE(call("browser_zoom", {{"level", 0.1}}).ok);
    // The scaled width may be rounded, so a few pixels either way are accepted.
    EXPECT_EQ(eval_until(*view, "Math.abs(innerWidth - 2000) <= 3 ? true : null"), true) << eval_json(*view, "innerWidth").dump();
    // The later tests use this tab too and rely on the normal scale.
    ASSERT_TRUE(call("browser_zoom", {{"level", 1}}).ok);

    show_and_load("1", at("/b.html"));
    // The two loads above made the history: find.html, then b.html.
    ASSERT_TRUE(call("browser_nav", {{"action", "back"}}).ok);
    EXPECT_EQ(eval_until(*view, "location.pathname === '/find.html' ? true : null"), true);
    ASSERT_TRUE(call("browser_nav", {{"action", "forward"}, {"tab", "1"}}).ok);
    EXPECT_EQ(eval_until(*view, "location.pathname === '/b.html' ? true : null"), true);
    // The action names are matched exactly, capitals included.
    auto bad = call("browser_nav", {{"action", "Back"}});
    EXPECT_EQ(bad.value, "unknown browser action: Back");
}

TEST(UserCommands, BadTabIdsAreRefusedAndClosingTheActiveTabActivatesTheNextUserTab) {
    {
        // This registers an agent's tab with no web view behind it. The block releases the
        // registry's lock before the commands below need it.
        auto registry = browser::tabs::TABS().lock_ignoring_poison();
        registry->order.push_back("900");
        registry->owners.insert_or_assign("900", browser::Owner::chat("c1"));
    }
    // A letter, no text at all, and seven digits are malformed. "900" is well formed but belongs
    // to a chat, and these commands accept the user's tabs only.
    for (std::string bad : {"12a", "", "1234567", "900"}) {
        EXPECT_EQ(call("browser_show", {{"bounds", bounds(0, 0, 10, 10)}, {"tab", bad}}).value, "bad tab id") << bad;
        EXPECT_EQ(call("browser_close_tab", {{"tab", bad}}).value, "bad tab id") << bad;
        EXPECT_EQ(call("browser_nav", {{"action", "reload"}, {"tab", bad}}).value, "bad tab id") << bad;
    }
    browser::tabs::TABS().lock_ignoring_poison()->remove("900");
    // Leading zeros are still digits.
    EXPECT_EQ(call("browser_show", {{"bounds", bounds(0, 0, 10, 10)}, {"tab", "000123"}}).value, "000123");
    // Closing returns the tab that is active afterwards, here "1".
    EXPECT_EQ(call("browser_close_tab", {{"tab", "000123"}}).value, "1");

    ASSERT_EQ(call("browser_show", {{"bounds", bounds(0, 0, 400, 300)}, {"tab", "2"}}).value, "2");
    ASSERT_EQ(call("browser_show", {{"bounds", bounds(0, 0, 400, 300)}, {"tab", "3"}}).value, "3");
    // Showing tab 2 again makes it the active one without adding it twice, so closing it next has
    // to pass the activity on to tab 3.
    ASSERT_EQ(call("browser_show", {{"bounds", bounds(0, 0, 400, 300)}, {"tab", "2"}}).value, "2");
    auto closed = call("browser_close_tab", {{"tab", "2"}});
    EXPECT_EQ(closed.value, "3");
    // A view that can still be looked up counts as closed if it has lost its window label or its
    // address.
    EXPECT_FALSE(tab("2") && !tab("2")->window_label().empty() && tab("2")->url() != "");
    EXPECT_EQ(browser::tabs::active_tab(), "3");
    // A tab whose web view never existed still leaves the registry.
    browser::tabs::TABS().lock_ignoring_poison()->activate("55");
    EXPECT_EQ(call("browser_close_tab", {{"tab", "55"}}).value, "3");
    // This leaves tab 1 shown at full size for the tests that follow.
    ASSERT_EQ(call("browser_show", {{"bounds", bounds(0, 0, 800, 600)}, {"tab", "1"}}).value, "1");
}

TEST(Hooks, ARefusedNavigationReportsLoadingFalse) {
    auto view = tab("1");
    ASSERT_TRUE(view);
    const auto from = g_events.size();
    // The refusal is reported twice: navigate() returns failure to its caller, and the event tells
    // the front end that nothing is loading.
    auto went = view->navigate("file:///etc/hostname");
    EXPECT_FALSE(went);
    auto got = state_of("1", [](const json& p) { return p["loading"] == false && p["url"].is_null(); }, from);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->dump(), R"({"tabId":"1","url":null,"title":null,"loading":false})");
}

TEST(Hooks, FramesOfThePageOwnLoadAndTopLevelDataIsRefused) {
    show_and_load("1", at("/frames.html"));
    // The frames report in the order they loaded, which the page does not fix.
    const auto frames = g_reports.take("frames");
    // deep_equal compares without regard to the order of the members.
    EXPECT_TRUE(quorvy::common::json::deep_equal(frames, json({{"srcdoc", true}, {"data", true}, {"blob", true}})))
        << frames.dump();
    const auto from = g_events.size();
    eval_json(*tab("1"), "location.href = 'data:text/html,<p>top</p>'");
    // A refused navigation sends an event with no address. An ordinary load event names one, so
    // the two cannot be confused.
    auto got = state_of("1", [](const json& p) { return p["loading"] == false && p["url"].is_null(); }, from);
    ASSERT_TRUE(got);
    // The page that tried to leave is still in place.
    EXPECT_EQ(eval_json(*tab("1"), "location.pathname"), "/frames.html");
}

TEST(Hooks, BlankMiddleAndCtrlClicksAnnounceANewTabAndOpenNoWindow) {
    show_and_load("1", at("/links.html"));
    // Counted beforehand, so the last line can tell whether a click opened a window.
    const auto windows = g_app->windows().size();
    // The events are made by script: button 1 is the middle button. They bubble so that a listener
    // higher up in the document sees them, and are cancelable so that it can hold back the link's
    // own action.
    struct Click {
        std::string script, address;
    } clicks[] = {
        {"document.getElementById('blank').click()", at("/a.html")},
        {"document.getElementById('plain').dispatchEvent(new MouseEvent('auxclick', { button: 1, bubbles: true, cancelable: true }))",
         at("/b.html")},
        {"document.getElementById('plain').dispatchEvent(new MouseEvent('click', { ctrlKey: true, bubbles: true, cancelable: true }))",
         at("/b.html")},
    };
    for (const auto& c : clicks) {
        // The counter is read before the click, because announcing a new tab takes the next
        // number.
        const auto next = browser::tabs::TABS().lock_ignoring_poison()->counter + 1;
        const auto from = g_events.size();
        eval_json(*tab("1"), c.script);
        // The announcement has to carry both the predicted id and the link's resolved address.
        auto got = g_events.wait(
            [&](const std::string& n, const json& p) { return n == "browser-tab-opened" && p["url"] == c.address; }, from);
        ASSERT_TRUE(got) << c.script;
        EXPECT_EQ(got->second.dump(), json({{"tabId", std::to_string(next)}, {"url", c.address}}).dump());
    }
    // A mailto link with a target is the page's own.
    const auto from = g_events.size();
    eval_json(*tab("1"), "document.getElementById('mail').click()");
    EXPECT_EQ(eval_until(*tab("1"), "location.pathname"), "/links.html");
    for (const auto& [name, p] : g_events.since(from)) EXPECT_NE(name, "browser-tab-opened") << p.dump();
    EXPECT_EQ(g_app->windows().size(), windows);
}

TEST(Hooks, RealMiddleAndCtrlClicksAnnounceANewTab) {
    show_and_load("1", at("/links.html"));
    const auto xwin = x_window();
    ASSERT_FALSE(xwin.empty());
    // For xdotool, button 2 is the middle one. The second case holds ctrl down around a left
    // click.
    for (std::string how : {"click 2", "keydown ctrl click 1 keyup ctrl"}) {
        std::optional<std::pair<std::size_t, json>> got;
        // The first input may reach the window before the page is laid out.
        for (int i = 0; i < 10 && !got; ++i) {
            const auto from = g_events.size();
            // The point (100, 225) lies in the second block of the page, the plain link to
            // /b.html.
            quorvy::testing::command_output("xdotool mousemove --window " + xwin + " 100 225 " + how);
            // A try gets 4 seconds and there are at most 10. The position is taken anew for each,
            // so a wait covers just its own click.
            got = g_events.wait([&](const std::string& n, const json& p) { return n == "browser-tab-opened" && p["url"] == at("/b.html"); },
                                from, 4s);
        }
        ASSERT_TRUE(got) << how;
    }
    EXPECT_EQ(eval_json(*tab("1"), "location.pathname"), "/links.html");
}

TEST(Hooks, ASizedWindowOpenGetsASignInPopup) {
    show_and_load("1", at("/opener.html"));
    // window.open has to return a window object to the page, which is what the report of true
    // shows.
    eval_json(*tab("1"), "send('opened', !!window.open('/a.html', 'signin', 'width=420,height=330'))");
    EXPECT_EQ(g_reports.take("opened"), true);
    std::shared_ptr<fw::Window> popup;
    // The window may appear after the script has returned, so it is looked for 600 times at 100
    // ms, about a minute.
    for (int j = 0; j < 600 && !popup; ++j) {
        popup = g_app->get_window("browser-popup-1");
        if (!popup) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(popup);
    // The title is the host of the address being opened, not the title of the page.
    EXPECT_EQ(popup->title(), "127.0.0.1");
    // Destroyed here so that it does not stay open over the later tests.
    popup->destroy();
}

TEST(Icons, APageLoadReportsItsIcons) {
    // The SVG is chosen over the PNG and the touch icon, and the link with the media text gives
    // the dark one. With just a touch icon that is used, and with no link at all /favicon.ico.
    // dark is empty when the page names none.
    struct Case {
        std::string page, favicon, dark;
    } cases[] = {
        {"/icons.html",
         "data:image/svg+xml;base64," +
             quorvy::common::base64::encode(std::string_view("<svg xmlns='http://www.w3.org/2000/svg'/>")),
         "data:image/png;base64," + quorvy::common::base64::encode(kPng + "/dark.png")},
        {"/apple-only.html", "data:image/png;base64," + quorvy::common::base64::encode(kPng + "/apple.png"), ""},
        {"/plain.html", "data:image/png;base64," + quorvy::common::base64::encode(kPng + "/favicon.ico"), ""},
    };
    for (const auto& c : cases) {
        const auto from = g_events.size();
        show_and_load("1", at(c.page));
        // The icons come in an event of their own, with the address, title and loading state null.
        // faviconFor says which page they belong to.
        auto got = state_of("1", [](const json& p) { return p.contains("favicon"); }, from);
        ASSERT_TRUE(got) << c.page;
        EXPECT_EQ(got->dump(), json({{"tabId", "1"}, {"url", nullptr}, {"title", nullptr}, {"loading", nullptr},
                                     {"favicon", c.favicon}, {"faviconDark", c.dark}, {"faviconFor", at(c.page)}})
                                   .dump());
    }
}

namespace {
// Makes the tab with create_in, because browser_show refuses tabs that are not the user's. An
// empty result means creation failed, and callers check for it.
std::shared_ptr<fw::Webview> agent_tab(const std::string& id, const browser::Owner& owner, const std::string& address) {
    auto main = g_app->get_window("main");
    auto made = browser::create_in(*g_app, *main, id, *quorvy::browser::url::parse(address), {0, 0, 800, 600}, owner);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    if (!made) return nullptr;
    auto v = *made;
    // A complete document alone is not enough, as a new view may still answer from its initial
    // empty page, so the address is compared too. dump() turns it into a quoted script literal.
    const bool loaded = !eval_until(*v, "document.readyState === 'complete' && location.href === " +
                                            json(address).dump() + " ? true : null")
                             .is_null();
    EXPECT_TRUE(loaded) << address;
    return v;
}
}  // namespace

TEST(AgentTabs, TheLockdownRefusesInThePageAndInSameOriginFrames) {
    call("browser_hide");
    auto view = agent_tab("901", browser::Owner::chat("c1"), at("/agent.html"));
    ASSERT_TRUE(view);
    // outcome() calls its function inside then(), so a throw and a rejected promise both end up as
    // "name: message". The camera and the clipboard are called through their prototypes, so
    // replacing the method on the navigator's object alone would not pass. The same-origin frame
    // is checked through its own window.
    eval_json(*view, R"((function () {
  function outcome(p) {
    return Promise.resolve().then(function () { return p(); })
      .then(function () { return 'allowed'; }, function (e) { return e.name + ': ' + e.message; });
  }
  var frame = document.getElementById('same');
  var fw = frame.contentWindow;
  var out = {};
  try { new Notification('x'); out.notification = 'made'; } catch (e) { out.notification = e.name + ': ' + e.message; }
  out.permission = Notification.permission;
  out.openLocked = !Object.getOwnPropertyDescriptor(window, 'open').configurable;
  out.frameLocked = fw.__quorvyAgentLocked === true && frame.contentDocument.defaultView.__quorvyAgentLocked === true;
  Promise.all([
    // This engine may offer no credentials API at all.
    window.CredentialsContainer ? outcome(function () { return navigator.credentials.get({ publicKey: {} }); }) : 'absent',
    fw.CredentialsContainer ? outcome(function () { return fw.navigator.credentials.create({ publicKey: {} }); }) : 'absent',
    outcome(function () { return MediaDevices.prototype.getUserMedia.call(navigator.mediaDevices, { video: true }); }),
    outcome(function () { return Clipboard.prototype.readText.call(navigator.clipboard); }),
    Notification.requestPermission(),
    new Promise(function (done) {
      navigator.geolocation.getCurrentPosition(function () { done('position'); },
        function (e) { done(e.code + ' ' + e.message + ' ' + e.PERMISSION_DENIED); });
    }),
  ]).then(function (r) { out.results = r; send('lockdown', out); });
})())");
    auto got = g_reports.take("lockdown");
    const std::string refused = "NotAllowedError: Not available in an agent browser.";
    EXPECT_EQ(got["notification"], "TypeError: Notifications are not available in an agent browser.");
    EXPECT_EQ(got["permission"], "denied");
    EXPECT_EQ(got["openLocked"], true);
    EXPECT_EQ(got["frameLocked"], true);
    // The results keep the order of the list given to Promise.all: two for credentials, then
    // camera, clipboard, notification permission and position.
    ASSERT_EQ(got["results"].size(), 6u) << got.dump();
    // Both credential calls may be "absent", since the engine may have no such API.
    for (int i : {0, 1}) EXPECT_TRUE(got["results"][i] == refused || got["results"][i] == "absent") << got.dump();
    EXPECT_EQ(got["results"][2], refused);
    EXPECT_EQ(got["results"][3], refused);
    EXPECT_EQ(got["results"][4], "denied");
    // The text is the error's code, its message and its PERMISSION_DENIED constant: the code has
    // to equal that constant, 1.
    EXPECT_EQ(got["results"][5], "1 Not available in an agent browser. 1");
    // The cross-origin frame is out of the script's reach; the engine denies it.
    auto cross = g_reports.take("cross");
    EXPECT_EQ(cross["geolocation"], "denied") << cross.dump();
    // The camera may be refused or absent depending on the engine, so only "granted" is ruled out.
    EXPECT_NE(cross["camera"], "granted") << cross.dump();
    EXPECT_EQ(cross["notification"], "denied") << cross.dump();
    // A chat's tab keeps the engine's own confirm. The replaced dialogs are for scheduled runs.
    EXPECT_EQ(eval_json(*view, "window.confirm === Window.prototype.confirm || String(window.confirm).indexOf('[native code]') >= 0"), true);
    view->close();
}

TEST(AgentTabs, ScheduledRunsGetNoDialogsAndTheScriptsActOnce) {
    auto view = agent_tab("902", browser::Owner::run("r1"), at("/a.html"));
    ASSERT_TRUE(view);
    // The answers come at once and decline: false, null, and undefined from alert. undefined has
    // no JSON form, so it is compared inside the page.
    EXPECT_EQ(eval_json(*view, "[confirm('sure?'), prompt('name?'), alert('hi') === undefined]"),
              json::array({false, nullptr, true}));
    // The scripts have already run in this page. Running them again must leave one style element,
    // still first in its parent, with the dialogs and the lock unchanged.
    for (auto script : {browser::page_scripts::new_tab_links(), browser::page_scripts::scrollbars(),
                        browser::page_scripts::agent_lockdown(), browser::page_scripts::headless_dialogs()})
        eval_json(*view, std::string(script));
    EXPECT_EQ(eval_json(*view, "[document.querySelectorAll('style[data-quorvy=scrollbars]').length,"
                               " document.querySelector('style[data-quorvy]').parentNode.firstChild.getAttribute('data-quorvy'), confirm('again?'),"
                               " window.__quorvyAgentLocked]"),
              json::array({1, "scrollbars", false, true}));
    view->close();
}

TEST(AgentTabs, DownloadsAreRefusedInAgentTabsOnly) {
    namespace fs = std::filesystem;
    // HOME has to be set. The search covers the whole tree below it, so the test need not know the
    // download folder.
    const auto home = fs::path(std::getenv("HOME"));
    auto agent = agent_tab("903", browser::Owner::chat("c2"), at("/a.html"));
    ASSERT_TRUE(agent);
    eval_json(*agent, "location.href = '/download.bin?agent'");
    // A user tab's download goes ahead: once it has arrived, the agent's would have too.
    show_and_load("1", at("/a.html"));
    eval_json(*tab("1"), "location.href = '/download.bin?user'");
    bool user_file = false;
    // Looks for the file for about a minute. Directories that cannot be read are skipped, as they
    // would otherwise end the search with an exception.
    for (int i = 0; i < 600 && !user_file; ++i) {
        for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied))
            if (e.path().filename().string().starts_with("got-user")) user_file = true;
        if (!user_file) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(user_file);
    for (const auto& e : fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied))
        EXPECT_FALSE(e.path().filename().string().starts_with("got-agent")) << e.path();
    agent->close();
}

// Closing all tabs does not reset the counter: the next show without a tab id makes counter + 1,
// and browser_new_tab takes the number after that.
TEST(ZClosing, CloseClosesEveryTabAndTheNextShowStartsAFreshTab) {
    ASSERT_TRUE(call("browser_close").ok);
    EXPECT_TRUE(browser::tabs::TABS().lock_ignoring_poison()->order.empty());
    EXPECT_FALSE(browser::tabs::active_tab());
    const auto counter = browser::tabs::TABS().lock_ignoring_poison()->counter;
    auto r = call("browser_show", {{"bounds", bounds(0, 0, 300, 200)}});
    EXPECT_EQ(r.value, std::to_string(counter + 1));
    EXPECT_EQ(call("browser_new_tab").value, std::to_string(counter + 2));
}

// The fill script in a real page: two forms, inputs it must skip, a shadow
// root and a same-host frame, the page's input listeners; a host change and
// a silent page.
TEST(VaultFill, FillsTheSignInFieldsOfThePage) {
    show_and_load("1", at("/a.html"));
    auto view = tab("1");
    ASSERT_TRUE(view);
    // The fill must pick the usable text field before the password, here the email one. Around it
    // are a search form without a password, hidden, read-only and disabled fields, a name field
    // after the password and a second password in a shadow root.
    eval_json(*view, R"JS((function () {
      document.body.innerHTML =
        '<form id=search><input id=q name=q></form>' +
        '<form id=login><input id=hid name=user style="display:none"><input id=ro name=user readonly>' +
        '<input id=dis name=user disabled><input id=mail name=email type=email>' +
        '<input id=pw type=password><input id=after name=user></form><div id=host></div>';
      var root = document.getElementById('host').attachShadow({ mode: 'open' });
      root.innerHTML = '<input id=shadowpw type=password>';
      window.seen = [];
      document.addEventListener('input', function (e) { seen.push(e.target.id); }, true);
      return true;
    })())JS");
    const std::string host = "127.0.0.1";
    // The host goes into the script, so the page can be checked again at the moment of filling.
    auto filled = browser::vault_fill::run_fill(*view, browser::vault_fill::fill_script(host, "ann", "s3cret"));
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_TRUE(filled->user);
    EXPECT_TRUE(filled->pw);
    // The list of input events shows that the page's listeners were told of both fields, user name
    // first, and that no other field was touched.
    EXPECT_EQ(eval_json(*view, "[q.value, hid.value, ro.value, dis.value, mail.value, pw.value, after.value,"
                               " host.shadowRoot.getElementById('shadowpw').value, seen.join(',')]"),
              json({"", "", "", "", "ann", "s3cret", "", "", "mail,pw"}));

    // Both fields are emptied, so a value found later could only come from the next fill.
    eval_json(*view, "pw.value = ''; mail.value = ''; true");
    auto moved = browser::vault_fill::run_fill(*view, browser::vault_fill::fill_script("other.test", "ann", "x"));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "No sign-in field found on this page.");
    EXPECT_EQ(eval_json(*view, "pw.value + mail.value"), "");

    // The script keeps the page busy for 3 seconds while the caller waits 200 ms, so the answer
    // comes too late.
    auto silent = browser::vault_fill::run_fill(
        *view, "(function () { var t = Date.now() + 3000; while (Date.now() < t) {} return '{}'; })()", 200ms);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "The page did not answer (still loading?). Try again.");
    // Waits for the busy loop to end, so that the next test starts with a page that answers.
    EXPECT_EQ(eval_until(*view, "true"), true);
}

// Sign-in fields inside an open shadow root and a same-host frame are filled;
// a frame of another origin on the same host, placed first, is not touched.
TEST(VaultFill, ReachesShadowRootsAndSameHostFramesButNotForeignFrames) {
    show_and_load("1", at("/a.html"));
    auto view = tab("1");
    ASSERT_TRUE(view);
    namespace vf = browser::vault_fill;
    // An event from inside a shadow root appears at the document with the host as its target, so
    // the listener takes the real field from composedPath().
    eval_json(*view, R"JS((function () {
      document.body.innerHTML = '<div id=host></div>';
      host.attachShadow({ mode: 'open' }).innerHTML =
        '<form><input id=u name=username><input id=pw type=password></form>';
      window.seen = [];
      document.addEventListener('input', function (e) { seen.push(e.composedPath()[0].id); }, true);
      return true;
    })())JS");
    auto filled = vf::run_fill(*view, vf::fill_script("127.0.0.1", "ann", "s3cret"));
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_TRUE(filled->user && filled->pw);
    EXPECT_EQ(eval_json(*view, "[host.shadowRoot.getElementById('u').value, host.shadowRoot.getElementById('pw').value,"
                               " seen.join(',')]"),
              json({"ann", "s3cret", "u,pw"}));

    // The foreign frame differs from the page by port alone, so comparing hosts would let it
    // through. It comes first, so a fill that stopped at the first form would pick it.
    eval_json(*view, "document.body.innerHTML = \"<iframe id=foreign src='" + g_other->origin() +
                         "/login-frame.html'></iframe><iframe id=same src='/login-frame.html'></iframe>\";"
                         "window.loaded = 0; foreign.onload = same.onload = function () { loaded++; }; true");
    // Both frames must have loaded, or the fill could find just one of them.
    ASSERT_EQ(eval_until(*view, "loaded === 2 ? true : null"), true);
    filled = vf::run_fill(*view, vf::fill_script("127.0.0.1", "ann", "s3cret"));
    ASSERT_TRUE(filled) << filled.error();
    EXPECT_EQ(eval_json(*view, "var d = same.contentDocument; [d.getElementById('u').value, d.getElementById('pw').value,"
                               " same.contentWindow.seen.join(',')]"),
              json({"ann", "s3cret", "u,pw"}));
    // With only the foreign frame left there is nothing to fill.
    eval_json(*view, "same.remove(); true");
    auto none = vf::run_fill(*view, vf::fill_script("127.0.0.1", "ann", "s3cret"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No sign-in field found on this page.");
    // The page cannot read a frame of another origin, so the frame is asked by message. It posts
    // to its own server, but both servers put reports into g_reports.
    eval_json(*view, "foreign.contentWindow.postMessage('foreign', '*'); true");
    EXPECT_EQ(g_reports.take("foreign"), (json{{"u", ""}, {"pw", ""}, {"seen", ""}}));
}

namespace {

constexpr const char* kVaultPass = "tangerine orbit cascade";

// The program's vault, made once and unlocked through its commands.
void unlock_vault() {
    // The vault lives as long as the program, so it is created on the first call and later calls
    // just unlock it. Commit needs the handle that prepare returned.
    static bool made = false;
    if (!made) {
        auto prepared = call("vault_bootstrap_prepare", {{"passphrase", kVaultPass}, {"confirm", kVaultPass}});
        ASSERT_TRUE(prepared.ok) << prepared.value.dump();
        auto committed = call("vault_bootstrap_commit", {{"handle", prepared.value["handle"]}});
        ASSERT_TRUE(committed.ok) << committed.value.dump();
        made = true;
    }
    auto r = call("vault_unlock_with_secret", {{"secret", kVaultPass}});
    ASSERT_TRUE(r.ok) << r.value.dump();
}

// Returns the id of the new item, or an empty text after recording a failure, as ASSERT cannot be
// used here.
std::string put_login(const std::string& name, json data) {
    auto r = call("vault_put_item", {{"item", {{"type", "password"}, {"name", name}, {"data", std::move(data)}}}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.ok ? r.value.value("id", "") : "";
}

}  // namespace

// The two commands on the active tab, against a real vault: the page site's
// logins in order, a fill seen by the page, another site's login refused;
// locked, the list says so and a fill is refused.
TEST(VaultFill, CommandsListAndFillTheLoginsOfTheActivePage) {
    show_and_load("1", at("/a.html"));
    auto view = tab("1");
    ASSERT_TRUE(view);
    eval_json(*view, "document.body.innerHTML = '<form><input id=u name=username><input id=pw type=password></form>'; true");
    unlock_vault();
    // An ASSERT inside unlock_vault leaves that function alone, so the test has to stop itself.
    if (HasFatalFailure()) return;
    // "b" is stored first but expected second, so the list does not follow the order of creation.
    // "A" has no port and another path, and still counts as this site's login.
    const auto b = put_login("b", {{"url", at("/login")}, {"username", "bee"}, {"password", "pw-b"}});
    const auto a = put_login("A", {{"url", "http://127.0.0.1/"}});
    const auto other = put_login("other", {{"url", "https://other.test"}, {"password", "x"}});

    auto list = call("browser_vault_logins");
    ASSERT_TRUE(list.ok) << list.value.dump();
    EXPECT_EQ(list.value["locked"], false);
    std::vector<json> mine;
    // The vault is shared with other tests, so their logins are filtered out. The foreign one is
    // let through the filter: if the list wrongly held it, the comparison would fail.
    for (const auto& l : list.value["logins"])
        if (l["id"] == a || l["id"] == b || l["id"] == other) mine.push_back(l);
    // A login without a user name gives null, and no password appears in the list.
    EXPECT_EQ(json(mine), json({{{"id", a}, {"name", "A"}, {"username", nullptr}},
                                {{"id", b}, {"name", "b"}, {"username", "bee"}}}));

    auto filled = call("browser_vault_fill", {{"id", b}});
    ASSERT_TRUE(filled.ok) << filled.value.dump();
    EXPECT_EQ(filled.value, (json{{"username", true}, {"password", true}}));
    EXPECT_EQ(eval_json(*view, "[u.value, pw.value]"), json({"bee", "pw-b"}));
    auto foreign = call("browser_vault_fill", {{"id", other}});
    EXPECT_FALSE(foreign.ok);
    EXPECT_EQ(foreign.value, "This login belongs to another website.");

    // On a locked vault the list is an ordinary answer with locked set, while the fill is an
    // error. The vault stays locked, so a later test has to unlock it again.
    ASSERT_TRUE(call("vault_lock").ok);
    EXPECT_EQ(call("browser_vault_logins").value, (json{{"locked", true}, {"logins", json::array()}}));
    auto locked = call("browser_vault_fill", {{"id", b}});
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(locked.value, "vault_locked");
}

namespace {

namespace pk = browser::passkey;

// Builds a request of tab 1 as if its page had made it. seq is the page's own number for the
// request and comes back with the answer; the id used by the commands is separate.
pk::Pending passkey_request(const std::string& origin, const std::string& kind, std::uint64_t seq) {
    pk::Pending p;
    p.label = browser::tabs::label_of("1");
    p.origin = origin;
    p.kind = kind;
    p.seq = seq;
    p.request = {{"challengeB64u", "AAAAAAAAAAAAAAAAAAAAAA"},
                 {"user", {{"idB64u", "AQID"}, {"name", "ann"}}},
                 {"pubKeyCredParams", {-7}}};
    return p;
}

// Puts the request straight into the pending map. The lock is released on return, before a command
// needs it.
void wait_for_answer(std::uint64_t id, pk::Pending p) {
    auto lock = pk::pending_lock();
    pk::pending_entries().insert_or_assign(id, std::move(p));
}

bool still_waiting(std::uint64_t id) {
    auto lock = pk::pending_lock();
    return pk::pending_entries().contains(id);
}

Answer respond(std::uint64_t id, const char* action) {
    return call("browser_passkey_respond", {{"id", id}, {"answer", {{"action", action}}}});
}

// Collects the answers the page is given.
const char* kAnswerHook = "window.got = []; window.__quorvyPk = function (seq, a) { got.push([seq, a]); }; true";

}  // namespace

// An answer reaches the page only while its tab is still on the request's origin.
TEST(PasskeyAnswers, DroppedForATabThatLeftTheOrigin) {
    show_and_load("1", at("/a.html"));
    // The request is made on the first server's origin, and then the tab moves to the other port,
    // which is another origin.
    wait_for_answer(60, passkey_request(g_server->origin(), "get", 1));
    show_and_load("1", g_other->origin() + "/a.html");
    auto view = tab("1");
    ASSERT_TRUE(view);
    // Installed after the load, because a navigation would have dropped it.
    eval_json(*view, kAnswerHook);
    // The second request fits the current page and serves as a marker: it is answered after the
    // first, so once its answer has arrived the first one has been dropped.
    wait_for_answer(61, passkey_request(g_other->origin(), "get", 2));
    ASSERT_TRUE(respond(60, "deny").ok);
    ASSERT_TRUE(respond(61, "native").ok);
    EXPECT_EQ(eval_until(*view, "got.length ? got : null"), json::parse(R"([[2,{"status":"fallback"}]])"));
    EXPECT_FALSE(still_waiting(60));
}

// Retried on an unlocked vault: a registration prompts again with the site's
// logins to attach it to; a sign-in with no passkey to offer falls back.
TEST(PasskeyAnswers, RetryOnAnUnlockedVault) {
    // The id of a passkey's site has to be a domain, so the page is opened as localhost instead of
    // by its numeric address.
    const std::string origin = std::string(g_server->origin()).replace(7, 9, "localhost");
    show_and_load("1", origin + "/a.html");
    auto view = tab("1");
    ASSERT_TRUE(view);
    eval_json(*view, kAnswerHook);
    unlock_vault();
    if (HasFatalFailure()) return;
    const auto item = put_login("local site", {{"url", origin}, {"username", "ann"}, {"password", "x"}});

    // Taken before the retry, so that only the prompt it causes is found.
    const auto from = g_events.size();
    wait_for_answer(70, passkey_request(origin, "create", 1));
    ASSERT_TRUE(respond(70, "retry").ok);
    // A retried registration keeps its entry, as the new prompt still has to be answered.
    EXPECT_TRUE(still_waiting(70));
    auto prompt = g_events.wait(
        [](const std::string& n, const json& p) { return n == pk::kRequestEvent && p["id"] == 70; }, from);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->second["locked"], false);
    EXPECT_EQ(prompt->second["rpId"], "localhost");
    EXPECT_EQ(prompt->second["userName"], "ann");
    bool offered = false;
    // Logins stored by other tests may be offered too, so this one is looked for among them.
    for (const auto& c : prompt->second["candidates"]) offered = offered || c["itemId"] == item;
    EXPECT_TRUE(offered) << prompt->second.dump();

    // With no passkey to offer, the sign-in is settled at once: its entry goes and the page is
    // told to fall back. Request 70 is still open, yet the page has got just this one answer.
    wait_for_answer(71, passkey_request(origin, "get", 2));
    ASSERT_TRUE(respond(71, "retry").ok);
    EXPECT_FALSE(still_waiting(71));
    EXPECT_EQ(eval_until(*view, "got.length ? got : null"), json::parse(R"([[2,{"status":"fallback"}]])"));
    // Leaves neither a pending request nor an open vault behind.
    EXPECT_TRUE(respond(70, "deny").ok);
    ASSERT_TRUE(call("vault_lock").ok);
}

// A tab's page runs with the engine's own heap sizing: its web process starts
// with the user's environment (which holds neither variable here), and only
// the window's own page, the console, gets the console's sizing.
TEST(TabProcess, HoldsNoneOfTheConsolesHeapSizing) {
    const std::string id = call("browser_new_tab").value.get<std::string>();
    auto r = call("browser_show", {{"bounds", bounds(0, 0, 600, 400)}, {"input", at("/a.html")}, {"tab", id}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    auto view = tab(id);
    ASSERT_TRUE(view);
    // The title proves that the page has been loaded, so its web process is running when the
    // processes are listed.
    ASSERT_EQ(eval_until(*view, "document.title === 'Page A' ? true : null"), true);
    const auto pids = quorvy::test::web_processes();
    // One process for the console's page and at least one for tabs.
    ASSERT_GE(pids.size(), 2u) << "the tab has no web process of its own";
    int sized = 0;
    for (int pid : pids) {
        const auto vars = quorvy::test::environ_of(pid);
        if (vars.contains("JSC_forceRAMSize")) ++sized;
        // The two variables must be set together or not at all in each process.
        EXPECT_EQ(vars.contains("JSC_forceRAMSize"), vars.contains("JSC_largeHeapSize")) << pid;
    }
    // Exactly one process may have the sizing, however many tabs the earlier tests left open.
    EXPECT_EQ(sized, 1) << "of " << pids.size() << " web processes";
}

int main(int argc, char** argv) {
    // This comes before anything else, so that the servers and the program are set up in the
    // process that has the display.
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    // serve() reads g_other when it builds /agent.html, so both servers exist before a page is
    // loaded.
    g_other = std::make_unique<quorvy::test::LocalHttpServer>(serve);
    g_server = std::make_unique<quorvy::test::LocalHttpServer>(serve);
    // The program's own command table and dispatcher.
    g_dispatcher = std::make_unique<lib::Dispatcher>(lib::make_command_table());

    fw::Builder builder;
    // The vault and the account database, as the program has them.
    builder.manage(fw::make_shared_state<quorvy::vault::VaultState>(quorvy::vault::init_state()));
    builder.setup([](fw::AppHandle& app) -> std::expected<void, std::string> {
        quorvy::sync::init(app);
        return {};
    });
    quorvy::vault::KdfCostRule cheap;  // Argon2id costs cheap enough for a test
    // The calibration gives fixed numbers instead of measuring, and the rule's own memory and time
    // are set to the same 16 and 2.
    cheap.calibrate = [] { return quorvy::vault::KdfParams{16, 2, 1}; };
    cheap.memory_kib = 16;
    cheap.min_time = 2;
    quorvy::vault::set_kdf_cost_rule(cheap);
    builder.invoke_handler([](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        return (*g_dispatcher)(app, req, res);
    });
    auto context = gui::context_for("BrowserTest", "browser test", g_assets);

    quorvy::testing::GuiRun run;
    run.ready = [] {
        // The listeners are added before the tests start, so the log holds the events from the
        // first tab on. Each keeps its own copy of the name, as it outlives the loop.
        for (const char* name : {"browser-state", "browser-agent-state", "browser-tab-opened", "browser-passkey-request"})
            g_app->listen(name, [name = std::string(name)](const json& p) { g_events.put(name, p); });
        return gui::main_window_shown(*g_app);
    };
    run.not_ready = "the main window never came up";
    run.on_run_event = [](fw::AppHandle&, const fw::RunEvent& e) {
        // The browser is shut down from the exit event, while the application is still there.
        if (e.kind == fw::RunEvent::Kind::Exit) browser::shutdown();
    };
    const int rc = quorvy::testing::run_gui_tests(builder, std::move(context), g_app, std::move(run));
    // The servers stop after the program has ended, because open tabs may load from them until
    // then.
    g_server.reset();
    g_other.reset();
    return rc;
}
