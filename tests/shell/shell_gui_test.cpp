// The real program under Xvfb with a window manager, a session bus and a
// stand-in status-notifier watcher: the tray menu over D-Bus, the quit item,
// close-to-tray, a start at login and the single-instance hand-off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "status_notifier/status_notifier_watcher.hpp"
#include "support/command_output.hpp"
#include "support/time_scale.hpp"
#include "xvfb_session.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using quorvy::testing::command_output;

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

fs::path g_tmp;
std::unique_ptr<quorvy::test::StatusNotifierWatcher> g_watcher;
int g_serial = 0;

// One start of the desktop program, with its standard error in a file.
class Program {
public:
    Program(std::vector<std::string> args, const std::string& runtime, std::map<std::string, std::string> env = {}) {
        log_ = g_tmp / ("quorvy-" + std::to_string(++g_serial) + ".log");
        fs::create_directories(g_tmp / runtime, ec_);
        fs::permissions(g_tmp / runtime, fs::perms::owner_all, ec_);
        env["XDG_RUNTIME_DIR"] = (g_tmp / runtime).string();
        env["QUORVY_LOG"] = "debug";
        // Prepared before the fork: the child of a threaded process must not allocate.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string_view pair = *e;
            if (!env.contains(std::string(pair.substr(0, pair.find('='))))) env_text.emplace_back(pair);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(QUORVY_PROGRAM)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(126);
            ::execve(QUORVY_PROGRAM, argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Program() {
        if (!exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string log() const { return read_file(log_); }
    // The exit status, or nothing while it still runs after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        if (exited_) return status_;
        const auto end = std::chrono::steady_clock::now() + quorvy::testing::scaled(timeout);
        while (std::chrono::steady_clock::now() < end) {
            int st = 0;
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }
    // Its mapped top-level windows, as the window manager sees them.
    std::vector<std::string> visible_windows() const {
        auto out = command_output("xdotool search --onlyvisible --pid " + std::to_string(pid_) + " 2>/dev/null");
        std::vector<std::string> ids;
        for (size_t at = 0; at < out.size();) {
            auto nl = out.find('\n', at);
            if (nl == std::string::npos) nl = out.size();
            if (nl > at) ids.push_back(out.substr(at, nl - at));
            at = nl + 1;
        }
        return ids;
    }
    bool wait_visible(bool visible, std::chrono::seconds timeout = 30s) const {
        for (auto end = std::chrono::steady_clock::now() + quorvy::testing::scaled(timeout); std::chrono::steady_clock::now() < end;) {
            if (visible_windows().empty() != visible) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool wait_log(const std::string& text, std::chrono::seconds timeout = 30s) const {
        for (auto end = std::chrono::steady_clock::now() + quorvy::testing::scaled(timeout); std::chrono::steady_clock::now() < end;) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Closes its window as the user does: the window manager's Alt+F4.
    // Alt+F4 through the window manager, pressed again while the window stays
    // up: on a loaded machine the press can be lost while the window is being
    // activated.
    void close_window() const {
        auto ids = visible_windows();
        ASSERT_FALSE(ids.empty());
        for (int press = 0; press < 3 && !ids.empty(); ++press, ids = visible_windows()) {
            command_output("xdotool windowactivate --sync " + ids.front() + " key --clearmodifiers alt+F4");
            if (wait_visible(false, 10s)) return;
        }
    }

private:
    std::error_code ec_;
    fs::path log_;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

int menu_id(const std::vector<quorvy::test::MenuEntry>& menu, const std::string& label) {
    for (const auto& e : menu)
        if (e.label == label) return e.id;
    return -1;
}

// Every step of the exit sequence, in its order, between its first and last line.
void expect_exit_steps_in_order(const std::string& log) {
    const char* const lines[] = {
        "exit: stopping what must not outlive the program",
        "exit: stopped terminal process trees",
        "exit: stopped terminal threads",
        "exit: stopped public tunnels",
        "exit: stopped file watchers",
        "exit: stopped mail catcher",
        "exit: stopped scope tasks",
        "exit: stopped palette index worker",
        "exit: stopped MCP client sessions",
        "exit: stopped ssh terminal tabs",
        "exit: done",
    };
    std::size_t at = 0;
    for (const char* line : lines) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found;
    }
}

}  // namespace

TEST(ShellGui, TrayMenuSecondStartCloseToTrayAndQuit) {
    Program first({}, "runtime-a");
    auto item = g_watcher->wait_for_item(static_cast<unsigned>(first.pid()), 60s);
    ASSERT_TRUE(item) << first.log();
    ASSERT_TRUE(first.wait_visible(true)) << "the main window never showed";

    // The exported menu, read as a panel reads it.
    EXPECT_EQ(g_watcher->item_property(*item, "Id"), "main-tray");
    EXPECT_EQ(g_watcher->item_property(*item, "Title"), "Quorvy");
    // The menu as built: "Show Quorvy" first, "Quit" last, whatever lies between.
    std::vector<quorvy::test::MenuEntry> menu;
    for (int i = 0; i < 50 && menu.size() < 2; ++i, std::this_thread::sleep_for(100ms)) menu = g_watcher->menu(*item);
    ASSERT_GE(menu.size(), 2u);
    EXPECT_EQ(menu.front().label, "Show Quorvy");
    EXPECT_EQ(menu.back().label, "Quit");
    EXPECT_TRUE(menu.front().enabled);
    EXPECT_TRUE(menu.back().enabled);
    // Without a team drive the drive's items show, disabled.
    std::vector<std::string> middle;
    for (std::size_t i = 1; i + 1 < menu.size(); ++i) {
        middle.push_back(menu[i].label);
        EXPECT_FALSE(menu[i].enabled) << menu[i].label;
    }
    EXPECT_EQ(middle, (std::vector<std::string>{"Drive: off", "Pause syncing", "Open Quorvy Drive folder"}));

    // Close-to-tray is on at start: closing hides, the program keeps running.
    first.close_window();
    ASSERT_TRUE(first.wait_visible(false)) << "closing did not hide the window";
    EXPECT_FALSE(first.wait(500ms));

    // A second start hands its link over, ends with 0, and raises the window.
    Program second({"quorvy://share/abc%20def"}, "runtime-a");
    EXPECT_EQ(second.wait(30s), 0) << second.log();
    EXPECT_TRUE(second.visible_windows().empty());
    ASSERT_TRUE(first.wait_visible(true)) << "the second start did not bring the window back";
    ASSERT_TRUE(first.wait_log("event share-link-opened")) << first.log();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(count_of(first.log(), "event share-link-opened"), 1u) << first.log();

    // "Show Quorvy" brings back a hidden window.
    first.close_window();
    ASSERT_TRUE(first.wait_visible(false));
    ASSERT_TRUE(g_watcher->click(*item, menu_id(menu, "Show Quorvy")));
    EXPECT_TRUE(first.wait_visible(true));

    // "Quit" ends the program with 0 through the exit sequence.
    ASSERT_TRUE(g_watcher->click(*item, menu_id(menu, "Quit")));
    EXPECT_EQ(first.wait(30s), 0);
    expect_exit_steps_in_order(first.log());
}

TEST(ShellGui, AStartAtLoginLeavesTheWindowUnmapped) {
    Program login({"--autostart"}, "runtime-b");
    // The tray is the start-up sequence's last step. Its log line, not the
    // watcher: the indicator library can miss the bus on a loaded machine.
    ASSERT_TRUE(login.wait_log("tray icon main-tray created", 60s)) << login.log();
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(login.visible_windows().empty()) << "a window was mapped";
    ::kill(login.pid(), SIGTERM);
    EXPECT_TRUE(login.wait(30s).has_value());
    expect_exit_steps_in_order(login.log());
}

TEST(ShellGui, WithoutATrayClosingTheWindowQuits) {
    Program lone({}, "runtime-c", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (g_tmp / "no-bus").string()}});
    ASSERT_TRUE(lone.wait_visible(true)) << lone.log();
    ASSERT_TRUE(lone.wait_log("starting without a tray icon")) << lone.log();
    lone.close_window();
    EXPECT_EQ(lone.wait(30s), 0) << lone.log();
    expect_exit_steps_in_order(lone.log());
}

// A live first instance that never takes the hand-off: the second start says
// so, exits with status 1 and leaves the channel alone.
TEST(ShellGui, AFirstInstanceThatDoesNotAnswerEndsTheSecondStart) {
    const fs::path runtime = g_tmp / "runtime-e";
    const fs::path dir = runtime / "com.quorvy.app";
    fs::create_directories(dir);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(dir, fs::perms::owner_all);
    const fs::path socket_path = dir / "instance.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    std::atomic<int> held{-1};
    std::thread silent([&] { held = ::accept(listener, nullptr, nullptr); });

    Program second({}, "runtime-e");
    EXPECT_EQ(second.wait(30s), 1) << second.log();
    EXPECT_NE(second.log().find("Quorvy is already running but did not answer; try again."), std::string::npos)
        << second.log();
    EXPECT_TRUE(second.visible_windows().empty());
    silent.join();
    EXPECT_TRUE(fs::exists(socket_path)) << "the live instance's channel is left as it was";
    if (held >= 0) ::close(held);
    ::close(listener);
}

// A second start on the same data folder but another runtime folder (another
// login's session, say) finds no channel to hand off to and is refused by the
// folder's lock: besides standard error it says why in a dialog, shown over
// no window of its own, and ends with status 1 once the dialog is dismissed.
TEST(ShellGui, ASecondStartOnTheSameDataFolderSaysWhyInADialog) {
    Program first({}, "runtime-f");
    ASSERT_TRUE(first.wait_visible(true)) << "the main window never showed" << first.log();
    Program second({}, "runtime-g");
    ASSERT_TRUE(second.wait_visible(true)) << "no dialog showed" << second.log();
    const auto ids = second.visible_windows();
    ASSERT_EQ(ids.size(), 1u) << "the refused start showed more than its dialog";
    EXPECT_EQ(command_output("xdotool getwindowname " + ids.front()), "Quorvy\n");
    EXPECT_NE(command_output("xprop -id " + ids.front() + " _NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"),
              std::string::npos);
    const std::string reason = "Quorvy is already running with the data folder ";
    EXPECT_TRUE(second.wait_log("Failed to setup app: " + reason)) << second.log();
    EXPECT_FALSE(second.wait(500ms)) << "the refused start ended before its dialog was dismissed";

    command_output("xdotool windowactivate --sync " + ids.front() + " key --clearmodifiers Return");
    EXPECT_EQ(second.wait(30s), 1) << second.log();
    EXPECT_FALSE(first.wait(200ms)) << "the first instance ended";
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

Geometry geometry_of(const std::string& window) {
    Geometry g;
    const auto out = command_output("xdotool getwindowgeometry --shell " + window);
    auto value = [&](const std::string& key) {
        auto at = out.find(key + "=");
        return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size() + 1);
    };
    g.x = value("X");
    g.y = value("Y");
    g.width = value("WIDTH");
    g.height = value("HEIGHT");
    return g;
}

// The console's header is the title bar: dragging it moves the window, a
// double click maximises and restores it, its close button ends the program
// through the exit sequence even with close-to-tray on.
TEST(ShellGui, TheConsoleHeaderMovesMaximisesAndClosesTheWindow) {
    Program p({}, "runtime-d");
    ASSERT_TRUE(p.wait_visible(true)) << p.log();
    auto item = g_watcher->wait_for_item(static_cast<unsigned>(p.pid()), 60s);
    ASSERT_TRUE(item) << p.log();  // a tray: close-to-tray is on
    const std::string window = p.visible_windows().front();
    command_output("xdotool windowmove --sync " + window + " 40 40");
    const Geometry start = geometry_of(window);
    ASSERT_GT(start.width, 900);

    // The page may still be loading: drag until it follows.
    Geometry moved = start;
    for (int attempt = 0; attempt < 40 && moved.x == start.x; ++attempt) {
        const int hx = start.x + 200, hy = start.y + 20;
        command_output("xdotool mousemove --sync " + std::to_string(hx) + " " + std::to_string(hy) + " mousedown 1");
        for (int step = 1; step <= 10; ++step) {
            command_output("xdotool mousemove --sync " + std::to_string(hx + 12 * step) + " " + std::to_string(hy + 8 * step));
            std::this_thread::sleep_for(20ms);
        }
        command_output("xdotool mouseup 1");
        std::this_thread::sleep_for(300ms);
        moved = geometry_of(window);
    }
    // The move starts a few pixels into the drag, so it follows most of it.
    EXPECT_GE(moved.x - start.x, 60) << p.log();
    EXPECT_LE(moved.x - start.x, 124) << p.log();
    EXPECT_GE(moved.y - start.y, 40) << p.log();
    EXPECT_LE(moved.y - start.y, 84) << p.log();
    const std::string screen = command_output("xdotool getdisplaygeometry");
    const int screen_width = std::atoi(screen.c_str());
    command_output("xdotool mousemove --sync " + std::to_string(moved.x + 300) + " " + std::to_string(moved.y + 20) +
              " click --repeat 2 --delay 80 1");
    // The window manager answers the page's request in its own time.
    auto geometry_until = [&](auto done) {
        Geometry g = geometry_of(window);
        for (auto end = std::chrono::steady_clock::now() + quorvy::testing::scaled(10s);
             !done(g) && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(100ms);
            g = geometry_of(window);
        }
        return g;
    };
    const Geometry big = geometry_until([&](const Geometry& g) { return g.width == screen_width; });
    EXPECT_EQ(big.width, screen_width);
    // Far enough in time and place that the page counts a new double click.
    command_output("xdotool mousemove --sync 500 20");
    std::this_thread::sleep_for(1s);
    command_output("xdotool click --repeat 2 --delay 80 1");
    const Geometry back = geometry_until([&](const Geometry& g) { return g.width != screen_width; });
    EXPECT_EQ(back.width, start.width);

    // The close button: the rightmost 46 pixels of the header.
    command_output("xdotool mousemove --sync " + std::to_string(back.x + back.width - 20) + " " + std::to_string(back.y + 20) +
              " click 1");
    EXPECT_EQ(p.wait(30s), 0) << p.log();
    expect_exit_steps_in_order(p.log());
}

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    char tmpl[] = "/tmp/quorvy-shell-gui-XXXXXX";
    g_tmp = ::mkdtemp(tmpl);
    pid_t wm = ::fork();
    if (wm == 0) {
        ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(1s);
    int rc = 1;
    try {
        g_watcher = std::make_unique<quorvy::test::StatusNotifierWatcher>();
        rc = RUN_ALL_TESTS();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    g_watcher.reset();
    ::kill(wm, SIGTERM);
    ::waitpid(wm, nullptr, 0);
    std::error_code ec;
    fs::remove_all(g_tmp, ec);
    return rc;
}
