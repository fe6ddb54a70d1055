// The shell's window, notification, metrics and update commands through the
// dispatcher, as the page calls them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/dispatcher.hpp"
#include "lib/run.hpp"
#include "lib/shell_state.hpp"
#include "framework/plugins/plugins.hpp"
#include "plugins/plugin_app.hpp"
#include "support/console_start.hpp"
#include "update_launch/update_launch.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
namespace command = quorvy::command;
using json = quorvy::common::json::Json;
using quorvy::testing::PluginApp;

namespace {

// Wires only the shell's commands into the test app. Each call passes from the invoke handler to
// one shared dispatcher, which was handed the filled command table.
void with_shell_commands(fw::Builder& b) {
    // The tests dereference try_state<lib::CloseToTray>() without a null check, so this state has
    // to be managed here.
    b.manage_emplace<lib::CloseToTray>();
    auto table = std::make_shared<command::CommandTable>();
    lib::register_shell_commands(*table);
    auto dispatcher = std::make_shared<lib::Dispatcher>(table);
    // Capturing the shared_ptr by value keeps the dispatcher alive after this function returns,
    // for as long as the handler exists.
    b.invoke_handler([dispatcher](fw::AppHandle& app, fw::InvokeRequest& req, const fw::Resolver& res) {
        return (*dispatcher)(app, req, res);
    });
}

class ShellCommands : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so every test starts its own app and
    // no badge, tray flag or listener carries over to the next.
    PluginApp app_{with_shell_commands};
};

TEST_F(ShellCommands, AnswersAndRefusals) {
    // The cases run in order on one app. They also fix the order of checks: show_chat_notification
    // without `body` fails on its arguments, while a complete call gets as far as the platform
    // refusal. The count 4294967296 is 2^32, one past the largest u32. An icon that is not base64
    // does not fail the badge call.
    struct Case {
        const char* cmd;
        json args;
        bool ok;
        // On success the command's return value, null where it has none; on refusal the full error
        // text, compared exactly.
        json answer;
    } cases[] = {
        {"set_taskbar_badge", {{"count", 0}}, true, nullptr},
        {"set_taskbar_badge", {{"count", 3}, {"iconPngBase64", "not base64!"}}, true, nullptr},
        {"set_taskbar_badge", {{"count", -1}}, false,
         "invalid args `count` for command `set_taskbar_badge`: invalid value: integer `-1`, expected u32"},
        {"set_taskbar_badge", {{"count", 2.5}}, false,
         "invalid args `count` for command `set_taskbar_badge`: invalid type: floating point `2.5`, expected u32"},
        {"set_taskbar_badge", {{"count", 4294967296}}, false,
         "invalid args `count` for command `set_taskbar_badge`: invalid value: integer `4294967296`, expected u32"},
        {"show_chat_notification", {{"title", "t"}}, false,
         "invalid args `body` for command `show_chat_notification`: command show_chat_notification missing required key body"},
        {"show_chat_notification", {{"title", "t"}, {"body", "b"}, {"icon", nullptr}}, false,
         "show_chat_notification is Windows-only"},
        {"show_chat_notification", {{"title", "t"}, {"body", "b"}, {"channelId", {{"a", 1}}}}, false,
         "show_chat_notification is Windows-only"},
        {"open_devtools", {{"anything", true}}, false, "devtools_disabled_in_release"},
        {"reposition_traffic_lights", json::object(), true, nullptr},
        {"enable_rounded_corners", json::object(), true, nullptr},
        {"enable_modern_window_style", {{"cornerRadius", 8}, {"offsetX", 1.5}}, true, nullptr},
        {"enable_modern_window_style", {{"cornerRadius", "8"}}, false,
         "invalid args `cornerRadius` for command `enable_modern_window_style`: invalid type: string \"8\", expected f64"},
        {"set_close_to_tray", {{"enabled", "no"}}, false,
         "invalid args `enabled` for command `set_close_to_tray`: invalid type: string \"no\", expected a boolean"},
    };
    for (const auto& c : cases) {
        auto a = app_.invoke(c.cmd, c.args);
        EXPECT_EQ(a.ok, c.ok) << c.cmd << " " << c.args.dump() << " -> " << a.value.dump();
        EXPECT_EQ(a.value, c.answer) << c.cmd << " " << c.args.dump();
    }
    // The table's only set_close_to_tray call was refused for its argument, so the flag must still
    // hold its initial true.
    EXPECT_TRUE(app_.app().try_state<lib::CloseToTray>()->enabled.load());
}

TEST_F(ShellCommands, TheBadgeNamesTheInstalledDesktopEntry) {
    ASSERT_TRUE(app_.invoke("set_taskbar_badge", {{"count", 7}}).ok);
    auto badge = app_.backend().launcher_badge();
    ASSERT_TRUE(badge);
    // The entry the desktop-entry installer writes.
    EXPECT_EQ(badge->desktop_id, "com.quorvy.app.desktop");
    EXPECT_EQ(badge->count, 7);
    ASSERT_TRUE(app_.invoke("set_taskbar_badge", {{"count", 0}}).ok);
    // A count of zero empties the count but leaves the badge itself present, which the dereference
    // here relies on.
    EXPECT_EQ(app_.backend().launcher_badge()->count, std::nullopt);
}

TEST_F(ShellCommands, APagesEmitReachesPagesButNoNativeListener) {
    int heard = 0;
    // All three listeners add to one counter, so any single leak from a page shows up in it.
    for (const char* name : {"deep-link://new-url", "sync:db-switched", "terminal-exit"})
        app_.app().listen(name, [&](const json&) { ++heard; });
    for (const char* cmd : {"plugin:event|emit", "plugin:event|emit_to"}) {
        auto a = app_.invoke(cmd, {{"event", "deep-link://new-url"}, {"payload", json::array({"quorvy://share/x"})}});
        EXPECT_TRUE(a.ok) << cmd << " " << a.value.dump();
        app_.invoke(cmd, {{"event", "sync:db-switched"}, {"payload", nullptr}});
    }
    EXPECT_EQ(heard, 0) << "a page raised a back-end event";
    int to_pages = 0;
    for (const auto& [name, payload] : app_.events())
        if (name == "deep-link://new-url" && payload == json::array({"quorvy://share/x"})) ++to_pages;
    // One delivery from emit and one from emit_to, each carrying the payload unchanged.
    EXPECT_EQ(to_pages, 2);
    // The back end's own emit still reaches both.
    app_.app().emit("terminal-exit", nullptr);
    // Still counting from zero: the two page events added nothing, and the back end's
    // terminal-exit adds exactly one.
    EXPECT_EQ(heard, 1);
}

TEST_F(ShellCommands, LaunchAtLoginEntry) {
    const auto entry = app_.home() / ".config/autostart/Quorvy.desktop";
    // Only .config is made here; the test does not create the autostart directory that the entry
    // goes into.
    std::filesystem::create_directories(app_.home() / ".config");
    EXPECT_EQ(app_.invoke("launch_at_login_status").value, false);
    EXPECT_EQ(app_.invoke("set_launch_at_login", {{"enabled", true}}).value, true);
    EXPECT_TRUE(std::filesystem::exists(entry));
    // Enabling twice is allowed: the second call answers true again and the entry stays in place.
    EXPECT_EQ(app_.invoke("set_launch_at_login", {{"enabled", true}}).value, true);
    EXPECT_EQ(app_.invoke("launch_at_login_status").value, true);
    // An integer is not taken as a boolean, and the refused call must leave the existing entry
    // alone.
    auto bad = app_.invoke("set_launch_at_login", {{"enabled", 1}});
    EXPECT_EQ(bad.value, "invalid args `enabled` for command `set_launch_at_login`: invalid type: integer `1`, expected a boolean");
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_EQ(app_.invoke("set_launch_at_login", {{"enabled", false}}).value, false);
    EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(ShellCommands, WindowCommandsRefuseAChildWebView) {
    // The call carries the app's own origin, so the refusal cannot be put down to a foreign page.
    fw::headless::CallOrigin child{"main-child", "main", std::string(fw::kAppOrigin), false};
    for (const char* cmd : {"webview_print", "set_taskbar_badge", "enable_rounded_corners"}) {
        auto a = app_.invoke(cmd, {{"count", 1}}, child);
        EXPECT_FALSE(a.ok) << cmd;
        EXPECT_EQ(a.value, "the calling webview is not a window's own webview") << cmd;
    }
}

TEST_F(ShellCommands, ProcessMetricsAnswerTheOwnProcess) {
    auto a = app_.invoke("get_process_metrics");
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["app"]["pid"], static_cast<std::uint32_t>(getpid()));
    std::vector<std::string> keys;
    for (const auto& [k, _] : a.value.items()) keys.push_back(k);
    // Comparing vectors checks the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "cumulative", "processes"}));
    EXPECT_GE(a.value["cumulative"]["process_count"].get<int>(), 2);  // the process and its event-loop thread
}

TEST_F(ShellCommands, QuitForUpdateAnswersThenExits) {
    const auto start = std::chrono::steady_clock::now();
    auto first = app_.invoke("quit_for_update");
    // A second request while the exit is pending must also be answered as a success.
    auto second = app_.invoke("quit_for_update");
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.value, nullptr);
    EXPECT_TRUE(second.ok);
    EXPECT_FALSE(app_.app().try_state<lib::CloseToTray>()->enabled.load());
    // Both answers must arrive within 500 ms, while the stop may come no earlier than 690 ms after
    // the same start. The page therefore has its reply before the app goes away.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    ASSERT_TRUE(app_.wait_stopped(std::chrono::seconds(5)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(690));
    EXPECT_EQ(app_.app().exit_code(), 0);
}

TEST(UpdateLaunch, ReportsAnOpenerFailure) {
    // No desktop opener can be found on an empty PATH.
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    auto r = quorvy::update_launch::launch_installer("/tmp/installer.deb");
    // PATH belongs to the whole process, and a failed ASSERT returns from the test at once, so it
    // is put back before any check.
    setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to open installer: ")) << r.error();
}

}  // namespace

// The desktop's opener (and so the user's browser, which it starts) gets the
// user's environment, also while the window starts its console's web process.
TEST(DesktopOpener, GetsTheUsersEnvironmentWithoutTheConsolesSizing) {
    namespace fs = std::filesystem;
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/quorvy-opener-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    // The stream is a temporary, closed at the end of the statement, so the script is complete
    // before it is run. string() is needed because streaming a path directly would add double
    // quotes.
    std::ofstream(dir / "xdg-open") << "#!/bin/sh\nenv > '" << (dir / "env").string() << "'\n";
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (dir.string() + ":" + saved).c_str(), 1);
    std::expected<void, std::string> opened;
    quorvy::testing::while_the_console_starts(
        [&] { opened = quorvy::framework::plugins::open_with_desktop("https://example.com/"); });
    setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(opened) << opened.error();
    std::stringstream env;
    env << std::ifstream(dir / "env").rdbuf();
    // Shows that the script really ran and wrote its output. Without this, an empty or absent file
    // would pass the JSC_ check below.
    EXPECT_NE(env.str().find("PATH="), std::string::npos) << env.str();
    EXPECT_EQ(env.str().find("JSC_"), std::string::npos) << env.str();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the test.
    fs::remove_all(dir, ec);
}
