// A staged artifact in a real web view under Xvfb: its inline script runs,
// and its fetch to a loopback server is blocked by the page's policy.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "artifacts/artifacts.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "local_http_server.hpp"
#include "support/gui_run.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
using namespace std::chrono_literals;

namespace {
fw::App* g_app = nullptr;
std::unique_ptr<quorvy::test::LocalHttpServer> g_server;
std::atomic<int> g_leaks{0};

// The page paints its state, which is all it can tell: it may reach nothing.
enum class Paint { None, Blue, Yellow, Green, Red };

Paint paint_of_window() {
    const auto file = std::filesystem::temp_directory_path() / ("quorvy-artifact-gui-" + std::to_string(::getpid()) + ".png");
    if (!g_app->get_window("main")->snapshot_png(file)) return Paint::None;
    GdkPixbuf* shot = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    std::filesystem::remove(file);
    if (!shot) return Paint::None;
    const int x = gdk_pixbuf_get_width(shot) / 2, y = gdk_pixbuf_get_height(shot) / 2;
    const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                       x * gdk_pixbuf_get_n_channels(shot);
    const int r = px[0], g = px[1], b = px[2];
    g_object_unref(shot);
    if (r < 60 && g < 60 && b > 200) return Paint::Blue;
    if (r > 200 && g > 200 && b < 60) return Paint::Yellow;
    if (r < 60 && g > 100 && b < 60) return Paint::Green;
    if (r > 200 && g < 60 && b < 60) return Paint::Red;
    return Paint::None;
}

// Waits up to 90 s (a loaded machine is slow) for the fetch's outcome, with
// the artifact framed over the whole of the application's page as the front
// end shows it.
Paint settled_paint(const std::string& url) {
    Paint last = Paint::None;
    for (int i = 0; i < 180; ++i) {
        g_app->get_window("main")->eval(
            "if (document.body && !document.getElementById('artifact-frame')) {"
            "  var f = document.createElement('iframe'); f.id = 'artifact-frame'; f.src = '" + url + "';"
            "  f.style = 'position:fixed;left:0;top:0;width:100vw;height:100vh;border:0;z-index:2147483647';"
            "  document.body.appendChild(f); }");
        last = paint_of_window();
        if (last == Paint::Green || last == Paint::Red) return last;
        std::this_thread::sleep_for(500ms);
    }
    return last;
}
}  // namespace

TEST(ArtifactPage, InlineScriptRunsAndFetchIsBlocked) {
    // Blue until the inline script runs, yellow while its fetch is out, then
    // green when the fetch was refused or red when it went through.
    const std::string html =
        "<!doctype html><html><body style='margin:0;height:100vh;background:#0000ff'><script>"
        "document.body.style.background = '#ffff00';"
        "fetch('" + g_server->origin() + "/leak').then("
        "function () { document.body.style.background = '#ff0000'; },"
        "function () { document.body.style.background = '#00a000'; });"
        "</script></body></html>";
    auto id = quorvy::artifacts::stage(html);
    ASSERT_TRUE(id);
    const std::string url = "artifact://localhost/" + *id;
    EXPECT_EQ(settled_paint(url), Paint::Green);
    EXPECT_EQ(g_leaks.load(), 0);
}

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    g_server = std::make_unique<quorvy::test::LocalHttpServer>([](const quorvy::test::HttpRequest& req) {
        if (req.path == "/leak") ++g_leaks;
        return quorvy::test::HttpResponse{200, "text/plain", "leaked", {{"Access-Control-Allow-Origin", "*"}}};
    });
    auto builder = lib::make_builder({});
    auto context = lib::create_context_or_exit([] { return lib::generate_context(lib::embedded_assets()); });
    // The front end frames artifacts; let the application's page do so here.
    auto& csp = context.config.security.csp;
    if (csp.find("artifact:") == std::string::npos) csp.replace(csp.find("frame-src ") + 10, 0, "artifact: ");
    quorvy::testing::GuiRun run;
    run.ready = [] {
        for (int i = 0; i < 600; ++i) {
            if (auto w = g_app->get_window("main"); w && w->is_visible()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    };
    run.not_ready = "the main window never came up";
    run.on_run_event = lib::handle_run_event;
    const int rc = quorvy::testing::run_gui_tests(builder, std::move(context), g_app, std::move(run));
    g_server.reset();
    return rc;
}
