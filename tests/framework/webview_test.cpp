// Child web views, popups and the off-screen host on the headless backend:
// what the records hold and the page events tests inject.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "framework/framework.hpp"
#include "framework/headless/headless_backend.hpp"

namespace fw = quorvy::framework;
namespace hl = quorvy::framework::headless;

namespace {
// Runs an application on the headless backend and checks what web views, popups and an off-screen
// window leave behind in its records. The fixture builds the app with a window `main`, runs its
// loop on a second thread, and adds the off-screen window `host` once the backend is ready. Tests
// act from their own thread through the app's handles, play the page's part through `backend_`,
// then read records back. Teardown asks the loop to exit and joins it, so `loop_` must still be
// joinable when a test ends.
class Headless : public ::testing::Test {
protected:
    void SetUp() override {
        fw::Context c;
        c.config.identifier = "com.quorvy.webviewheadless";
        fw::WindowConfig main;
        main.label = "main";
        c.config.windows.push_back(main);
        auto backend = std::make_unique<hl::HeadlessBackend>();
        // Taken before the move below gives the backend away; this pointer never owns it.
        backend_ = backend.get();
        fw::Builder builder;
        auto built = builder.build(std::move(c), std::move(backend));
        ASSERT_TRUE(built) << built.error();
        app_ = std::move(*built);
        loop_ = std::thread([this] { app_->run(); });
        backend_->wait_ready();
        fw::WindowConfig host;
        host.label = "host";
        host.offscreen = true;
        ASSERT_TRUE(app_->create_window(host));
    }
    void TearDown() override {
        app_->exit(0);
        loop_.join();
    }
    // The window must exist, as the lookup is dereferenced unchecked. A refused web view is
    // recorded as a failure and comes back as null, so callers assert on the result before using
    // it.
    std::shared_ptr<fw::Webview> add(const std::string& window, fw::WebviewConfig c) {
        auto made = app_->get_window(window)->add_webview(c);
        EXPECT_TRUE(made) << (made ? "" : made.error());
        return made ? *made : nullptr;
    }
    // Returns a copy, so a test asks again after each change; `value()` throws when the label has
    // no record.
    hl::WebviewRecord record(const std::string& label) { return backend_->webview_record(*app_, label).value(); }

    hl::HeadlessBackend* backend_ = nullptr;
    std::unique_ptr<fw::App> app_;
    std::thread loop_;
};
}  // namespace

TEST_F(Headless, ChildWebviewsArePlacedMovedAndClosed) {
    fw::WebviewConfig c;
    c.label = "tab-1";
    c.url = "https://example.com/";
    c.position = {-20, 5};
    // Sizes are raised to at least 1 each way, so {0, -3} is recorded as 1 by 1, while the
    // negative x of the position is kept.
    c.size = {0, -3};
    c.page_scripts = {"window.a = 1"};
    auto tab = add("main", c);
    ASSERT_TRUE(tab);
    auto r = record("tab-1");
    EXPECT_EQ(r.window, "main");
    EXPECT_EQ(r.position.x, -20);
    EXPECT_EQ(r.size.width, 1);
    EXPECT_EQ(r.size.height, 1);
    EXPECT_EQ(r.page_scripts, std::vector<std::string>{"window.a = 1"});

    ASSERT_TRUE(tab->set_size({0.5, 300}));
    EXPECT_EQ(record("tab-1").size.width, 1);
    ASSERT_TRUE(tab->move_to(*app_->get_window("host")));
    EXPECT_EQ(tab->window_label(), "host");
    tab->hide();
    EXPECT_FALSE(record("tab-1").visible);

    // The label is taken although `tab-1` now sits in `host` and this call goes to `main`: labels
    // are unique across the application, and windows and web views share them.
    fw::WebviewConfig same = c;
    auto clash = app_->get_window("main")->add_webview(same);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "a window or web view with label `tab-1` already exists");
    same.label = "host";
    EXPECT_FALSE(app_->get_window("main")->add_webview(same));

    tab->close();
    EXPECT_FALSE(app_->get_webview("tab-1"));
    EXPECT_TRUE(app_->get_window("host")->auxiliary());
    EXPECT_FALSE(app_->get_window("host")->is_visible());
}

TEST_F(Headless, HandlersSeeThePageEvents) {
    std::vector<std::string> seen;
    fw::WebviewConfig c;
    c.label = "tab-2";
    c.handlers.on_navigation = [&](const std::string& url) {
        seen.push_back("nav " + url);
        return !url.starts_with("file:");
    };
    c.handlers.on_page_load = [&](fw::PageLoadEvent::Phase p, const std::string& url) {
        seen.push_back(std::string(p == fw::PageLoadEvent::Phase::Started ? "start " : "done ") + url);
    };
    c.handlers.on_title = [&](const std::string& t) { seen.push_back("title " + t); };
    // Leaves no entry in `seen`, so the two downloads below are missing from the expected list.
    c.handlers.on_download = [&](const std::string& url) { return url.ends_with(".txt"); };
    c.handlers.on_new_window = [&](const fw::NewWindowRequest& r) {
        seen.push_back("open " + r.url + " from " + r.opener_label);
        // The request for c.example comes with empty features and is refused here; the one for
        // d.example carries 400 by 300 and becomes `popup-1`.
        if (!r.features.size) return false;
        fw::PopupConfig p;
        p.label = "popup-1";
        p.url = r.url;
        p.title = "Sign in";
        p.size = r.features.size;
        p.related = r.related;
        return app_->create_popup_window(p).has_value();
    };
    auto tab = add("main", c);
    ASSERT_TRUE(tab);

    auto refused = tab->navigate("file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "navigation refused");
    ASSERT_TRUE(tab->navigate("https://a.example/"));
    EXPECT_FALSE(backend_->webview_navigates(*app_, "tab-2", "file:///x"));
    EXPECT_TRUE(backend_->webview_navigates(*app_, "tab-2", "https://b.example/"));
    EXPECT_EQ(tab->url(), "https://b.example/");
    backend_->webview_title_changes(*app_, "tab-2", "B");
    EXPECT_TRUE(backend_->webview_downloads(*app_, "tab-2", "https://b.example/a.txt"));
    EXPECT_FALSE(backend_->webview_downloads(*app_, "tab-2", "https://b.example/a.exe"));
    EXPECT_FALSE(backend_->webview_opens_window(*app_, "tab-2", "https://c.example/", {}));
    EXPECT_TRUE(backend_->webview_opens_window(*app_, "tab-2", "https://d.example/", {{}, fw::Extent{400, 300}}));
    auto popup = backend_->popup_record(*app_, "popup-1");
    ASSERT_TRUE(popup);
    EXPECT_TRUE(popup->related);
    EXPECT_EQ(popup->size->width, 400);
    EXPECT_TRUE(app_->get_window("popup-1")->auxiliary());

    // A refused address leaves only its `nav` entry, an allowed one `nav`, `start` and `done`,
    // whether the program or the page asked. The list is compared without waiting, so the handlers
    // must have run before each call returned.
    const std::vector<std::string> want{
        "nav file:///etc/passwd", "nav https://a.example/", "start https://a.example/", "done https://a.example/",
        "nav file:///x", "nav https://b.example/", "start https://b.example/", "done https://b.example/", "title B",
        "open https://c.example/ from tab-2", "open https://d.example/ from tab-2"};
    EXPECT_EQ(seen, want);
}

TEST_F(Headless, ScriptsAnswerThroughTheirCallback) {
    // The answer is JSON text, hence the quotes around the label: `tab-3` comes back as "tab-3"
    // with its quotes.
    backend_->set_script_answer([](const std::string& label, const std::string& script) -> std::expected<std::string, std::string> {
        if (script == "boom") return std::unexpected(std::string("boom"));
        return "\"" + label + "\"";
    });
    fw::WebviewConfig c;
    c.label = "tab-3";
    auto tab = add("host", c);
    ASSERT_TRUE(tab);
    std::promise<std::expected<std::string, std::string>> ok, failed;
    tab->eval("x", [&](auto r) { ok.set_value(r); });
    tab->eval("boom", [&](auto r) { failed.set_value(r); });
    tab->eval("fire and forget");
    // `get()` blocks until the callback has run, which also keeps the promises alive for the
    // lambdas that refer to them.
    EXPECT_EQ(ok.get_future().get(), "\"tab-3\"");
    EXPECT_EQ(failed.get_future().get(), std::unexpected(std::string("boom")));
    // The failed script and the one without a callback are recorded too.
    EXPECT_EQ(record("tab-3").scripts.size(), 3u);
    EXPECT_FALSE(tab->set_zoom(-1));
    ASSERT_TRUE(tab->set_zoom(1.25));
    EXPECT_EQ(record("tab-3").zoom, 1.25);
}

TEST_F(Headless, PopupsAndHostsDoNotKeepTheApplicationRunning) {
    fw::PopupConfig p;
    p.label = "popup-9";
    p.url = "about:blank";
    ASSERT_TRUE(app_->create_popup_window(p));
    app_->get_window("main")->destroy();
    loop_.join();  // the loop ends: only auxiliary windows are left
    // `join()` above left nothing to join, and a second join would throw in `TearDown`; an empty
    // thread gives it one.
    loop_ = std::thread([] {});
}
