// Close-to-tray, the tray's menu and the navigation guard, on the real shell
// over the headless backend.
#include <gtest/gtest.h>

#include "lib/run.hpp"
#include "lib/shell_state.hpp"
#include "sync/engine/engine_commands.hpp"
#include "lib/tray.hpp"
#include "shell_app.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
using quorvy::testing::ShellApp;

namespace {
// A failure is recorded here and answered with null, so callers have to check the pointer before
// using it.
std::shared_ptr<fw::Window> open_window(ShellApp& s, const std::string& label) {
    fw::WindowConfig c;
    c.label = label;
    auto w = s.app().create_window(c);
    EXPECT_TRUE(w) << label;
    return w ? *w : nullptr;
}
}  // namespace

TEST(CloseToTray, HidesEveryWindowButPreviewsAndPopups) {
    ShellApp s;
    // A preview label needs digits and nothing else after the dash, so "preview-" and "preview-1a"
    // are hidden like ordinary windows. For a popup the prefix with its dash is enough, even with
    // nothing behind it. Case matters in both.
    struct Case {
        std::string label;
        bool hidden;
    } cases[] = {
        {"main", true},          {"preview-12", false}, {"browser-popup-3", false}, {"preview-", true},
        {"preview-1a", true},    {"browser-popupX", true}, {"browser-popup-", false}, {"Preview-1", true},
    };
    for (const auto& c : cases) {
        auto w = c.label == "main" ? s.app().get_window("main") : open_window(s, c.label);
        ASSERT_TRUE(w) << c.label;
        // Shown first, so that being invisible afterwards can only come from the close.
        w->show();
        w->close();
        s.settle();
        if (c.hidden) {
            // Hiding must keep the same window object registered, not replace it with a new one.
            EXPECT_EQ(s.app().get_window(c.label), w) << c.label;
            EXPECT_FALSE(w->is_visible()) << c.label;
        } else {
            EXPECT_FALSE(s.app().get_window(c.label)) << c.label << " should have closed";
        }
    }
    // No exit code within the limit means the application is still running.
    EXPECT_FALSE(s.exit_code(std::chrono::milliseconds(50))) << "hiding must not end the application";
}

TEST(CloseToTray, OffLetsTheMainWindowCloseAndTheApplicationEnd) {
    ShellApp s;
    s.app().try_state<lib::CloseToTray>()->enabled.store(false);
    s.app().get_window("main")->close();
    EXPECT_FALSE(s.app().get_window("main"));
    EXPECT_EQ(s.exit_code(), 0);
}

TEST(CloseToTray, WithoutATrayClosingQuits) {
    ShellApp s(/*tray_available=*/false);
    EXPECT_FALSE(s.app().tray_by_id(lib::kMainTray));
    // The setting is still on, so it is the absent tray that lets the close go through. A hidden
    // window would have no icon to bring it back.
    ASSERT_TRUE(s.app().try_state<lib::CloseToTray>()->enabled.load());
    s.app().get_window("main")->close();
    EXPECT_EQ(s.exit_code(), 0);
}

TEST(CloseToTray, OtherWindowEventsChangeNothing) {
    ShellApp s;
    auto w = s.app().get_window("main");
    w->show();
    for (auto kind : {fw::WindowEvent::Kind::Resized, fw::WindowEvent::Kind::Moved, fw::WindowEvent::Kind::Focused}) {
        fw::WindowEvent ev{"main", kind};
        // The handler is called directly with each event, and the event's own flag shows whether
        // it tried to stop a close.
        lib::handle_window_event(s.app(), ev);
        EXPECT_FALSE(ev.close_prevented->load());
    }
    EXPECT_TRUE(w->is_visible());
}

TEST(Tray, ShowsTheBuiltMenuFromShowToQuit) {
    ShellApp s;
    ASSERT_TRUE(s.app().tray_by_id("main-tray"));
    // The list is built a second time and compared with what the backend was given, so the tray
    // cannot drop or reorder items unnoticed.
    const auto built = lib::main_tray_items(s.app());
    const auto items = s.backend().tray_items("main-tray");
    // Must stop the test on a mismatch, because the loop indexes both lists by the same number.
    ASSERT_EQ(items.size(), built.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].id, built[i].id) << i;
        EXPECT_EQ(items[i].text, built[i].text) << i;
        EXPECT_EQ(items[i].enabled, built[i].enabled) << i;
    }
    ASSERT_GE(items.size(), 2u);
    EXPECT_EQ(items.front().id, "show");
    EXPECT_EQ(items.front().text, "Show Quorvy");
    EXPECT_TRUE(items.front().enabled);
    EXPECT_EQ(items.back().id, "quit");
    EXPECT_EQ(items.back().text, "Quit");
    EXPECT_TRUE(items.back().enabled);
}

TEST(Tray, ShowBringsBackAHiddenMinimisedWindow) {
    ShellApp s;
    auto w = s.app().get_window("main");
    // Minimised before it is hidden, so the menu item has two states to undo and must also give
    // the window focus.
    w->minimize();
    w->close();  // hidden to the tray
    s.settle();
    ASSERT_FALSE(w->is_visible());
    s.backend().tray_menu(s.app(), "main-tray", "show");
    s.settle();
    EXPECT_TRUE(w->is_visible());
    EXPECT_FALSE(w->is_minimized());
    EXPECT_TRUE(w->is_focused());
}

TEST(Tray, OnlyALeftDoubleClickOnTheIconShowsTheWindow) {
    ShellApp s;
    auto w = s.app().get_window("main");
    using E = fw::TrayIconEvent;
    for (auto ev : {E{E::Kind::Click, E::Button::Left}, E{E::Kind::DoubleClick, E::Button::Right},
                    E{E::Kind::DoubleClick, E::Button::Middle}, E{E::Kind::Enter, E::Button::Left}}) {
        // Hidden again before each event, so that each one is judged alone.
        w->hide();
        s.backend().tray_icon_event(s.app(), "main-tray", ev);
        s.settle();
        EXPECT_FALSE(w->is_visible());
    }
    s.backend().tray_icon_event(s.app(), "main-tray", E{E::Kind::DoubleClick, E::Button::Left});
    s.settle();
    EXPECT_TRUE(w->is_visible());
}

TEST(Exit, TheExitSequenceStopsTheScopeTasks) {
    ShellApp s;
    auto* engine = s.app().try_state<quorvy::sync::engine::EngineState>();
    ASSERT_TRUE(engine);
    // The task is registered directly with the engine, which gives the exit sequence something to
    // stop.
    quorvy::sync::engine::ScopeTask task;
    task.scope_id = "ws-exit";
    task.server_workspace_id = "srv";
    ASSERT_TRUE(quorvy::sync::engine::register_scope_task(s.app(), *engine, task, {}).has_value());
    // Run by hand rather than through the quit item, so the application is still there for its
    // task table to be inspected.
    lib::run_exit_sequence(s.app());
    auto tasks = engine->tasks.lock("tasks");
    ASSERT_TRUE(tasks);
    // The first star unwraps the result of taking the lock, the second reaches the table behind
    // the guard.
    EXPECT_TRUE((**tasks).empty()) << "a scope task outlived the exit sequence";
}

TEST(Tray, QuitEndsWithCodeZeroEvenWithCloseToTrayOn) {
    ShellApp s;
    auto* flag = s.app().try_state<lib::CloseToTray>();
    ASSERT_TRUE(flag->enabled.load());
    s.backend().tray_menu(s.app(), "main-tray", "drive_status");  // not ours: ignored
    s.backend().tray_menu(s.app(), "main-tray", "no-such-item");
    EXPECT_FALSE(s.exit_code(std::chrono::milliseconds(100)));
    s.backend().tray_menu(s.app(), "main-tray", "quit");
    EXPECT_EQ(s.exit_code(), 0);
    // Quitting turns the setting off, so a window closed on the way out is no longer kept back and
    // hidden.
    EXPECT_FALSE(flag->enabled.load());
}

TEST(NavGuard, TheMainWebViewStaysOnTheApplicationsOrigin) {
    ShellApp s;
    // For the top frame of "main" there are three outcomes. The application's own origin loads,
    // web and mailto addresses are refused here and handed to the system, and other schemes are
    // refused without being opened. The host must match in full, so one that merely begins with
    // "localhost" is refused. Frames inside the page and windows with other labels may navigate
    // freely.
    struct Case {
        std::string label, url;
        bool main_frame, allowed, opened;
    } cases[] = {
        {"main", "quorvy-app://localhost/index.html", true, true, false},
        {"main", "http://quorvy-app.localhost/settings", true, false, true},
        {"main", "https://example.org/page", true, false, true},
        {"main", "http://127.0.0.1:8080/", true, false, true},
        {"main", "mailto:someone@example.org", true, false, true},
        {"main", "file:///etc/passwd", true, false, false},
        {"main", "quorvy-app://localhost.evil.example/x", true, false, false},
        {"main", "ipc://localhost/set_close_to_tray", true, false, false},
        {"main", "https://www.youtube-nocookie.com/embed/x", false, true, false},  // a frame of the page
        {"browser-tab-1", "https://example.org/", true, true, false},
        {"preview-3", "http://127.0.0.1:5173/", true, true, false},
    };
    std::vector<std::string> expected_opened;
    for (const auto& c : cases) {
        EXPECT_EQ(s.backend().page_navigates(s.app(), c.label, c.url, c.main_frame), c.allowed) << c.label << " " << c.url;
        if (c.opened) expected_opened.push_back(c.url);
    }
    // Compares the whole list at the end, so an address opened twice, out of order or for a row
    // that expects none fails the test.
    EXPECT_EQ(s.backend().opened_externally(), expected_opened);
}
