// The drive's tray items in the real shell on the GTK back end under Xvfb, as
// a desktop panel sees them through the status-notifier stand-in, and a drive
// folder handed to the desktop's default handler for folders.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/context.hpp"
#include "lib/run.hpp"
#include "status_notifier/status_notifier_watcher.hpp"
#include "support/gui_run.hpp"
#include "sync/db/db.hpp"
#include "team_drive/host/host.hpp"
#include "xvfb_session.hpp"

namespace fw = quorvy::framework;
namespace fs = std::filesystem;
namespace td = quorvy::team_drive;
using namespace std::chrono_literals;

namespace {

// Drives the real tray from the panel's side: the watcher reads the menu and clicks its entries,
// while the test changes the drive's settings and statuses through the host. `main` writes the
// folder handler, creates the watcher and only then starts the shell, which runs the tests with
// `g_app` set. The single test is one long scenario in which each step builds on the settings,
// statuses and workers left by the one before, so its steps can't be reordered. What arrives
// through the tray is polled with `eventually`.
fw::App* g_app = nullptr;
std::unique_ptr<quorvy::test::StatusNotifierWatcher> g_watcher;
fs::path g_record;

// Calls `f` about every 100 ms, so `f` must be repeatable. The last call after the deadline
// catches a condition that came true during the final sleep.
template <class F>
bool eventually(F&& f, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return f();
}

// A file that doesn't exist yet reads as an empty string, so polling can begin before the handler
// has written anything.
std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A handler for folders that records the argument it was started with.
void install_folder_handler() {
    // The three variables must be set, because building a path from a null pointer is undefined.
    const fs::path data = std::getenv("XDG_DATA_HOME");
    const fs::path config = std::getenv("XDG_CONFIG_HOME");
    g_record = fs::path(std::getenv("HOME")) / "opened.txt";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    const auto script = fs::path(std::getenv("HOME")) / "record-folder.sh";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable. It appends, so a second start would add a line instead of hiding the
    // first.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << g_record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(data / "applications" / "quorvy-test-folders.desktop")
        << "[Desktop Entry]\nType=Application\nName=Record "
           "folders\nMimeType=inode/directory;\nExec="
        << script.string() << " %u\n";
    // The name given here must match the desktop file written above, or the handler is not the
    // default for folders.
    std::ofstream(config / "mimeapps.list") << "[Default "
                                               "Applications]\ninode/directory=quorvy-test-folders.desktop\n";
}

class DriveTrayGui : public ::testing::Test {
protected:
    fw::AppHandle& app() { return *g_app; }
    void SetUp() override {
        item_ = g_watcher->wait_for_item(static_cast<unsigned>(getpid()), 60s);
        // A fatal failure in `SetUp` keeps the test body from running, so the helpers can
        // dereference `item_` without checking it.
        ASSERT_TRUE(item_) << "no status notifier item registered";
    }
    void save(const td::settings::DriveSettings& s) {
        auto path = td::host::settings_path(app());
        ASSERT_TRUE(path) << path.error();
        ASSERT_TRUE(td::settings::save_to(*path, s));
    }
    // Asks for the menu anew on each call and returns a copy of the first match. Matching by
    // prefix finds the status line whatever summary follows "Drive: ".
    std::optional<quorvy::test::MenuEntry> entry(const std::string& label_prefix) {
        for (const auto& e : g_watcher->menu(*item_))
            if (e.label.starts_with(label_prefix)) return e;
        return std::nullopt;
    }
    // The panel shows the line with this enabled state for both switches.
    bool shows(const std::string& line, bool active, const std::string& pause_text) {
        // The three lookups are separate menu reads, so a change between them can give a mixed
        // picture; polling goes on until one round agrees. The status line has to be disabled in
        // either case, and `active` applies only to the pause and folder entries.
        return eventually([&] {
            auto status = entry("Drive: ");
            auto pause = entry(pause_text);
            auto open = entry("Open Quorvy Drive folder");
            return status && status->label == line && !status->enabled && pause && pause->enabled == active && open &&
                   open->enabled == active;
        });
    }
    std::string title() { return g_watcher->item_property(*item_, "Title").value_or(""); }
    std::size_t workers() {
        auto* h = td::host::find(app());
        // The slots are shared with the host, so they are counted under its lock.
        std::lock_guard lock(h->inner_mutex);
        return h->inner.slots.size();
    }
    std::string state_of(const std::string& team) {
        for (const auto& s : td::host::statuses(app()))
            if (s.team_id == team) return s.state;
        return "";
    }

    std::optional<quorvy::test::RegisteredItem> item_;
};

TEST_F(DriveTrayGui, ThePanelSeesEachSummaryAndThePauseSwitchStopsTheWorkers) {
    const fs::path home = *td::host::home(app());
    EXPECT_TRUE(shows("Drive: off", false, "Pause syncing"));
    auto labels = g_watcher->menu(*item_);
    ASSERT_EQ(labels.size(), 5u);
    EXPECT_EQ(labels[0].label, "Show Quorvy");
    EXPECT_EQ(labels[4].label, "Quit");

    // Teams without statuses in the settings keep the injected ones.
    auto* h = td::host::find(app());
    td::settings::DriveSettings s;
    // This team has no root and stays in the settings to the end. The later count of one worker
    // therefore also shows that a team without a root gets none.
    s.teams["t0"] = {"Zero", true, std::nullopt, false, {}};
    s.paused = true;
    save(s);
    // The status says "starting" but the expected line says paused: the setting outranks the team
    // states.
    td::host::set_status(app(), h->statuses, td::status::TeamStatus::make("x", "starting"));
    EXPECT_TRUE(shows("Drive: paused", true, "Resume syncing"));
    EXPECT_TRUE(eventually([&] { return title() == "Quorvy \u2014 Drive: paused"; })) << title();
    s.paused = false;
    save(s);
    // Busy counts add up over the teams, 1 + 3 = 4, and outrank the "starting" that x still has.
    td::host::set_status(app(), h->statuses, td::status::with_busy(td::status::TeamStatus::make("a", "up_to_date"), 1));
    td::host::set_status(app(), h->statuses, td::status::with_busy(td::status::TeamStatus::make("b", "up_to_date"), 3));
    EXPECT_TRUE(shows("Drive: syncing 4 files", true, "Pause syncing"));
    td::host::set_status(app(), h->statuses, td::status::TeamStatus::make("a", "up_to_date"));
    td::host::set_status(app(), h->statuses, td::status::TeamStatus::make("b", "up_to_date"));
    td::host::set_status(app(), h->statuses, td::status::TeamStatus::make("x", "up_to_date"));
    EXPECT_TRUE(shows("Drive: up to date", true, "Pause syncing"));
    EXPECT_TRUE(eventually([&] { return title() == "Quorvy \u2014 Drive: up to date"; })) << title();

    // An account database and no session: the worker runs, and its pass fails.
    auto* db = *quorvy::sync::account_db(app());
    auto target = quorvy::sync::DbTarget::user("u1");
    ASSERT_TRUE(db->switch_to(target, quorvy::sync::path_for_target(*quorvy::sync::app_local_data_dir(app()), target)));
    s.teams["t1"] = {"Design", true, home / "Quorvy Drive" / "Teams" / "Design", false, {}};
    // The root exists so that a missing folder can't be the cause of the error expected below.
    fs::create_directories(*s.teams["t1"].root);
    save(s);
    td::host::apply(app());
    // Read once without polling, so `apply` must have filled the slot by the time it returns.
    EXPECT_EQ(workers(), 1u);
    ASSERT_TRUE(eventually([&] { return state_of("t1") == "error"; })) << state_of("t1");
    EXPECT_TRUE(shows("Drive: needs attention", true, "Pause syncing"));

    // The panel's click on the pause item: saved, the worker stops.
    auto pause = entry("Pause syncing");
    ASSERT_TRUE(pause);
    ASSERT_TRUE(g_watcher->click(*item_, pause->id));
    EXPECT_TRUE(eventually([&] { return state_of("t1") == "paused"; })) << state_of("t1");
    // Neither this nor the worker count is polled: by the time the state reads "paused", the
    // setting must be saved and the slot gone.
    EXPECT_TRUE(td::host::load(app()).paused);
    EXPECT_EQ(workers(), 0u);
    EXPECT_TRUE(shows("Drive: paused", true, "Resume syncing"));
    auto resume = entry("Resume syncing");
    ASSERT_TRUE(resume);
    ASSERT_TRUE(g_watcher->click(*item_, resume->id));
    EXPECT_TRUE(eventually([&] { return workers() == 1u; }));
    EXPECT_FALSE(td::host::load(app()).paused);

    // The folder item hands the drive folder to the desktop's handler for
    // folders, which gets a local folder as its path.
    s.teams.erase("t1");
    // `s` still has `paused` false, which agrees with what the resume click saved, so writing the
    // whole struct doesn't pause the drive again.
    save(s);
    td::host::apply(app());
    auto open = entry("Open Quorvy Drive folder");
    ASSERT_TRUE(open);
    ASSERT_TRUE(g_watcher->click(*item_, open->id));
    const auto want = (home / "Quorvy Drive").string() + "\n";
    EXPECT_TRUE(eventually([&] { return slurp(g_record) == want; })) << slurp(g_record);
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before anything here reads the environment or writes files.
    quorvy::test::relaunch_under_xvfb(QUORVY_XVFB_WRAPPER);
    testing::InitGoogleTest(&argc, argv);
    install_folder_handler();
    // The panel's watcher owns its name before the shell's tray registers.
    g_watcher = std::make_unique<quorvy::test::StatusNotifierWatcher>();
    auto builder = quorvy::lib::make_builder({});
    quorvy::testing::GuiRun run;
    run.ready = [] { return static_cast<bool>(g_watcher->wait_for_item(static_cast<unsigned>(getpid()), 60s)); };
    run.not_ready = "the tray never registered";
    run.on_run_event = quorvy::lib::handle_run_event;
    // `g_app` is set through this call and nowhere else, so `app()` works only while the tests run
    // inside it.
    const int rc = quorvy::testing::run_gui_tests(
        builder, quorvy::lib::generate_context(quorvy::lib::embedded_assets()), g_app, std::move(run));
    // Released after the shell has finished, not during the destruction of globals.
    g_watcher.reset();
    return rc;
}
