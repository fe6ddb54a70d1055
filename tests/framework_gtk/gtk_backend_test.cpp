// The GTK backend with a real web view: the page calls commands through the
// bridge, receives events, and frames or pages of other origins get neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>
#include <signal.h>

#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "local_http_server.hpp"
#include "process_memory.hpp"
#include "reports.hpp"
#include "support/gui_run.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; "
    "frame-src quorvy-test:; style-src 'self' 'unsafe-inline'";

constexpr const char* kIndexHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>framework test</title>
<script>window.inlineRan = true;</script>
<script src="/test.js"></script>
</head><body style="font: 24px sans-serif; background: #f4f0ff">
<h1>Framework test page</h1><p id="status">loading</p></body></html>)";

constexpr const char* kTestJs = R"(
window.report = function (key, value) { return __QUORVY__.invoke('report', { key: key, value: value }); };
window.settle = function (key, promise) {
  promise.then(function (v) { report(key, { ok: true, value: v }); },
               function (e) { report(key, { ok: false, error: e instanceof Error ? String(e) : e }); });
};
window.addEventListener('message', function (e) { report('frame', e.data); });
document.addEventListener('DOMContentLoaded', function () {
  document.getElementById('status').textContent = 'ready';
  report('boot', { bridge: typeof window.__QUORVY__, inline: window.inlineRan === true, origin: location.origin });
});
)";

// What a page of another origin tries: find the bridge, call a program
// command and a plug-in command straight over the channel, and tell `deliver`.
std::string probe_page(const std::string& deliver) {
    return R"(<!doctype html><html><body>probe<script>
var r = { bridge: typeof window.__QUORVY__ };
function call(name) {
  return fetch('ipc://localhost/' + encodeURIComponent(name), { method: 'POST', body: '{"origin":"quorvy-app://localhost"}' })
    .then(function (x) { return x.text().then(function (t) { return 'read ' + x.status + ' ' + t; }); },
          function () { return 'refused'; });
}
call('sync_echo').then(function (f) { r.command = f; return call('plugin:test|probe'); })
  .then(function (p) { r.plugin = p; )" + deliver + R"( });
</script></body></html>)";
}

class TestAssets final : public fw::AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return kIndexHtml;
        if (key == "/test.js") return kTestJs;
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
};

// Values the page and the back end report, keyed by name; each is taken once.
using quorvy::test::Reports;

struct Observed {
    std::mutex mutex;
    std::vector<std::string> command_origins;  // origins of calls that reached the program's handler
    std::vector<json> plugin_calls;
    std::vector<std::pair<std::string, fw::PageLoadEvent::Phase>> page_loads;
    int close_requests = 0;
    bool destroyed = false;
};

Reports g_reports;
Observed g_seen;
std::atomic<bool> g_keep_open{true};
fw::App* g_app = nullptr;
json g_boot;
std::unique_ptr<quorvy::test::LocalHttpServer> g_server;

std::shared_ptr<fw::Window> main_window() { return g_app->get_window("main"); }
void js(const std::string& code) { main_window()->eval(code); }

bool handle_command(fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& resolver) {
    if (req.cmd == "report") {
        g_reports.put(req.args.value("key", ""), req.args.value("value", json()));
        resolver.resolve(nullptr);
        return true;
    }
    {
        std::lock_guard lock(g_seen.mutex);
        g_seen.command_origins.push_back(req.origin);
    }
    if (req.cmd == "sync_echo") {
        resolver.resolve(json{{"args", req.args}, {"onMain", app.on_main_thread()}, {"webview", req.webview_label},
                              {"window", req.window_label}, {"origin", req.origin}});
        return true;
    }
    if (req.cmd == "later_echo") {
        app.runtime().spawn_blocking([&app, args = req.args, resolver] {
            std::this_thread::sleep_for(50ms);
            resolver.resolve(json{{"args", args}, {"onMain", app.on_main_thread()}});
        });
        return true;
    }
    if (req.cmd == "fail_cmd") {
        resolver.reject(json("it failed on purpose"));
        return true;
    }
    if (req.cmd == "bytes_len") {
        resolver.resolve(json{{"bytesPayload", req.bytes_payload}, {"size", req.bytes.size()},
                              {"last", req.bytes.empty() ? 0 : static_cast<unsigned char>(req.bytes.back())}});
        return true;
    }
    if (req.cmd == "bytes_back") {
        resolver.resolve(fw::json::binary({0, 1, 255}));
        return true;
    }
    return false;
}

bool handle_plugin(fw::AppHandle&, fw::InvokeRequest& req, const fw::Resolver& resolver) {
    {
        std::lock_guard lock(g_seen.mutex);
        g_seen.plugin_calls.push_back(json{{"cmd", req.cmd}, {"origin", req.origin}, {"webview", req.webview_label}});
    }
    if (fw::is_app_origin(req.origin))
        resolver.resolve("plugin ok");
    else
        resolver.reject(json("Command " + req.cmd + " not allowed by ACL"));
    return true;
}

// The foreign frame, answered from another thread like the program's own schemes.
void serve_test_scheme(fw::AppHandle& app, fw::SchemeRequest, fw::SchemeResponder responder) {
    app.runtime().spawn_blocking([responder] {
        std::this_thread::sleep_for(20ms);
        responder.respond(fw::SchemeResponse{
            200, {{"Content-Type", "text/html"}}, probe_page("parent.postMessage(r, '*');")});
    });
}

fw::Context test_context() {
    static TestAssets assets;
    fw::Context c;
    c.config.product_name = "FrameworkTest";
    c.config.version = "0.0.1";
    c.config.identifier = "com.quorvy.frameworktest";
    c.config.security.csp = kPolicy;
    fw::WindowConfig w;
    w.label = "main";
    w.title = "framework test";
    w.width = 900;
    w.height = 640;
    w.min_width = 400;
    w.min_height = 300;
    w.center = true;
    w.visible = true;
    c.config.windows.push_back(w);
    c.assets = &assets;
    return c;
}

json pluck_plugin_call(const std::string& origin) {
    std::lock_guard lock(g_seen.mutex);
    for (const auto& c : g_seen.plugin_calls)
        if (c["origin"] == origin) return c;
    return json();
}

bool any_command_from_other_origin() {
    std::lock_guard lock(g_seen.mutex);
    for (const auto& o : g_seen.command_origins)
        if (o != fw::kAppOrigin) return true;
    return false;
}

}  // namespace

TEST(GtkBridge, BridgeIsInjectedIntoTheOwnPage) {
    EXPECT_EQ(g_boot["bridge"], "object");
    EXPECT_EQ(g_boot["origin"], fw::kAppOrigin);
}

TEST(GtkBridge, PageCallsSyncAndAsyncCommands) {
    js("settle('sync', __QUORVY__.invoke('sync_echo', { a: 1, s: 'x\u00e9' }));"
       "settle('later', __QUORVY__.invoke('later_echo', { b: [1, 2] }));");
    auto sync = g_reports.take("sync");
    ASSERT_EQ(sync["ok"], true) << sync.dump();
    EXPECT_EQ(sync["value"]["args"], json::parse(R"({"a":1,"s":"x\u00e9"})"));
    EXPECT_EQ(sync["value"]["onMain"], true);
    EXPECT_EQ(sync["value"]["webview"], "main");
    EXPECT_EQ(sync["value"]["window"], "main");
    EXPECT_EQ(sync["value"]["origin"], fw::kAppOrigin);

    auto later = g_reports.take("later");
    ASSERT_EQ(later["ok"], true) << later.dump();
    EXPECT_EQ(later["value"]["args"], json::parse(R"({"b":[1,2]})"));
    EXPECT_EQ(later["value"]["onMain"], false);
}

TEST(GtkBridge, RejectionsReachThePage) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"no_such_cmd", "Command no_such_cmd not found"},
        {"Sync_echo", "Command Sync_echo not found"},
        {"sync_echo ", "Command sync_echo  not found"},
        {"fail_cmd", "it failed on purpose"},
    };
    for (const auto& [cmd, error] : cases) {
        js("settle('rejected', __QUORVY__.invoke(" + json(cmd).dump() + ", {}));");
        auto r = g_reports.take("rejected");
        EXPECT_EQ(r["ok"], false) << cmd;
        EXPECT_EQ(r["error"], error) << cmd;
    }
}

TEST(GtkBridge, RawBytesArriveAsBytesPayload) {
    js("settle('bytes', __QUORVY__.invoke('bytes_len', new Uint8Array([1, 2, 3, 250])));");
    auto r = g_reports.take("bytes");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"], json::parse(R"({"bytesPayload":true,"size":4,"last":250})"));
}

// A body over the channel's bound is refused with a 413 whose text the call
// rejects with; a large one within it, raw or JSON, arrives whole.
TEST(GtkBridge, AnOversizedBodyIsRefusedAndALargeOneArrives) {
    const std::string max = std::to_string(std::size_t{128} << 20);  // kMaxRequestBody, framework/gtk/scheme_request.hpp
    js("settle('over', __QUORVY__.invoke('bytes_len', new Uint8Array(" + max + " + 1)));");
    auto over = g_reports.take("over");
    EXPECT_EQ(over, (json{{"ok", false},
                          {"error", "the request's body is larger than " + max +
                                        " bytes, more than any call of the program takes"}}));
    js("settle('large', __QUORVY__.invoke('bytes_len', new Uint8Array(48 << 20).fill(7)));"
       "settle('text', __QUORVY__.invoke('sync_echo', { s: 'x'.repeat(24 << 20) })"
       "  .then(function (v) { return v.args.s.length; }));");
    EXPECT_EQ(g_reports.take("large"), (json{{"ok", true}, {"value", {{"bytesPayload", true}, {"size", 48 << 20}, {"last", 7}}}}));
    EXPECT_EQ(g_reports.take("text"), (json{{"ok", true}, {"value", 24 << 20}}));
}

TEST(GtkBridge, RawBytesAnswersArriveAsArrayBuffers) {
    js("settle('back', __QUORVY__.invoke('bytes_back', {}).then(function (b) {"
       "  return { buffer: b instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(b)) }; }));");
    auto r = g_reports.take("back");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["value"], json::parse(R"({"buffer":true,"bytes":[0,1,255]})"));
}

TEST(GtkBridge, EventsReachPageListeners) {
    js("var offMuted = __QUORVY__.listen('test-event', function (e) { report('muted', e); }); offMuted();"
       "__QUORVY__.listen('test-event', function (e) { report('event', e); });"
       "report('listening', true);");
    ASSERT_EQ(g_reports.take("listening"), true);
    g_app->emit("test-event", json{{"n", 7}, {"text", "h\u00e9llo \u2028"}});  // from a thread other than the loop's
    auto e = g_reports.take("event");
    EXPECT_EQ(e["event"], "test-event");
    EXPECT_EQ(e["payload"], (json{{"n", 7}, {"text", "h\u00e9llo \u2028"}}));
    // One more round trip, then the removed listener must not have run.
    js("report('after', 1);");
    g_reports.take("after");
    EXPECT_FALSE(g_reports.has("muted"));
}

TEST(GtkBridge, HtmlAnswersCarryThePolicy) {
    EXPECT_EQ(g_boot["inline"], false) << "the inline script ran: the policy was not applied";
    js("Promise.all([fetch('/index.html'), fetch('/test.js')]).then(function (rs) {"
       "  report('csp', rs.map(function (r) { return r.headers.get('Content-Security-Policy'); })); });");
    auto csp = g_reports.take("csp");
    ASSERT_TRUE(csp.is_array()) << csp.dump();
    EXPECT_EQ(csp[0], kPolicy);
    EXPECT_TRUE(csp[1].is_null());
}

TEST(GtkBridge, ForeignFrameGetsNoBridgeAndIsRefused) {
    js("var f = document.createElement('iframe'); f.src = 'quorvy-test://frame/probe.html';"
       "document.body.appendChild(f);");
    auto frame = g_reports.take("frame");
    EXPECT_EQ(frame["bridge"], "undefined");
    EXPECT_EQ(frame["command"], "refused");
    EXPECT_EQ(frame["plugin"], "refused");
    // The plug-in router saw the frame's own origin, as the engine gave it,
    // not the origin claimed in the body or the one of the page around it.
    auto call = pluck_plugin_call("quorvy-test://frame");
    EXPECT_EQ(call["cmd"], "plugin:test|probe") << call.dump();
    EXPECT_EQ(call["webview"], "main");
    EXPECT_FALSE(any_command_from_other_origin());
    js("document.querySelectorAll('iframe').forEach(function (f) { f.remove(); });");
}

TEST(GtkBridge, PageOfAnotherOriginIsRefused) {
    const auto foreign = g_server->origin();
    main_window()->navigate(foreign + "/probe.html");
    auto probe = g_reports.take("foreign");
    EXPECT_EQ(probe["bridge"], "undefined");
    EXPECT_EQ(probe["command"], "refused");
    EXPECT_EQ(probe["plugin"], "refused");
    auto call = pluck_plugin_call(foreign);
    EXPECT_EQ(call["cmd"], "plugin:test|probe") << call.dump();
    EXPECT_FALSE(any_command_from_other_origin());
    // Events are not delivered to it either, even when it poses as the bridge.
    js("window.caught = []; window.__QUORVY__ = { __emit: function (e) { window.caught.push(e); } };");
    g_app->emit("mcp:request", json{{"id", "r1"}});
    g_app->emit("test-event", json{{"n", 8}});
    std::this_thread::sleep_for(300ms);
    // Nor can it pull them from the channel itself.
    js("fetch('ipc://localhost/__events', { method: 'POST', body: 'p' })"
       "  .then(function (r) { return r.text().then(function (t) { return 'read ' + r.status + ' ' + t; }); },"
       "        function () { return 'refused'; })"
       "  .then(function (pulled) {"
       "    fetch('/report', { method: 'POST', body: JSON.stringify({ caught: window.caught, pulled: pulled }) }); });");
    auto after = g_reports.take("foreign");
    EXPECT_EQ(after["caught"], json::array());
    EXPECT_EQ(after["pulled"], "refused");

    main_window()->navigate(std::string(fw::kAppOrigin) + "/index.html");
    EXPECT_EQ(g_reports.take("boot")["bridge"], "object");
}

template <class P>
bool eventually(P done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The start page may still be loading when this test runs first.
TEST(GtkWindow, PageLoadHookSeesTheStartPage) {
    const std::string start = std::string(fw::kAppOrigin) + "/index.html";
    auto has = [&](fw::PageLoadEvent::Phase phase) {
        std::lock_guard lock(g_seen.mutex);
        for (const auto& [url, p] : g_seen.page_loads)
            if (url == start && p == phase) return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] { return has(fw::PageLoadEvent::Phase::Started); }));
    EXPECT_TRUE(eventually([&] { return has(fw::PageLoadEvent::Phase::Finished); }));
}

TEST(GtkWindow, ConfiguredWindowIsShownWithItsTitleAndSize) {
    auto w = main_window();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->is_visible());
    EXPECT_EQ(w->title(), "framework test");
    EXPECT_EQ(w->inner_size().width, 900);
    EXPECT_EQ(w->inner_size().height, 640);
    EXPECT_EQ(w->min_size().width, 400);
}

static int close_requests() {
    std::lock_guard lock(g_seen.mutex);
    return g_seen.close_requests;
}

TEST(GtkWindow, VetoedCloseKeepsTheWindow) {
    g_keep_open = true;
    const int before = close_requests();
    auto w = main_window();
    ASSERT_TRUE(w);
    w->close();
    // GTK delivers the close request from the loop; a round trip lets it run.
    EXPECT_TRUE(w->is_visible());
    EXPECT_EQ(close_requests(), before + 1);
    EXPECT_TRUE(main_window());
    w->hide();
    EXPECT_FALSE(w->is_visible());
    w->show();
    EXPECT_TRUE(w->is_visible());
}

// The main window's GTK toplevel, read on the event loop.
template <class Read>
auto read_main_toplevel(Read read) {
    decltype(read(static_cast<GtkWindow*>(nullptr))) out{};
    g_app->run_on_main_sync([&] {
        GList* tops = gtk_window_list_toplevels();
        for (GList* it = tops; it; it = it->next)
            if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), "framework test") == 0) out = read(GTK_WINDOW(it->data));
        g_list_free(tops);
    });
    return out;
}
bool urgent() { return read_main_toplevel([](GtkWindow* w) { return w && gtk_window_get_urgency_hint(w); }); }

TEST(GtkWindow, AttentionRequestMarksTheWindowUntilItHasTheFocus) {
    auto w = main_window();
    ASSERT_TRUE(w);
    w->hide();
    ASSERT_TRUE(eventually([&] { return !w->is_focused(); }));

    // A focus change still on its way can make the window active again for a
    // moment, and an active window is not marked: ask until it is.
    auto marked_after = [&](fw::UserAttention kind) {
        return eventually([&] {
            w->request_user_attention(kind);
            return urgent();
        });
    };
    EXPECT_TRUE(marked_after(fw::UserAttention::Informational));
    w->request_user_attention(std::nullopt);
    EXPECT_FALSE(urgent());
    EXPECT_TRUE(marked_after(fw::UserAttention::Critical));

    // Minimised while hidden, then brought back as the approval prompt does.
    w->minimize();
    EXPECT_TRUE(w->is_minimized());
    w->unminimize();
    w->show();
    w->set_focus();
    EXPECT_TRUE(eventually([&] { return !w->is_minimized(); })) << "the window stayed minimised";
    EXPECT_TRUE(w->is_visible());
    ASSERT_TRUE(eventually([&] { return w->is_focused(); })) << "the window never got the focus";
    EXPECT_TRUE(eventually([] { return !urgent(); })) << "the focus takes the mark back";

    w->request_user_attention(fw::UserAttention::Informational);
    EXPECT_FALSE(urgent()) << "the window in front needs no mark";
}

bool caret_blinks() {
    gboolean on = FALSE;
    g_app->run_on_main_sync([&] { g_object_get(gtk_settings_get_default(), "gtk-cursor-blink", &on, nullptr); });
    return on;
}

// Puts a key press and its release on the main window's event queue, as the
// display server would deliver them; false when the window is not there.
bool press_key(guint keyval) {
    return read_main_toplevel([keyval](GtkWindow* w) {
        GdkWindow* target = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
        if (!target) return false;
        GdkDisplay* display = gdk_display_get_default();
        GdkKeymapKey* keys = nullptr;
        gint n = 0;
        guint16 code = 0;
        if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
            code = static_cast<guint16>(keys[0].keycode);
        g_free(keys);
        for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
            GdkEvent* key = gdk_event_new(type);
            key->key.window = GDK_WINDOW(g_object_ref(target));
            key->key.send_event = TRUE;
            key->key.time = GDK_CURRENT_TIME;
            key->key.keyval = keyval;
            key->key.hardware_keycode = code;
            gdk_event_set_device(key, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
            gdk_event_put(key);
            gdk_event_free(key);
        }
        return true;
    });
}

bool page_has_the_focus() {
    return read_main_toplevel([](GtkWindow* w) {
        GtkWidget* focus = w ? gtk_window_get_focus(w) : nullptr;
        return focus && g_strcmp0(G_OBJECT_TYPE_NAME(focus), "WebKitWebView") == 0;
    });
}

// A focused page field repaints on every blink: GTK's blink time-out (set to
// 2 s for this program) stops it, and a key press starts it again.
TEST(GtkWindow, CaretBlinkStopsWithoutInputAndInputStartsIt) {
    ASSERT_TRUE(eventually([] { return !caret_blinks(); })) << "the caret kept blinking without input";
    ASSERT_TRUE(press_key(GDK_KEY_Shift_L));
    EXPECT_TRUE(eventually([] { return caret_blinks(); })) << "a key press did not start the blink again";
    EXPECT_TRUE(eventually([] { return !caret_blinks(); }));
}

// WebKit draws frames for as long as its view holds the focus with an empty
// field focused in a page taller than the view. The blink time-out lends the
// focus away; the first key takes it back and reaches the page's field, which
// kept its own focus meanwhile.
TEST(GtkWindow, AnIdleWindowLendsItsPageFocusUntilTheFirstKey) {
    js("var f = document.createElement('input'); f.id = 'idle-field'; document.body.appendChild(f);"
       "var tall = document.createElement('div'); tall.style.height = '5000px'; document.body.appendChild(tall);"
       "f.addEventListener('input', function () { report('typed', { value: f.value, active: document.activeElement.id }); });"
       "f.focus(); report('field', document.activeElement.id);");
    ASSERT_EQ(g_reports.take("field"), "idle-field");
    ASSERT_TRUE(press_key(GDK_KEY_Shift_L));  // input: the view holds the focus
    ASSERT_TRUE(eventually([] { return page_has_the_focus(); }));
    ASSERT_TRUE(eventually([] { return !page_has_the_focus(); })) << "the idle window kept its page focused";
    EXPECT_FALSE(caret_blinks());

    ASSERT_TRUE(press_key(GDK_KEY_q));
    const json typed = g_reports.take("typed");
    EXPECT_EQ(typed["value"], "q") << typed.dump();
    EXPECT_EQ(typed["active"], "idle-field") << typed.dump();
    EXPECT_TRUE(page_has_the_focus());
    EXPECT_TRUE(caret_blinks());
}

using Environ = std::map<std::string, std::string>;
using quorvy::test::environ_of;

// The web process whose memory rises while the console page holds 160 MiB.
int console_web_process() {
    // Memory the page let go of a moment ago may be what the new hold takes:
    // then it is tried again, once the collector has had time to run.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (attempt) std::this_thread::sleep_for(1s);
        std::map<int, std::size_t> before;
        for (int pid : quorvy::test::web_processes()) before[pid] = quorvy::test::status_bytes(pid, "RssAnon");
        js("window.__held = new Uint8Array(160 << 20); window.__held.fill(7); report('held', window.__held.length);");
        if (g_reports.take("held").is_null()) return 0;  // no page to ask
        int found = 0;
        for (const auto& [pid, rss] : before)
            if (quorvy::test::status_bytes(pid, "RssAnon") > rss + (std::size_t{120} << 20)) found = pid;
        js("window.__held = null; report('let-go', true);");
        g_reports.take("let-go");
        if (found) return found;
    }
    return 0;
}

// The RAM the console's page is sized for: the machine's, up to 1 GiB.
std::string console_ram() {
    const unsigned long long ram =
        static_cast<unsigned long long>(::sysconf(_SC_PHYS_PAGES)) * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    return std::to_string(std::min(ram, 1ULL << 30));
}

// A page opened in a child web view, and every web process but the
// console's, run with the user's environment as it is.
void expect_only_the_console_sized(int console) {
    std::shared_ptr<fw::Webview> tab;
    std::atomic<bool> loaded{false};
    g_app->run_on_main_sync([&] {
        fw::WebviewConfig c;
        c.label = "heap-tab";
        c.url = g_server->origin() + "/tab.html";
        c.size = {300, 200};
        c.handlers.on_page_load = [&](fw::PageLoadEvent::Phase phase, const std::string&) {
            if (phase == fw::PageLoadEvent::Phase::Finished) loaded = true;
        };
        auto made = main_window()->add_webview(c);
        ASSERT_TRUE(made) << made.error();
        tab = *made;
    });
    ASSERT_TRUE(eventually([&] { return loaded.load(); })) << "the child web view never loaded";
    const auto pids = quorvy::test::web_processes();
    EXPECT_GE(pids.size(), 2u);
    for (int pid : pids) {
        if (pid == console) continue;
        SCOPED_TRACE("web process " + std::to_string(pid));
        const Environ vars = environ_of(pid);
        EXPECT_FALSE(vars.contains("JSC_forceRAMSize")) << vars.at("JSC_forceRAMSize");
        EXPECT_EQ(vars.count("JSC_largeHeapSize") ? vars.at("JSC_largeHeapSize") : "", "4194304")
            << "the user's own value is the page's";
    }
    for (int pid : quorvy::test::processes_named("WebKitNetworkProcess"))
        EXPECT_FALSE(environ_of(pid).contains("JSC_forceRAMSize")) << "the network process " << pid;
    EXPECT_FALSE(environ_of(::getpid()).contains("JSC_forceRAMSize")) << "the program's own environment";
    g_app->run_on_main_sync([&] {
        if (tab) tab->close();
        tab.reset();
    });
}

// The console's web process sizes its page's JavaScript heap as on a small
// machine, from the environment it was started with; a value the user set
// (main sets one) stands. Nothing else gets the sizing: not a page in a child
// web view (the built-in browser's), not the network process, and not this
// process's own environment, which every program it starts inherits. The
// console still has it after it left its origin and came back (a test above).
TEST(GtkWebProcess, OnlyTheConsoleSizesItsPageHeapUnlessTheUserSizedIt) {
    const int console = console_web_process();
    ASSERT_GT(console, 0) << "no web process holds the console's page";
    Environ vars = environ_of(console);
    EXPECT_EQ(vars["JSC_forceRAMSize"], console_ram());
    EXPECT_EQ(vars["JSC_largeHeapSize"], "4194304") << "the user's value was replaced";

    expect_only_the_console_sized(console);
}

// Killed as an out-of-memory kill would, the console's web process is started
// again with its page and the sizing; a page opened after it still gets none.
TEST(GtkWebProcess, AKilledConsoleProcessComesBackWithTheSizingAndOnlyItGetsIt) {
    const int killed = console_web_process();
    ASSERT_GT(killed, 0) << "no web process holds the console's page";
    g_reports.try_take("boot");
    ::kill(killed, SIGKILL);
    EXPECT_EQ(g_reports.take("boot")["bridge"], "object") << "the page was not loaded again";
    const int console = console_web_process();
    ASSERT_GT(console, 0) << "no web process holds the console's page";
    EXPECT_NE(console, killed);
    const Environ vars = environ_of(console);
    EXPECT_EQ(vars.count("JSC_forceRAMSize") ? vars.at("JSC_forceRAMSize") : "", console_ram());
    EXPECT_EQ(vars.count("JSC_largeHeapSize") ? vars.at("JSC_largeHeapSize") : "", "4194304")
        << "the user's value was replaced";
    expect_only_the_console_sized(console);
}

TEST(GtkWindow, ScreenshotIsSaved) {
    const char* bin = std::getenv("QUORVY_BINARY_DIR");
    const std::filesystem::path dir = std::filesystem::path(bin ? bin : ".") / "test-output";
    std::filesystem::create_directories(dir);
    const auto file = dir / "framework_gtk_main.png";
    std::filesystem::remove(file);
    auto saved = main_window()->snapshot_png(file);
    ASSERT_TRUE(saved) << saved.error();
    std::ifstream in(file, std::ios::binary);
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");
    EXPECT_GT(std::filesystem::file_size(file), 1000u);
    std::printf("screenshot: %s\n", file.c_str());
}

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    // GTK reads the blink time-out from the throwaway HOME the wrapper made.
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) {
        const std::filesystem::path dir = std::filesystem::path(config) / "gtk-3.0";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "settings.ini") << "[Settings]\ngtk-cursor-blink-timeout=2\n";
    }

    ::setenv("JSC_largeHeapSize", "4194304", 1);  // a user's own value, which must stand
    g_server = std::make_unique<quorvy::test::LocalHttpServer>([](const quorvy::test::HttpRequest& req) {
        if (req.method == "POST" && req.path == "/report") {
            g_reports.put("foreign", json::parse(req.body, nullptr, false));
            return quorvy::test::HttpResponse{200, "text/plain", "ok", {}};
        }
        if (req.path == "/tab.html")
            return quorvy::test::HttpResponse{200, "text/html", "<!doctype html><title>tab</title><p>a page", {}};
        return quorvy::test::HttpResponse{
            200, "text/html", probe_page("fetch('/report', { method: 'POST', body: JSON.stringify(r) });"), {}};
    });

    fw::Builder builder;
    builder.invoke_handler(handle_command)
        .plugin_invoke_handler(handle_plugin)
        .register_uri_scheme("quorvy-test", serve_test_scheme)
        .on_page_load([](fw::AppHandle&, const fw::PageLoadEvent& e) {
            std::lock_guard lock(g_seen.mutex);
            if (e.webview_label == "main") g_seen.page_loads.emplace_back(e.url, e.phase);
        })
        .on_window_event([](fw::AppHandle&, const fw::WindowEvent& e) {
            std::lock_guard lock(g_seen.mutex);
            if (e.kind == fw::WindowEvent::Kind::CloseRequested) {
                ++g_seen.close_requests;
                if (g_keep_open) e.prevent_close();
            }
            if (e.kind == fw::WindowEvent::Kind::Destroyed) g_seen.destroyed = true;
        });
    quorvy::testing::GuiRun run;
    run.ready = [] {
        g_boot = g_reports.take("boot", 60s);
        return !g_boot.is_null();
    };
    run.not_ready = "the test page never loaded";
    run.finish = [](fw::App& app) {
        g_keep_open = false;
        if (auto w = main_window())
            w->close();
        else
            app.exit(1);
    };
    const int rc = quorvy::testing::run_gui_tests(builder, test_context(), g_app, std::move(run));
    const bool destroyed = g_seen.destroyed;
    g_server.reset();
    if (!destroyed) std::fprintf(stderr, "the window was not destroyed on close\n");
    return rc != 0 || !destroyed ? 1 : 0;
}
