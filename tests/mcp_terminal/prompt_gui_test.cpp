// The approval prompt in a real GTK window: a waiting proposal brings the
// hidden, minimised main window back and marks it as wanting the user.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/framework.hpp"
#include "mcp_terminal/terminal_prompt.hpp"
#include "support/gui_run.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace prompt = quorvy::mcp::terminal_prompt;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTitle = "approval prompt test";

class Page final : public fw::AssetSource {
public:
    std::optional<std::string> get(std::string_view key) const override {
        if (key == "/index.html") return std::string("<!doctype html><title>prompt</title><p>waiting</p>");
        return std::nullopt;
    }
    std::vector<std::pair<std::string_view, std::string_view>> entries() const override { return {}; }
    std::vector<std::string> hashes(std::string_view) const override { return {}; }
};

fw::App* g_app = nullptr;
// Every time the main toplevel's urgency hint went on.
std::atomic<int> g_marked{0};

void on_urgency(GObject* window, GParamSpec*, gpointer) {
    if (gtk_window_get_urgency_hint(GTK_WINDOW(window))) ++g_marked;
}

GtkWindow* main_toplevel() {
    GtkWindow* found = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next)
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(it->data)), kTitle) == 0) found = GTK_WINDOW(it->data);
    g_list_free(tops);
    return found;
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

fw::Context context() {
    static Page page;
    fw::Context c;
    c.config.product_name = "PromptTest";
    c.config.version = "0.0.1";
    c.config.identifier = "com.quorvy.prompttest";
    fw::WindowConfig w;
    w.label = "main";
    w.title = kTitle;
    w.width = 640;
    w.height = 480;
    w.visible = true;
    c.config.windows.push_back(w);
    c.assets = &page;
    return c;
}

}  // namespace

TEST(ApprovalPrompt, BringsTheHiddenMinimisedMainWindowBackAndMarksIt) {
    auto main = g_app->get_window("main");
    ASSERT_TRUE(main);
    bool watched = false;
    g_app->run_on_main_sync([&] {
        if (GtkWindow* w = main_toplevel()) watched = g_signal_connect(w, "notify::urgency-hint", G_CALLBACK(on_urgency), nullptr) != 0;
    });
    ASSERT_TRUE(watched);
    main->hide();
    main->minimize();
    ASSERT_TRUE(main->is_minimized());
    ASSERT_TRUE(eventually([&] { return !main->is_focused(); }));

    // From a thread of its own, as an MCP request proposes.
    prompt::ApprovalPrompt card;
    card.approval_id = "a1";
    card.conn_id = "c1";
    card.command = "uptime";
    std::thread proposer([&] { prompt::AppApprovalUi(*g_app).prompt(card); });
    proposer.join();

    EXPECT_TRUE(eventually([&] { return main->is_visible() && !main->is_minimized(); }));
    EXPECT_TRUE(eventually([] { return g_marked.load() > 0; })) << "no urgency hint reached the window";
}

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    fw::Builder builder;
    quorvy::testing::GuiRun run;
    run.ready = [] { return eventually([] { return g_app && g_app->get_window("main"); }); };
    run.not_ready = "the main window never came up";
    return quorvy::testing::run_gui_tests(builder, context(), g_app, std::move(run));
}
