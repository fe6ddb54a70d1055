// The framework's plug-in commands from the program's own page in a real
// window under Xvfb: the window, the file dialog and the run-time scope, a
// notification on the session bus, the clipboard.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "framework/gtk/gtk_backend.hpp"
#include "framework/plugins/plugins.hpp"
#include "lib/context.hpp"
#include "status_notifier/status_notifier_watcher.hpp"
#include "reports.hpp"
#include "support/gui_run.hpp"
#include "support/time_scale.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace lib = quorvy::lib;
namespace fs = std::filesystem;
using json = quorvy::common::json::Json;
using namespace std::chrono_literals;

// Handed to posix_spawn so that the notification service started below inherits this process's
// environment, which is how it finds the same session bus.
extern char** environ;

namespace {

using quorvy::test::Reports;

// Where the page and the tests meet: the handler in main puts each report under its key, and a
// test takes it out by that key.
Reports g_reports;
// Null until the run started in main supplies the application. The helpers below use it unchecked,
// so they may be called only while the tests run.
fw::App* g_app = nullptr;

// Gives nothing back. Whatever the page has to say must come as a report.
void js(const std::string& code) { g_app->get_window("main")->eval(code); }

// Starts a call from the page; the answer arrives as a report under key.
void page_call(const std::string& key, const std::string& cmd, const json& args = json::object()) {
    // Dumping as JSON turns the strings into quoted and escaped JavaScript literals. Both outcomes
    // of the promise are reported, with `ok` telling them apart, so a refused command arrives as
    // an answer and does not leave the test waiting.
    js("__QUORVY__.invoke(" + json(cmd).dump() + ", " + args.dump() + ").then("
       "function (v) { window.__report(" + json(key).dump() + ", { ok: true, value: v }); },"
       "function (e) { window.__report(" + json(key).dump() + ", { ok: false, value: e }); });");
}

// Sends a command and waits for its report. It cannot be used for a command that answers only
// after the test has done something more; that takes page_call and a later take.
json call(const std::string& cmd, const json& args = json::object()) {
    static int n = 0;
    // A new key for each call, so a late answer to an earlier call is never taken for this one.
    const std::string key = "call-" + std::to_string(++n);
    page_call(key, cmd, args);
    return g_reports.take(key);
}

// Runs the line in a shell and returns its standard output without trailing newlines. The exit
// status is dropped, so a command that failed and one that printed nothing both give an empty
// string.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Cuts the value out of xwininfo's output. `Map State: ` is 11 characters long, so the value
// starts at at + 11 and ends before the newline: `Map State: IsViewable` gives `IsViewable`.
// Without such a line, for instance when the window is gone, the result is empty.
std::string map_state(const std::string& window_id) {
    const auto info = run("xwininfo -id " + window_id);
    const auto at = info.find("Map State: ");
    if (at == std::string::npos) return {};
    return info.substr(at + 11, info.find('\n', at) - at - 11);
}

// The X window of the main window, found by its title.
std::string main_xid() {
    // The anchors in the pattern keep out windows that merely contain the name in their title.
    // With several matches the first counts.
    for (const auto& id : {run("xdotool search --name '^Quorvy$' | head -n1")})
        if (!id.empty()) return id;
    return {};
}

// A file that cannot be opened reads as empty, so callers can poll a file that another process has
// yet to write.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Like a plain wait with a deadline, but stretched by the time scale for slow machines. The last
// call after the deadline catches a change that came during the final sleep.
template <class F>
bool eventually(F&& f, std::chrono::milliseconds timeout = 10000ms) {
    const auto end = std::chrono::steady_clock::now() + quorvy::testing::scaled(timeout);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// Expects the window hidden as it was at start, so it has to run before a test that shows it.
TEST(PluginWindow, ShowFromThePageMapsTheRealWindow) {
    // Hidden since start: the window has no X window yet.
    EXPECT_EQ(main_xid(), "");
    EXPECT_EQ(call("plugin:window|is_visible")["value"], false);

    auto shown = call("plugin:window|show");
    EXPECT_TRUE(shown["ok"]) << shown.dump();
    std::string xid;
    // Two waits in a row: first for the X window to exist, then for it to be mapped, since the
    // title can be found before the window is viewable.
    ASSERT_TRUE(eventually([&] { return !(xid = main_xid()).empty(); }));
    EXPECT_TRUE(eventually([&] { return map_state(xid) == "IsViewable"; })) << map_state(xid);
    EXPECT_EQ(call("plugin:window|is_visible")["value"], true);
    EXPECT_EQ(call("plugin:window|title")["value"], "Quorvy");
    const auto size = call("plugin:window|inner_size")["value"];
    // Compares what the page is told with what the X server knows. A size of 800 by 600 has to
    // appear as `Geometry: 800x600`.
    const auto geometry = run("xdotool getwindowgeometry " + xid);
    EXPECT_NE(geometry.find("Geometry: " + std::to_string(size["width"].get<int>()) + "x" +
                            std::to_string(size["height"].get<int>())),
              std::string::npos)
        << geometry << " vs " << size.dump();

    // Taking the focus gives the window the X input focus.
    EXPECT_TRUE(call("plugin:window|set_focus")["ok"]);
    // Polled because the X server's focus can change later than the command answers.
    EXPECT_TRUE(eventually([&] { return run("xdotool getwindowfocus") == xid; })) << run("xdotool getwindowfocus");

    // Outside the grant: refused, and the window stays as it is.
    auto hide = call("plugin:window|hide");
    EXPECT_FALSE(hide["ok"]);
    EXPECT_EQ(hide["value"], "Command plugin:window|hide not allowed by ACL");
    // That nothing happens cannot be polled for, so a fixed pause gives a wrongly hidden window
    // time to show up in the map state.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(map_state(xid), "IsViewable");
}

// Picks a file in the real GTK file chooser once it is up.
bool pick_in_file_chooser(const fs::path& file) {
    // Each round is a short visit to the main thread, where GTK has to be used, and the sleep
    // between rounds happens on the test thread. That leaves the main loop free to load the folder
    // in the meantime.
    return eventually([&] {
        bool picked = false;
        g_app->run_on_main_sync([&] {
            // The returned list belongs to the caller but the windows in it do not, so only the
            // list is freed below.
            GList* tops = gtk_window_list_toplevels();
            for (GList* it = tops; it; it = it->next) {
                if (!GTK_IS_FILE_CHOOSER_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
                GtkFileChooser* chooser = GTK_FILE_CHOOSER(it->data);
                gtk_file_chooser_set_current_folder(chooser, file.parent_path().c_str());
                gtk_file_chooser_select_filename(chooser, file.c_str());
                gchar* chosen = gtk_file_chooser_get_filename(chooser);
                // The chooser loads folders asynchronously, so a selection may not take hold in
                // the first round. The dialog is accepted only when it names exactly the wanted
                // file; otherwise the next round selects again.
                if (chosen && file == chosen) {
                    gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_ACCEPT);
                    picked = true;
                }
                // The name is a fresh copy, or null when nothing is selected, and g_free accepts
                // null.
                g_free(chosen);
            }
            g_list_free(tops);
        });
        return picked;
    }, 20000ms);
}

// Reads the same file before and after the user's choice, with a neighbour as the counterpart, so
// the choice is shown to be what opens it.
TEST(PluginDialog, APickedFileJoinsTheRunTimeScope) {
    const fs::path dir = fs::path(std::getenv("HOME")) / "elsewhere";
    fs::create_directories(dir);
    std::ofstream(dir / "picked.txt") << "picked by the user";
    std::ofstream(dir / "neighbour.txt") << "not picked";

    auto before = call("plugin:fs|read_text_file", {{"path", (dir / "picked.txt").string()}});
    EXPECT_FALSE(before["ok"]);
    EXPECT_EQ(before["value"], "forbidden path: " + (dir / "picked.txt").string());

    // Sent without waiting, as the command answers only once a file is chosen, and this thread has
    // to do the choosing.
    page_call("dialog", "plugin:dialog|open", {{"options", {{"title", "Pick a file"}}}});
    ASSERT_TRUE(pick_in_file_chooser(dir / "picked.txt"));
    auto picked = g_reports.take("dialog");
    EXPECT_TRUE(picked["ok"]) << picked.dump();
    EXPECT_EQ(picked["value"], (dir / "picked.txt").string());

    auto after = call("plugin:fs|read_text_file", {{"path", (dir / "picked.txt").string()}});
    EXPECT_EQ(after["value"], "picked by the user") << after.dump();
    // The choice opens the one file and not its folder, so the file next to it is still refused.
    auto neighbour = call("plugin:fs|read_text_file", {{"path", (dir / "neighbour.txt").string()}});
    EXPECT_FALSE(neighbour["ok"]);
}

TEST(PluginNotification, ReachesTheSessionBusService) {
    const fs::path dir = fs::path(std::getenv("HOME")) / "notifications";
    fs::create_directories(dir);
    const auto log = dir / "log.jsonl", ready = dir / "ready";
    const std::string script = std::string(QUORVY_SOURCE_ROOT) + "/tests/standins/notification_service.py";
    // Debian's interpreter, which has the D-Bus bindings.
    std::vector<std::string> args{"/usr/bin/python3", script, log.string(), ready.string()};
    // The pointers lead into the strings of `args`, which must not change or go away before the
    // spawn. The closing null marks the end of the list for posix_spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/python3", nullptr, nullptr, argv.data(), environ), 0);
    // The service signals through this file that it is up. A notification sent earlier might find
    // nobody on the bus to record it.
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << "the stand-in service did not start";

    auto sent = call("plugin:notification|notify", {{"options", {{"title", "Build finished"}, {"body", "3 tests passed"}}}});
    EXPECT_TRUE(sent["ok"]) << sent.dump();
    ASSERT_TRUE(eventually([&] { return !slurp(log).empty(); }));
    // The whole log is parsed as one JSON value, so it must hold a single record at this point;
    // the second call comes only afterwards.
    auto record = json::parse(slurp(log));
    EXPECT_EQ(record["app_name"], "Quorvy");
    EXPECT_EQ(record["summary"], "Build finished");
    EXPECT_EQ(record["body"], "3 tests passed");

    auto untitled = call("plugin:notification|notify", {{"options", {{"body", "x"}}}});
    EXPECT_FALSE(untitled["ok"]);
    EXPECT_EQ(untitled["value"], "invalid args `options` for command `notify`: missing field `title`");
    // Ends the service and collects its exit status, so that no zombie process remains.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

TEST(PluginClipboard, RoundTripsWithAnotherClient) {
    // The escaped bytes are a single character in UTF-8, so the trip also covers text beyond
    // ASCII.
    const std::string text = "copied from Quorvy \xE2\x9C\x93";
    auto wrote = call("plugin:clipboard-manager|write_text", {{"text", text}});
    EXPECT_TRUE(wrote["ok"]) << wrote.dump();
    // Reading a selection needs its owner to answer. The limit of 10 seconds keeps the test from
    // hanging if the program does not.
    EXPECT_EQ(run("timeout 10 xclip -o -selection clipboard"), text);

    // xclip stays behind to serve the selection: keep it off our pipe.
    run("printf 'from another program' | xclip -i -selection clipboard >/dev/null 2>&1");
    // xclip takes the selection in the child it leaves behind, after its
    // parent has returned: wait until the X server names the new owner.
    ASSERT_TRUE(eventually([&] { return run("timeout 10 xclip -o -selection clipboard") == "from another program"; }));
    auto read = call("plugin:clipboard-manager|read_text");
    EXPECT_EQ(read["value"], "from another program") << read.dump();
}

// Creates a page callback that reports each call under key, and answers its id.
json page_callback(const std::string& key) {
    static int n = 0;
    const std::string made = "callback-" + std::to_string(++n);
    // transformCallback gives its id only inside the page, so that id is itself reported, under a
    // name used once. The function it registers reports under `key` later, each time the callback
    // is called.
    js("window.__report(" + json(made).dump() + ", __QUORVY__.transformCallback(function (p) { window.__report(" +
       json(key).dump() + ", p); }));");
    return g_reports.take(made);
}

// The screen centre of the visible menu item with this label, once a menu shows it.
std::optional<std::pair<int, int>> menu_item_on_screen(const std::string& label) {
    std::optional<std::pair<int, int>> at;
    // The result of the wait is not needed: if no menu showed the label in time, `at` is still
    // empty and says so.
    eventually([&] {
        g_app->run_on_main_sync([&] {
            GList* tops = gtk_window_list_toplevels();
            for (GList* it = tops; it && !at; it = it->next) {
                GtkWidget* top = GTK_WIDGET(it->data);
                // GTK puts a popup menu in a toplevel window of its own with the menu as its
                // child, which is how it is told apart from ordinary windows.
                GtkWidget* child = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
                if (!gtk_widget_get_mapped(top) || !child || !GTK_IS_MENU(child)) continue;
                GList* items = gtk_container_get_children(GTK_CONTAINER(child));
                for (GList* i = items; i && !at; i = i->next) {
                    GtkWidget* item = GTK_WIDGET(i->data);
                    // The text is looked for among the item's direct children. A separator has no
                    // label and so never matches.
                    GList* labels = gtk_container_get_children(GTK_CONTAINER(item));
                    for (GList* l = labels; l; l = l->next)
                        if (GTK_IS_LABEL(l->data) && label == gtk_label_get_text(GTK_LABEL(l->data)) &&
                            gtk_widget_get_mapped(item)) {
                            // The allocation is relative to the item's GDK window, whose origin is
                            // in screen coordinates. With the origin at 100,200 and an item at
                            // 0,26 of size 120 x 26, the centre is 160,239.
                            GtkAllocation a{};
                            gtk_widget_get_allocation(item, &a);
                            int x = 0, y = 0;
                            gdk_window_get_origin(gtk_widget_get_window(item), &x, &y);
                            at = std::pair{x + a.x + a.width / 2, y + a.y + a.height / 2};
                        }
                    g_list_free(labels);
                }
                g_list_free(items);
            }
            g_list_free(tops);
        });
        return at.has_value();
    });
    return at;
}

TEST(PluginMenu, APagePopupTakesARealClickAndTheChoiceReachesThePage) {
    // Shows the window itself, so the test does not depend on an earlier one having done it. The
    // popup needs a window to appear over.
    ASSERT_TRUE(call("plugin:window|show")["ok"]);
    ASSERT_TRUE(eventually([&] { return !main_xid().empty(); }));
    // Comes first because the callback's id has to go into the options of the menu item.
    const json handler = page_callback("menu-choice");
    auto menu = call("plugin:menu|new",
                     {{"kind", "Menu"},
                      {"options", {{"items", json::array({{{"id", "rebuild"}, {"text", "Rebuild"}, {"handler", handler}},
                                                          {{"item", "Separator"}},
                                                          {{"text", "Disabled"}, {"enabled", false}}})}}}});
    ASSERT_TRUE(menu["ok"]) << menu.dump();
    auto shown = call("plugin:menu|popup", {{"rid", menu["value"][0]}, {"kind", "Menu"}, {"at", {{"x", 30}, {"y", 30}}}});
    ASSERT_TRUE(shown["ok"]) << shown.dump();

    auto at = menu_item_on_screen("Rebuild");
    ASSERT_TRUE(at) << "the popup never showed its item";
    // Moves the real pointer, rests 0.2 seconds and then presses the left button, so the menu can
    // notice the pointer over the item before the click.
    run("xdotool mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) + " sleep 0.2 click 1");
    EXPECT_EQ(g_reports.take("menu-choice"), "rebuild");
}

TEST(PluginTray, APageTrayReachesTheIndicatorHostAndItsMenuClickReachesThePage) {
    // Set up before the tray is made, so that the icon finds a watcher to register with.
    quorvy::test::StatusNotifierWatcher watcher;
    const json choice = page_callback("tray-choice");
    auto menu = call("plugin:menu|new",
                     {{"kind", "Menu"},
                      {"options", {{"items", json::array({{{"id", "sync"}, {"text", "Sync now"}, {"handler", choice}},
                                                          {{"id", "idle"}, {"text", "Idle"}, {"enabled", false}}})}}}});
    ASSERT_TRUE(menu["ok"]) << menu.dump();
    auto icon = call("plugin:image|new", {{"rgba", json::array({255, 255, 255, 255})}, {"width", 1}, {"height", 1}});
    auto tray = call("plugin:tray|new",
                     {{"options", {{"id", "page-tray"}, {"icon", icon["value"]}, {"tooltip", "Builds"},
                                   {"menu", json::array({menu["value"][0], "Menu"})}}}});
    ASSERT_TRUE(tray["ok"]) << tray.dump();

    // The application runs inside this test process, so its icon is recognised by this process's
    // own id.
    auto item = watcher.wait_for_item(static_cast<unsigned>(getpid()), 30s);
    ASSERT_TRUE(item) << "no status notifier item registered";
    EXPECT_EQ(watcher.item_property(*item, "Id"), "page-tray");
    std::vector<quorvy::test::MenuEntry> entries;
    // The assignment keeps the menu of the last round for the checks below. The wait is for both
    // entries, since the exported menu may fill after the icon has registered.
    ASSERT_TRUE(eventually([&] { return (entries = watcher.menu(*item)).size() == 2; }));
    EXPECT_EQ(entries[0].label, "Sync now");
    EXPECT_FALSE(entries[1].enabled);

    // A change from the page reaches the exported menu.
    auto items = call("plugin:menu|items", {{"rid", menu["value"][0]}, {"kind", "Menu"}});
    // In the answer's rows the resource id comes first, so [0][0] is the id of the entry `Sync
    // now`.
    call("plugin:menu|set_text", {{"rid", items["value"][0][0]}, {"kind", "MenuItem"}, {"text", "Sync all"}});
    EXPECT_TRUE(eventually([&] {
        auto now = watcher.menu(*item);
        return !now.empty() && now[0].label == "Sync all";
    }));
    // Read again after the change, so that the click uses an id from the menu as it is now and not
    // from before.
    entries = watcher.menu(*item);
    ASSERT_FALSE(entries.empty());
    ASSERT_TRUE(watcher.click(*item, entries[0].id));
    EXPECT_EQ(g_reports.take("tray-choice"), "sync");

    EXPECT_TRUE(call("plugin:tray|remove_by_id", {{"id", "page-tray"}})["ok"]);
    EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "page-tray"}})["value"], nullptr);
}

// The desktop tray writes the image into the folder the page chose and hands
// the indicator that file; while the folder's name leads elsewhere nothing is
// written, there or in the kept folder, and the indicator keeps its image.
TEST(PluginTray, TheImageFileLandsInTheChosenFolderOnly) {
    quorvy::test::StatusNotifierWatcher watcher;
    const auto workspaces = g_app->paths().app_local_data / "local-workspaces";
    // `folder` is left for the command to create, `kept` is the name it is moved to later, and
    // `other` is where the link will lead.
    const auto folder = workspaces / "tray-icons", kept = workspaces / "tray-icons.kept", other = workspaces / "other";
    fs::create_directories(other);
    auto icon = call("plugin:image|new", {{"rgba", json::array({255, 255, 255, 255})}, {"width", 1}, {"height", 1}});
    auto tray = call("plugin:tray|new", {{"options", {{"id", "folder-tray"}, {"icon", icon["value"]},
                                                      {"tempDirPath", folder.string()}}}});
    ASSERT_TRUE(tray["ok"]) << tray.dump();
    auto item = watcher.wait_for_item(static_cast<unsigned>(getpid()), 30s);
    ASSERT_TRUE(item) << "no status notifier item registered";
    // The image currently shown, read from the indicator's side as a file path. A property that
    // cannot be read counts as empty.
    const auto shown = [&] { return watcher.item_property(*item, "IconName").value_or(""); };
    // The file takes its name from the tray's id, the first one without a number. The path is
    // compared in resolved form.
    const auto first = fs::canonical(folder) / "folder-tray.png";
    ASSERT_TRUE(eventually([&] { return shown() == first.string(); })) << shown();
    // The four bytes that open every PNG file, so a real image was written.
    EXPECT_EQ(slurp(first).substr(0, 4), "\x89PNG");

    // The folder lives on under another name while its old name becomes a link to `other`. An
    // image written by name would land in `other`, one written through the open folder in `kept`.
    fs::rename(folder, kept);
    fs::create_directory_symlink(other, folder);
    // The command runs on the event loop, so the image was tried when it answers.
    EXPECT_TRUE(call("plugin:tray|set_icon", {{"rid", tray["value"][0]}, {"icon", icon["value"]}})["ok"]);
    EXPECT_TRUE(fs::is_empty(other));
    // The name the second image would have had. Its absence shows that the open folder was not
    // written to either.
    EXPECT_FALSE(fs::exists(kept / "folder-tray-1.png"));
    EXPECT_EQ(shown(), first.string());

    // Back in place, the next image shows.
    fs::remove(folder);
    // Removing the link left `other` alone and freed the name, so the kept folder can return to
    // it.
    fs::rename(kept, folder);
    EXPECT_TRUE(call("plugin:tray|set_icon", {{"rid", tray["value"][0]}, {"icon", icon["value"]}})["ok"]);
    // The numbers run on past the image that was not written: the first file had none, the failed
    // attempt used up 1, so this one is 2.
    const auto third = fs::canonical(folder) / "folder-tray-2.png";
    EXPECT_TRUE(eventually([&] { return shown() == third.string(); })) << shown();
    EXPECT_TRUE(fs::is_empty(other));
    EXPECT_TRUE(call("plugin:tray|remove_by_id", {{"id", "folder-tray"}})["ok"]);
}

}  // namespace

// The file chooser loads GIO modules whose initialisers allocate for the life
// of the process.
// Full stacks let the suppression see the initialiser.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) {
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);

    fw::Builder builder;
    fw::plugins::install(builder);
    // Takes only the page's reports; for other commands it returns false to say that they are not
    // its own. Resolving with null settles the page's promise.
    builder.invoke_handler([](fw::AppHandle&, fw::InvokeRequest& req, const fw::Resolver& res) {
        if (req.cmd != "__test_report") return false;
        g_reports.put(req.args.value("key", ""), req.args.value("value", json()));
        res.resolve(nullptr);
        return true;
    });
    quorvy::testing::GuiRun run;
    run.ready = [] {
        // The main window starts hidden; wait for its page and the bridge.
        bool ready = false;
        // Up to 120 rounds of 250 ms, so about 30 seconds for the page to load.
        for (int i = 0; i < 120 && !ready; ++i) {
            // The script does nothing until both page and bridge are there, so it can be sent
            // again each round. It then installs __report and uses it at once: the `ready` report
            // proves the whole way from the page to g_reports that the tests depend on.
            if (auto w = g_app->get_window("main")) {
                w->eval("if (window.__QUORVY__ && document.readyState === 'complete') {"
                        "  window.__report = function (k, v) { return __QUORVY__.invoke('__test_report', { key: k, value: v }); };"
                        "  window.__report('ready', true); }");
            }
            std::this_thread::sleep_for(250ms);
            ready = g_reports.try_take("ready");
        }
        return ready;
    };
    return quorvy::testing::run_gui_tests(builder, lib::generate_context(lib::embedded_assets()), g_app, std::move(run));
}
