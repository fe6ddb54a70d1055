// Child web views in the GTK backend with real pages from a loopback server:
// placement over the window's page with input beside them reaching that page,
// moves between windows with the page alive (also in the off-screen host),
// page scripts, scripts with results, popups of related views, and pages in
// child views that reach neither the command channel nor any of the
// application's schemes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "local_http_server.hpp"
#include "reports.hpp"
#include "support/command_output.hpp"
#include "support/x_window.hpp"
#include "support/gui_run.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>front end</title><script src="/front.js"></script></head>
<body style="margin:0; background:#eef"></body></html>)";

// A file of its own because the policy in test_context has script-src 'self', under which an
// inline script in the page would not run. The `boot` report tells main's ready step that the
// front end and its command channel work.
constexpr const char* kFrontJs = R"(
window.report = function (key, value) { return __QUORVY__.invoke('report', { key: key, value: value }); };
document.addEventListener('mousedown', function (e) { report('front-click', { x: e.clientX, y: e.clientY }); });
document.addEventListener('DOMContentLoaded', function () { report('boot', true); });
)";

class TestAssets final : public fw::AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        {
            // Every key asked for is noted, found or not, so a test can count the loads of the
            // front end. The method is const, hence the mutable members.
            std::lock_guard lock(mutex);
            asked.emplace_back(key);
        }
        if (key == "/index.html") return kIndexHtml;
        if (key == "/front.js") return kFrontJs;
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
    mutable std::mutex mutex;
    mutable std::vector<std::string> asked;
};

quorvy::test::Reports g_reports;
TestAssets g_assets;
fw::App* g_app = nullptr;
// Set in main before the tests run, since at() reads the port from it, and reset there once they
// are over.
std::unique_ptr<quorvy::test::LocalHttpServer> g_server;

// What the application's handlers saw, gathered over the whole run and never cleared: a stray call
// in an earlier test also shows up in the later checks. Handlers and tests both take the mutex.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> command_views;  // web views whose calls reached a handler
    std::vector<std::string> scheme_calls;   // scheme: url of every custom-scheme request served
    std::vector<fw::NewWindowRequest> new_windows;
} g_seen;

// Pages report with a POST to /report?<key>.
const char* kReportJs = "function send(key, value) { return fetch('/report?' + key, { method: 'POST', body: "
                        "JSON.stringify(value) }); }";

// The script with send() stands in the head, so scripts in the body can call it as soon as they
// are parsed.
std::string page(const std::string& body) {
    return std::string("<!doctype html><html><head><meta charset=utf-8><script>") + kReportJs + "</script></head>" +
           "<body style='margin:0'>" + body + "</body></html>";
}

// Called on the server's connection threads, several at once; it touches only g_reports, which has
// its own lock.
quorvy::test::HttpResponse serve(const quorvy::test::HttpRequest& req) {
    using R = quorvy::test::HttpResponse;
    if (req.method == "POST" && req.path.starts_with("/report?")) {
        // The key is what follows the 8 characters of `/report?`, so `/report?size` is stored
        // under `size`. Parsing without exceptions turns a malformed body into a discarded value,
        // which then fails the test's comparison.
        g_reports.put(req.path.substr(8), json::parse(req.body, nullptr, false));
        return R{200, "text/plain", "ok", {}};
    }
    if (req.path == "/size.html")
        return R{200, "text/html",
                 page("<script>addEventListener('load', function () { send('size', innerWidth + 'x' + innerHeight); });"
                      "document.addEventListener('mousedown', function (e) {"
                      "  send('tab-click', { x: e.clientX, y: e.clientY }); });</script>"),
                 {}};
    if (req.path == "/counter.html")
        return R{200, "text/html", page("<script>window.count = 0; setInterval(function () { count++; }, 10);</script>"), {}};
    if (req.path == "/scripts.html")
        return R{200, "text/html",
                 page("<script>send('top', { early: window.__early === true, runs: window.__runs });</script>"
                      "<iframe src='/frame.html'></iframe>"),
                 {}};
    // An undefined `runs` is sent as null because JSON.stringify would drop the member, and the
    // test could not compare it.
    if (req.path == "/frame.html")
        return R{200, "text/html", page("<script>send('frame', { runs: window.__runs === undefined ? null : window.__runs });</script>"), {}};
    // The window is opened from within a mousedown, as a user's action, and asks for a size. The
    // marker and the listener are set by the same script, so once the marker can be read the page
    // is ready for the click.
    if (req.path == "/opener.html")
        return R{200, "text/html",
                 page("<script>window.marker = 'from the opener';"
                      "document.addEventListener('mousedown', function () {"
                      "  var w = window.open('/popup.html', 'signin', 'width=420,height=330');"
                      "  send('opened', { got: !!w }); });"
                      "window.addEventListener('message', function (e) { send('opener-message', e.data); });</script>"
                      "<div style='width:100vw;height:100vh;background:#cfc'>open</div>"),
                 {}};
    if (req.path == "/popup.html")
        return R{200, "text/html",
                 page("<script>var o = window.opener;"
                      "send('popup', { opener: !!o, marker: o ? o.marker : null });"
                      "if (o) o.postMessage('hello from the popup', '*');</script>"),
                 {}};
    // Tries the command channel and the application's schemes, first with five fetches and then
    // with three frames. A failed fetch becomes `refused` instead of rejecting, and a frame that
    // never loads settles after 1500 ms, so one blocked address does not hold back the whole
    // report.
    if (req.path == "/probe.html")
        return R{200, "text/html", page(R"(<script>
function attempt(url, init) {
  return fetch(url, init).then(function (r) { return 'read ' + r.status; }, function () { return 'refused'; });
}
function frame(url) {
  return new Promise(function (done) {
    var f = document.createElement('iframe'); f.src = url; f.onload = function () { done('loaded'); };
    document.body.appendChild(f); setTimeout(function () { done('timeout'); }, 1500);
  });
}
Promise.all([
  attempt('ipc://localhost/sync_echo', { method: 'POST', body: '{}' }),
  attempt('http://ipc.localhost/sync_echo', { method: 'POST', body: '{}' }),
  attempt('quorvy-app://localhost/index.html'),
  attempt('drive-preview://localhost/x'),
  attempt('artifact://localhost/x'),
  frame('quorvy-app://localhost/index.html'),
  frame('drive-preview://localhost/frame'),
  frame('artifact://localhost/frame'),
]).then(function (r) { send('probe', { results: r, bridge: typeof window.__QUORVY__ }); });
</script>)"),
                 {}};
    return R{404, "text/plain", "not found", {}};
}

std::string at(const std::string& path) { return g_server->origin() + path; }

bool handle_command(fw::AppHandle&, fw::InvokeRequest& req, const fw::Resolver& resolver) {
    // The front end's own reports come through here and are not noted in command_views. Any other
    // command is, with the label of the view that sent it, so an empty list means that no view got
    // one through.
    if (req.cmd == "report") {
        g_reports.put(req.args.value("key", ""), req.args.value("value", json()));
        resolver.resolve(nullptr);
        return true;
    }
    std::lock_guard lock(g_seen.mutex);
    g_seen.command_views.push_back(req.webview_label);
    resolver.resolve("ok");
    return true;
}

// Answers with 200 and some content, so a request that gets through is plainly a success to the
// page as well as an entry in scheme_calls.
fw::SchemeHandler recording(std::string scheme) {
    return [scheme](fw::AppHandle&, fw::SchemeRequest req, fw::SchemeResponder responder) {
        {
            std::lock_guard lock(g_seen.mutex);
            g_seen.scheme_calls.push_back(scheme + " " + req.url);
        }
        responder.respond(fw::SchemeResponse{200, {{"Content-Type", "text/plain"}}, "scheme content"});
    };
}

fw::Context test_context() {
    fw::Context c;
    c.config.product_name = "WebviewTest";
    c.config.version = "0.0.1";
    c.config.identifier = "com.quorvy.webviewtest";
    c.config.security.csp = "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
    fw::WindowConfig w;
    w.label = "main";
    // x_window() finds the window by exactly this title; change both together.
    w.title = "webview test";
    w.width = 900;
    w.height = 640;
    c.config.windows.push_back(w);
    c.assets = &g_assets;
    return c;
}

std::shared_ptr<fw::Window> window(const std::string& label) { return g_app->get_window(label); }

// Gives null both when the window is missing and when the view is refused, but only the refusal
// records a failure here, so callers assert on the result.
std::shared_ptr<fw::Webview> add(const std::string& window_label, fw::WebviewConfig config) {
    auto w = window(window_label);
    if (!w) return nullptr;
    auto made = w->add_webview(config);
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : nullptr;
}

// The script's result as JSON, waited for on this thread.
json eval_json(fw::Webview& view, const std::string& script) {
    // Shared with the callback, which may still fire after the wait below has given up and this
    // function has returned.
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto result = done->get_future();
    view.eval(script, [done](std::expected<std::string, std::string> r) { done->set_value(std::move(r)); });
    // Distinct from null, so eval_until stops on a page that does not answer instead of waiting 20
    // s on each of its rounds. A script's error, given as an object below, ends the polling in the
    // same way.
    if (result.wait_for(20s) != std::future_status::ready) return json("no answer");
    auto r = result.get();
    if (!r) return json{{"error", json(r.error())}};
    return json::parse(*r, nullptr, false);
}

// Polls the page until the script gives a value other than null.
json eval_until(fw::Webview& view, const std::string& script) {
    // 400 rounds with 25 ms between them make about 10 s, plus the time the scripts take. Null at
    // the end means the condition never held.
    for (int i = 0; i < 400; ++i) {
        auto v = eval_json(view, script);
        if (!v.is_null()) return v;
        std::this_thread::sleep_for(25ms);
    }
    return json();
}

std::string x_window() { return quorvy::testing::first_x_window("--onlyvisible --name '^webview test$'"); }

// The coordinates are relative to the X window, not the screen. The click is a real X event, so it
// passes through the window's own routing between the front end and the view over it.
void click(const std::string& xwin, int x, int y) {
    quorvy::testing::command_output("xdotool mousemove --window " + xwin + " " + std::to_string(x) + " " +
                                    std::to_string(y) + " click 1");
}

// Clicks until the page reports the click under `key` (the desktop may route
// the first click before a change of the window's layout has reached it).
json click_until(const std::string& xwin, int x, int y, const std::string& key) {
    // Up to ten clicks with 3 s for each report, 30 s in all. Reports keeps one value per key, so
    // repeated clicks do not pile up, though a late one may remain after the return.
    for (int i = 0; i < 10; ++i) {
        click(xwin, x, y);
        auto v = g_reports.wait_take(key, 3s);
        if (!v.is_null()) return v;
    }
    ADD_FAILURE() << "no report `" << key << "` after ten clicks";
    return json();
}

}  // namespace

TEST(GtkWebview, TabOverTheFrontEndTakesOnlyItsOwnInput) {
    fw::WebviewConfig c;
    c.label = "tab-size";
    c.url = at("/size.html");
    c.position = {-50, 100};
    c.size = {0, 0};
    auto tab = add("main", c);
    ASSERT_TRUE(tab);
    // A view given no size still loads its page, which sees a 1 by 1 viewport. The report is sent
    // on load, so the page is running from here on.
    EXPECT_EQ(g_reports.take("size"), "1x1");
    EXPECT_EQ(tab->window_label(), "main");
    EXPECT_EQ(g_app->get_webview("tab-size"), tab);

    ASSERT_TRUE(tab->set_size({400, 300}));
    ASSERT_TRUE(tab->set_position({-50, 100}));
    // Waits until the page itself sees the new size; a click sent earlier could meet the old
    // layout.
    EXPECT_EQ(eval_until(*tab, "innerWidth === 400 && innerHeight === 300 ? true : null"), true);
    const auto xwin = x_window();
    ASSERT_FALSE(xwin.empty());
    // Beside the tab: the front end gets the click.
    auto front = click_until(xwin, 600, 300, "front-click");
    // The tab spans x from -50 to 350 and y from 100 to 400, so 600, 300 lies beside it. The front
    // end fills the window from its corner and sees the same x.
    EXPECT_EQ(front["x"], 600) << front.dump();
    EXPECT_FALSE(g_reports.has("tab-click"));
    // On the tab: the tab's page gets it, in its own coordinates (x from -50).
    auto inside = click_until(xwin, 100, 200, "tab-click");
    // The tab's left edge is at -50 and its top at 100, so the click at 100, 200 is at 100 + 50 =
    // 150 and 200 - 100 = 100 in its page.
    EXPECT_EQ(inside["x"], 150) << inside.dump();
    EXPECT_EQ(inside["y"], 100) << inside.dump();
    EXPECT_FALSE(g_reports.try_take("front-click"));

    // Hidden, the front end gets the clicks there too.
    tab->hide();
    EXPECT_EQ(click_until(xwin, 100, 200, "front-click")["x"], 100);
    EXPECT_FALSE(g_reports.try_take("tab-click"));
    tab->close();
    EXPECT_FALSE(g_app->get_webview("tab-size"));
}

TEST(GtkWebview, PageMovedToAnotherWindowAndBackKeepsRunning) {
    fw::WebviewConfig c;
    c.label = "tab-counter";
    c.url = at("/counter.html");
    c.size = {1280, 800};
    // Starts in the off-screen window that main's ready step creates before any test runs.
    auto tab = add("agent-host", c);
    ASSERT_TRUE(tab);
    // Off screen, the page still runs.
    auto first = eval_until(*tab, "window.count > 5 ? count : null");
    ASSERT_TRUE(first.is_number()) << first.dump();
    ASSERT_TRUE(tab->move_to(*window("main")));
    EXPECT_EQ(tab->window_label(), "main");
    ASSERT_TRUE(tab->set_size({300, 200}));
    // The last count goes into the script as a number: after 7 it asks for a count above 7 + 5, so
    // 13 or more. The timer must therefore be running in the new window.
    auto second = eval_until(*tab, "window.count > " + first.dump() + " + 5 ? count : null");
    ASSERT_TRUE(second.is_number()) << second.dump();
    ASSERT_TRUE(tab->move_to(*window("agent-host")));
    auto third = eval_until(*tab, "window.count > " + second.dump() + " + 5 ? count : null");
    EXPECT_TRUE(third.is_number()) << third.dump();
    EXPECT_EQ(tab->url(), at("/counter.html"));
    tab->close();
}

TEST(GtkWebview, ScriptsGiveTheirResultAsJson) {
    fw::WebviewConfig c;
    c.label = "tab-eval";
    c.url = at("/counter.html");
    c.size = {200, 100};
    auto tab = add("agent-host", c);
    ASSERT_TRUE(tab);
    // Waits for the counter page's own script, so the scripts below run in that page and not in
    // whatever the view held before it loaded.
    eval_until(*tab, "window.count > 0 ? true : null");
    EXPECT_EQ(eval_json(*tab, "1 + 1"), 2);
    // Nested values and a character beyond ASCII come back intact; both sides are compared as
    // parsed JSON, so spacing and escapes do not matter.
    EXPECT_EQ(eval_json(*tab, "({ a: 'x\u00e9', b: [true, null] })"), json::parse(R"({"a":"x\u00e9","b":[true,null]})"));
    // JSON has no undefined, so it arrives as null, the same value eval_until takes as not ready
    // yet.
    EXPECT_EQ(eval_json(*tab, "undefined"), json());
    auto thrown = eval_json(*tab, "throw new Error('boom')");
    ASSERT_TRUE(thrown.contains("error")) << thrown.dump();
    EXPECT_NE(thrown["error"].get<std::string>().find("boom"), std::string::npos);
    ASSERT_TRUE(tab->set_zoom(1.5));
    // A zoom of 0 is refused with an error, where 1.5 above is accepted.
    EXPECT_FALSE(tab->set_zoom(0));
    tab->close();
}

TEST(GtkWebview, PageScriptsRunBeforeThePageAndNotInFrames) {
    fw::WebviewConfig c;
    c.label = "tab-scripts";
    c.url = at("/scripts.html");
    c.size = {400, 300};
    // __runs would read 2 if the script ran twice in one document, and __early is true only while
    // the document has no script element, so before the page's own script.
    c.page_scripts = {"window.__runs = (window.__runs || 0) + 1; window.__early = !document.documentElement || "
                      "document.scripts.length === 0;"};
    std::atomic<int> finished{0};
    // The counter is captured by reference, so the view is closed before the test returns. It is
    // atomic because the handler need not run on the test's thread.
    c.handlers.on_page_load = [&](fw::PageLoadEvent::Phase phase, const std::string&) {
        if (phase == fw::PageLoadEvent::Phase::Finished) ++finished;
    };
    auto tab = add("agent-host", c);
    ASSERT_TRUE(tab);
    EXPECT_EQ(g_reports.take("top"), json::parse(R"({"early":true,"runs":1})"));
    EXPECT_EQ(g_reports.take("frame"), json::parse(R"({"runs":null})"));
    // A reload runs them afresh.
    tab->reload();
    // The first take removed the earlier report, so this one comes from the reload. __runs is 1
    // again because the new document starts with a fresh window object.
    EXPECT_EQ(g_reports.take("top"), json::parse(R"({"early":true,"runs":1})"));
    // Taken so that the reloaded frame's report does not stay in g_reports for a later test.
    g_reports.take("frame");
    tab->close();
    EXPECT_GE(finished.load(), 1);
}

TEST(GtkWebview, SizedWindowOpenReachesTheHandlerAndKeepsItsOpener) {
    fw::WebviewConfig c;
    c.label = "tab-opener";
    c.url = at("/opener.html");
    c.position = {100, 100};
    c.size = {300, 200};
    std::vector<std::string> navigations;
    // Does the application's part: notes the request, then makes the popup window. The inner block
    // frees the mutex before the window is created, and the result tells the view whether a window
    // was made.
    c.handlers.on_new_window = [](const fw::NewWindowRequest& request) {
        {
            std::lock_guard lock(g_seen.mutex);
            g_seen.new_windows.push_back(request);
        }
        fw::PopupConfig p;
        p.label = "popup-1";
        p.url = request.url;
        p.title = "Sign in";
        p.size = request.features.size;
        // Passes on the tie to the opening view; the page checks below need the popup to have a
        // working window.opener.
        p.related = request.related;
        p.on_navigation = [](const std::string& url) { return !url.starts_with("file:"); };
        auto made = g_app->create_popup_window(p);
        return made.has_value();
    };
    auto tab = add("main", c);
    ASSERT_TRUE(tab);
    eval_until(*tab, "window.marker ? true : null");
    const auto xwin = x_window();
    ASSERT_FALSE(xwin.empty());
    // One click, not click_until: each further click would open another window, and the test
    // expects exactly one request. The point lies inside the tab, which spans 100 to 400 across
    // and 100 to 300 down.
    click(xwin, 200, 200);
    EXPECT_EQ(g_reports.take("opened"), json::parse(R"({"got":true})"));
    auto popup = g_reports.take("popup");
    // Reading the marker shows that the popup reaches the opener's live window, not just that some
    // opener is set. The message checked next goes through the same link.
    EXPECT_EQ(popup, json::parse(R"({"opener":true,"marker":"from the opener"})"));
    EXPECT_EQ(g_reports.take("opener-message"), "hello from the popup");
    {
        std::lock_guard lock(g_seen.mutex);
        ASSERT_EQ(g_seen.new_windows.size(), 1u);
        const auto& r = g_seen.new_windows[0];
        EXPECT_EQ(r.url, at("/popup.html"));
        EXPECT_EQ(r.opener_label, "tab-opener");
        // Asserted, not just expected, because the next two lines dereference the size.
        ASSERT_TRUE(r.features.size);
        EXPECT_EQ(r.features.size->width, 420);
        EXPECT_EQ(r.features.size->height, 330);
    }
    auto w = window("popup-1");
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->auxiliary());
    EXPECT_EQ(w->title(), "Sign in");
    w->destroy();
    tab->close();
}

TEST(GtkWebview, TabPageReachesNoCommandAndNoSchemeOfTheApplication) {
    fw::WebviewConfig c;
    c.label = "tab-probe";
    c.url = at("/probe.html");
    c.size = {300, 200};
    auto tab = add("main", c);
    ASSERT_TRUE(tab);
    auto probe = g_reports.take("probe", 60s);
    EXPECT_EQ(probe["bridge"], "undefined");
    // Only the five fetches are judged by what the page saw. A frame's load event may fire for a
    // blocked address too, so the three frames are judged by the records of the handlers and the
    // assets below.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(probe["results"][i], "refused") << probe.dump();
    std::lock_guard lock(g_seen.mutex);
    EXPECT_TRUE(g_seen.command_views.empty());
    EXPECT_TRUE(g_seen.scheme_calls.empty()) << g_seen.scheme_calls.front();
    {
        std::lock_guard assets(g_assets.mutex);
        // The one request is the front end's own load in the main window. The probe's fetch and
        // frame for the same page would raise the count if either got through.
        EXPECT_EQ(std::count(g_assets.asked.begin(), g_assets.asked.end(), "/index.html"), 1);
    }
    tab->close();
}

TEST(GtkWebview, NavigationHandlerRefusesAddresses) {
    struct Asked {
        std::mutex mutex;
        std::vector<std::string> urls;
    };
    // Shared with the handler, which the view may hold longer than this test's locals last.
    auto asked = std::make_shared<Asked>();
    fw::WebviewConfig c;
    c.label = "tab-guarded";
    c.url = at("/counter.html");
    c.size = {200, 100};
    c.handlers.on_navigation = [asked](const std::string& url) {
        std::lock_guard lock(asked->mutex);
        asked->urls.push_back(url);
        // Admits the counter page alone; every address is noted first, so refused ones can be
        // looked up.
        return url.find("/counter.html") != std::string::npos;
    };
    auto tab = add("agent-host", c);
    ASSERT_TRUE(tab);
    eval_until(*tab, "window.count > 0 ? true : null");
    auto refused = tab->navigate(at("/size.html"));
    // A navigation started by the application is refused at once, with an error to the caller,
    // unlike the page's own below.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "navigation refused");
    // The page's own navigation is refused when its response arrives; the page stays.
    tab->eval("window.before = count; location.href = '/scripts.html'");
    auto was_asked = [&] {
        std::lock_guard lock(asked->mutex);
        return std::ranges::count(asked->urls, at("/scripts.html")) > 0;
    };
    // Waits up to about 10 s for the handler to be asked. Without this, the checks below could
    // pass before the navigation was even tried.
    for (int i = 0; i < 400 && !was_asked(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(was_asked());
    // window.before was set just before the navigation. In a replaced or reloaded page it would be
    // undefined, the comparison would be false, and the polling would end with null.
    EXPECT_EQ(eval_until(*tab, "window.count > window.before + 5 ? true : null"), true);
    EXPECT_EQ(tab->url(), at("/counter.html"));
    // The refused page would have sent `top` on loading. The earlier test on page scripts takes
    // both of its own reports, so none is left over here.
    EXPECT_FALSE(g_reports.try_take("top"));
    tab->close();
}

// Windows and web views share one set of labels: a view named like the window it is added to is
// refused.
TEST(GtkWebview, LabelsAreUnique) {
    fw::WebviewConfig c;
    c.label = "main";
    auto clash = window("main")->add_webview(c);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "a window or web view with label `main` already exists");
}

int main(int argc, char** argv) {
    // Comes before anything else is set up, so that no server or test state exists yet when the
    // program is relaunched on the virtual display.
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    g_server = std::make_unique<quorvy::test::LocalHttpServer>(serve);

    fw::Builder builder;
    builder.invoke_handler(handle_command)
        .plugin_invoke_handler([](fw::AppHandle&, fw::InvokeRequest& req, const fw::Resolver& resolver) {
            // Calls to plugins count as reaching a handler too, so they go into the same list
            // although they are rejected.
            std::lock_guard lock(g_seen.mutex);
            g_seen.command_views.push_back(req.webview_label);
            resolver.reject(json("refused"));
            return true;
        })
        .register_uri_scheme("drive-preview", recording("drive-preview"))
        .register_uri_scheme("artifact", recording("artifact"));
    quorvy::testing::GuiRun run;
    run.ready = [] {
        // The tests start only after the front end has reported through a command; wait for this
        // first, or a broken page would show up as many unrelated timeouts.
        if (g_reports.take("boot", 60s).is_null()) return false;
        fw::WindowConfig host;
        host.label = "agent-host";
        host.title = "agent-browser-host";
        host.width = 1280;
        host.height = 800;
        // Placed far outside the screen and kept hidden, without focus or a taskbar entry, so it
        // takes no clicks meant for the main window. Tests add views to it by the label
        // `agent-host`.
        host.x = host.y = -32000;
        host.visible = false;
        host.decorations = false;
        host.focus = host.focusable = false;
        host.skip_taskbar = true;
        host.offscreen = true;
        auto made = g_app->create_window(host);
        if (!made) std::fprintf(stderr, "no host window: %s\n", made.error().c_str());
        return made.has_value();
    };
    run.not_ready = "the front end never loaded";
    run.finish = [](fw::App& app) {
        // Destroying the main window is the normal end of the run; if it has already gone, the
        // program exits with 1.
        if (auto w = window("main"))
            w->destroy();
        else
            app.exit(1);
    };
    const int rc = quorvy::testing::run_gui_tests(builder, test_context(), g_app, std::move(run));
    // Stops the server and joins its threads while g_reports, which its handler writes to, still
    // exists.
    g_server.reset();
    return rc;
}
