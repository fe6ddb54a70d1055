// The navigation guard in a real web view: the main window's page cannot take
// it to another origin, while the program itself still can.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "framework/gtk/gtk_backend.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "lib/shell_state.hpp"
#include "local_http_server.hpp"
#include "support/gui_run.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
using namespace std::chrono_literals;

namespace {
// Null until run_gui_tests, which receives it in main, has set it; nothing else here assigns it.
// The ready callback and both tests dereference it without a check.
fw::App* g_app = nullptr;
std::unique_ptr<quorvy::test::LocalHttpServer> g_server;
// Both values are atomic because callbacks write them while the tests poll them.
std::atomic<int> g_page_hits{0};
std::atomic<bool> g_main_loaded{false};

// Polls every 50 ms, so a condition that holds only briefly between two polls can be missed. A
// timeout of zero returns false without calling done at all.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = 30s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string main_url() { return g_app->get_window("main")->url(); }
}  // namespace

// Has to run before the next test, which leaves the main window on the server's page.
TEST(NavGuardGui, ThePageCannotLeaveTheApplicationsOrigin) {
    // Cleared before the script runs, so a true seen later comes from a load that finished after
    // this point.
    g_main_loaded = false;
    const int hits = g_page_hits.load();
    // dump() yields a quoted and escaped string, which serves as the JavaScript literal.
    g_app->get_window("main")->eval("location.href = " + quorvy::common::json::Json(g_server->origin() + "/page").dump());
    // The hit proves that the page really tried to leave. Without it, a script that did nothing
    // would pass the origin check below.
    ASSERT_TRUE(wait_until([&] { return g_page_hits.load() > hits; })) << "the page never asked for the other origin";
    // The application's page is shown again and has loaded.
    EXPECT_TRUE(wait_until([] { return g_main_loaded.load(); })) << main_url();
    EXPECT_TRUE(main_url().starts_with("quorvy-app://localhost/")) << main_url();
    // It still reaches the command channel.
    auto* flag = g_app->try_state<lib::CloseToTray>();
    std::this_thread::sleep_for(500ms);
    // The command's effect is read on the program's side, as the flag turning false. This needs
    // the flag to be true beforehand, so it is set back to true at the end.
    g_app->get_window("main")->eval("window.__QUORVY__.invoke('set_close_to_tray', { enabled: false });");
    EXPECT_TRUE(wait_until([&] { return !flag->enabled.load(); }, 10s)) << "the page lost its command channel";
    flag->enabled.store(true);
}

TEST(NavGuardGui, TheProgramMayNavigateTheMainWebView) {
    // The same address the page was refused above, this time requested through the window's own
    // navigate call.
    g_app->get_window("main")->navigate(g_server->origin() + "/page");
    EXPECT_TRUE(wait_until([] { return main_url() == g_server->origin() + "/page"; })) << main_url();
}

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    g_server = std::make_unique<quorvy::test::LocalHttpServer>([](const quorvy::test::HttpRequest& req) {
        // Only /page counts. Another request, such as one for an icon, gets the same answer but
        // leaves the counter alone.
        if (req.path == "/page") ++g_page_hits;
        return quorvy::test::HttpResponse{200, "text/html", "<!doctype html><p>elsewhere</p>", {}};
    });
    auto builder = lib::make_builder({});
    builder.on_page_load([](fw::AppHandle&, const fw::PageLoadEvent& e) {
        // The start of a load, or a load in another web view, must not count as the main page
        // being ready.
        if (e.webview_label == "main" && e.phase == fw::PageLoadEvent::Phase::Finished) g_main_loaded = true;
    });
    quorvy::testing::GuiRun run;
    // The tests run scripts in the page, so a visible window is not enough: its page must have
    // finished loading too.
    run.ready = [] {
        return wait_until([] {
            auto w = g_app->get_window("main");
            return w && w->is_visible() && g_main_loaded.load();
        }, 60s);
    };
    run.not_ready = "the main window never came up";
    run.on_run_event = lib::handle_run_event;
    const int rc = quorvy::testing::run_gui_tests(builder, lib::generate_context(lib::embedded_assets()), g_app,
                                                  std::move(run));
    // Released only after the run, since both tests ask the server for its origin.
    g_server.reset();
    return rc;
}
