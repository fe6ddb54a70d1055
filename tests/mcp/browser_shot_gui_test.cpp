// The capture pass's page scripts in a real web view under Xvfb, on a page
// from a loopback server with 350 refs, a hidden and an empty one, and a
// same-origin frame whose element the page's ref finder reaches.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "framework/framework.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "local_http_server.hpp"
#include "mcp_browser/browser_shot/browser_shot.hpp"
#include "support/gui_run.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
using namespace quorvy::mcp::browser_shot;
using namespace std::chrono_literals;

namespace {

// main sets these up and takes them down in order: the view is released before the app exits, and
// the server goes only after the GUI run has returned.
fw::App* g_app = nullptr;
std::unique_ptr<quorvy::test::LocalHttpServer> g_server;
std::shared_ptr<fw::Webview> g_view;

std::string top_page() {
    // The finder answers with an element, with an ambiguous mark, or with an empty object when
    // nothing matches. e900 and e901 are special cases, and other refs are looked up in the top
    // document only.
    std::string body = "<!doctype html><html><head><meta charset=utf-8><script>"
                       "window.__quorvyFind = function (r) {"
                       "  if (r === 'e900') return { e: frames[0].document.querySelector('[data-quorvy-ref=e900]') };"
                       "  if (r === 'e901') return { ambiguous: true };"
                       "  var el = document.querySelector('[data-quorvy-ref=\"' + r + '\"]'); return el ? { e: el } : {};"
                       "};</script></head><body style='margin:0;height:5000px;position:relative'>";
    // 350 buttons exceed the badge limit by 50. Button i sits at left 600 + (i % 10) * 30 and top
    // i * 12, so e1 is at 630, 12 and e350 at top 4200, within the 5000px page.
    for (int i = 1; i <= 350; ++i)
        body += "<button data-quorvy-ref='e" + std::to_string(i) + "' style='position:absolute;left:" +
                std::to_string(600 + (i % 10) * 30) + "px;top:" + std::to_string(i * 12) + "px;width:20px;height:10px'>" +
                std::to_string(i) + "</button>";
    // The label of e777 carries stray spaces and a line break, and its visible text is only "x",
    // so the test can tell which of the two names the element and whether whitespace is collapsed.
    body += "<button data-quorvy-ref='e5000' style='visibility:hidden'>hidden</button>"
            "<span data-quorvy-ref='e5001'></span>"
            "<a data-quorvy-ref='e777' aria-label='  Far   away\n link ' href='#'"
            " style='position:absolute;left:40px;top:1500px;width:60px;height:16px'>x</a>"
            "<iframe src='/frame.html' style='position:absolute;left:100px;top:200px;width:300px;height:200px;border:0'>"
            "</iframe></body></html>";
    return body;
}

// The button's position is relative to the frame, which itself sits at 100, 200 in the top page.
constexpr const char* kFramePage =
    "<!doctype html><html><body style='margin:0'><div id='inframe'>in the frame</div>"
    "<button data-quorvy-ref='e900' style='position:absolute;left:30px;top:50px;width:80px;height:20px'>"
    "Frame button</button></body></html>";

quorvy::test::HttpResponse serve(const quorvy::test::HttpRequest& req) {
    if (req.path == "/page.html") return {200, "text/html", top_page(), {}};
    if (req.path == "/frame.html") return {200, "text/html", kFramePage, {}};
    return {404, "text/plain", "", {}};
}

// The page script's answer: the JSON object its JSON.stringify text holds.
Json run(const std::string& script) {
    // The promise is shared with the callback because the answer may arrive after the wait below
    // has given up and this function has returned.
    auto done = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
    auto result = done->get_future();
    g_view->eval(script, [done](std::expected<std::string, std::string> r) { done->set_value(std::move(r)); });
    if (result.wait_for(30s) != std::future_status::ready) return "no answer";
    auto r = result.get();
    if (!r) return Json{{"error", r.error()}};
    // The answer is parsed twice: eval delivers the script's value as JSON text, and that value is
    // itself a string made by JSON.stringify. Passing false makes malformed text a discarded value
    // instead of an exception.
    const Json text = Json::parse(*r, nullptr, false);
    return text.is_string() ? Json::parse(text.get<std::string>(), nullptr, false) : text;
}

TEST(ShotScriptsInAWebView, MeasureScrollAndSettle) {
    // The width and height match the tab size set in main, and 5000 is the body height given in
    // top_page.
    const Json m = run(measure_script());
    EXPECT_EQ(m["w"], 1000);
    EXPECT_EQ(m["vh"], 700);
    EXPECT_EQ(m["h"], 5000);
    EXPECT_EQ(run(scroll_script(1200))["y"], 1200);
    EXPECT_EQ(run(measure_script())["sy"], 1200);
    const Json s = run(settle_script());
    // The resource count is not fixed, so only its type is checked.
    EXPECT_TRUE(s["resources"].is_number()) << s.dump();
    EXPECT_EQ(s["waiting"], 0);
    EXPECT_EQ(s["ready"], "complete");
    EXPECT_EQ(run(scroll_script(0))["y"], 0);
}

TEST(ShotScriptsInAWebView, ElementsByRefAndSelector) {
    run(scroll_script(1000));  // page coordinates do not depend on the scroll position
    // With the page scrolled by 1000 the link is 500px below the top of the view, but the answer
    // must still be its page position, 1500.
    Json far = run(element_script(ShotTarget::ref, "e777"));
    EXPECT_EQ(far, Json::parse(R"({"ok":true,"x":40,"y":1500,"w":60,"h":16,"tag":"a","name":"Far away link"})"));
    run(scroll_script(0));
    // The frame's offset is added to the button's own position: 100 + 30 = 130 and 200 + 50 = 250.
    Json framed = run(element_script(ShotTarget::ref, "e900"));
    EXPECT_EQ(framed, Json::parse(R"({"ok":true,"x":130,"y":250,"w":80,"h":20,"tag":"button","name":"Frame button"})"));

    // "#inframe" exists only inside the frame, so its refusal shows that selectors search the top
    // document alone, unlike the ref e900. "[[" is not valid CSS and gets a reason of its own.
    const std::vector<std::pair<Json, std::string>> refusals = {
        {run(element_script(ShotTarget::ref, "e901")), "ref_ambiguous"},
        {run(element_script(ShotTarget::ref, "e999")), "ref_not_found"},
        {run(element_script(ShotTarget::selector, "#inframe")), "not_found"},
        {run(element_script(ShotTarget::selector, "[[")), "bad_selector"},
    };
    for (const auto& [answer, reason] : refusals) {
        EXPECT_EQ(answer["ok"], false) << answer.dump();
        EXPECT_EQ(answer["reason"], reason) << answer.dump();
    }
    const Json iframe = run(element_script(ShotTarget::selector, "iframe"));
    EXPECT_EQ(iframe["x"], 100);
    EXPECT_EQ(iframe["tag"], "iframe");
}

TEST(ShotScriptsInAWebView, AtMost300BadgesOnce) {
    // The script runs twice to show that a second pass does not add a second set; the readback
    // below expects one container with 300 spans.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(run(badge_script())["labels"], 300);
    const Json drawn = run(R"((function(){var c=document.querySelectorAll('[data-quorvy-labels]');
        var s=c.length?c[0].querySelectorAll('span'):[];var st=c.length?getComputedStyle(c[0]):null;
        return JSON.stringify({containers:c.length,spans:s.length,first:s.length?s[0].textContent:'',
          left:s.length?s[0].style.left:'',z:st?st.zIndex:'',events:st?st.pointerEvents:''});})())");
    // The first badge starts 2px left of its button, 630 - 2 = 628. The z-index is the largest
    // signed 32-bit value, and pointer events are off so the badges do not catch clicks.
    EXPECT_EQ(drawn, Json::parse(R"({"containers":1,"spans":300,"first":"e1","left":"628px","z":"2147483647","events":"none"})"));
}

}  // namespace

int main(int argc, char** argv) {
    // The relaunch comes first so that everything after it runs with a display.
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    // The server must be up before gui.ready runs, since the tab's address is built from its
    // origin.
    g_server = std::make_unique<quorvy::test::LocalHttpServer>(serve);
    fw::Context context;
    context.config.identifier = "com.quorvy.shotscripts";
    fw::Builder builder;
    quorvy::testing::GuiRun gui;
    gui.ready = [] {
        fw::WindowConfig host;
        host.label = "agent-host";
        host.width = 1280;
        host.height = 800;
        host.visible = false;
        host.offscreen = true;
        auto made = g_app->create_window(host);
        if (!made) return false;
        fw::WebviewConfig tab;
        tab.label = "agent-tab";
        tab.url = g_server->origin() + "/page.html";
        // The tab is smaller than its 1280 by 800 window, and the measure test expects exactly
        // this size.
        tab.size = {1000, 700};
        auto view = (*made)->add_webview(tab);
        if (!view) return false;
        g_view = *view;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            // The top page and the frame's button are both checked, because the ref test needs the
            // frame's content. A timeout in run gives a plain string, which the is_object test
            // below turns into another try.
            const Json state = run("JSON.stringify({r: document.readyState, f: !!(frames[0] && frames[0].document"
                                   " && frames[0].document.querySelector('[data-quorvy-ref=e900]'))})");
            if (state.is_object() && state["r"] == "complete" && state["f"] == true) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    gui.not_ready = "the test page never loaded";
    gui.finish = [](fw::App& app) {
        // The global would otherwise keep its share of the view past the app's exit.
        g_view.reset();
        app.exit(0);
    };
    const int rc = quorvy::testing::run_gui_tests(builder, std::move(context), g_app, std::move(gui));
    g_server.reset();
    return rc;
}
