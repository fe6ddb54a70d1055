// The drive's control commands and tray items on the real shell (headless
// back end, HOME and XDG in a temporary folder): folders handed to the
// desktop's opener, refusals, the tray's summary over the statuses, and a
// signed-in account whose workers run against the stand-in team storage.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "external_editors/external_editors.hpp"
#include "fs_guard/fs_guard.hpp"
#include "standins/team_storage/standin.hpp"
#include "support/headless_app.hpp"
#include "support/time_scale.hpp"
#include "sync/db/crypto.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "team_drive/host/host.hpp"
#include "team_drive/host/tray.hpp"
#include "team_drive/preview/preview.hpp"
#include "team_drive/remote/live_remote.hpp"
#include "team_files/commands.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = common::json::Json;
using Answer = framework::headless::Answer;

// Polls f every 50 ms until it holds or the scaled timeout ends. f can run many times, so it must
// be repeatable. It is tried once more after the deadline, so a condition that came true during
// the last sleep still counts.
template <class F>
bool eventually(F&& f, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + testing::scaled(timeout);
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// Folds an answer into one string, so that success and refusal can be compared the same way: a
// command without a result gives "null", a refused one "ERR root_missing". The error value has to
// be a JSON string, or get throws.
std::string outcome(const Answer& a) { return a.ok ? a.value.dump() : "ERR " + a.value.get<std::string>(); }
std::string url(const fs::path& p) { return external_editors::file_url(p); }

class DriveFixture : public ::testing::Test {
protected:
    framework::App& app() { return app_->app(); }
    Answer call(const std::string& cmd, Json args = Json::object()) { return app_->invoke(cmd, std::move(args)); }
    std::string result(const std::string& cmd, Json args = Json::object()) {
        return outcome(call(cmd, std::move(args)));
    }

    // Writes the settings file only. Running workers and the tray do not learn of it here; tests
    // follow with host::apply, tray::refresh or a status change.
    void save(const settings::DriveSettings& s) {
        auto path = host::settings_path(app());
        ASSERT_TRUE(path) << path.error();
        ASSERT_TRUE(settings::save_to(*path, s));
    }
    std::vector<std::string> opened() { return app_->backend().opened_externally(); }
    std::string last_opened() {
        auto all = opened();
        return all.empty() ? "" : all.back();
    }
    // Returns a copy, or nullopt for a team without a status. Tests that dereference it directly
    // rely on a status having been published before.
    std::optional<status::TeamStatus> status_of(const std::string& team) {
        for (auto& s : host::statuses(app()))
            if (s.team_id == team) return s;
        return std::nullopt;
    }
    bool reaches(const std::string& team, const std::string& state) {
        return eventually([&] {
            auto s = status_of(team);
            return s && s->state == state;
        });
    }
    // The host's slots are shared with other threads, so they are counted under the host's own
    // mutex.
    std::size_t workers() {
        auto* h = host::find(app());
        std::lock_guard lock(h->inner_mutex);
        return h->inner.slots.size();
    }
    // The drive items of the tray menu as (text, enabled), and the tooltip.
    std::vector<std::pair<std::string, bool>> drive_items() {
        std::vector<std::pair<std::string, bool>> out;
        // The prefix leaves out "show" and "quit", so index 0 is the status line, 1 the pause
        // switch and 2 the folder item.
        for (const auto& i : app_->backend().tray_items("main-tray"))
            if (i.id.starts_with("drive_")) out.emplace_back(i.text, i.enabled);
        return out;
    }
    std::string tooltip() { return app_->backend().tray_view("main-tray")->tooltip; }
    void click(const std::string& item) { app_->backend().tray_menu(app(), "main-tray", item); }

    // The order of these three matters: members are initialised as declared, home_ asks the
    // running app for its home, and drive_ is built from home_.
    std::unique_ptr<testing::HeadlessApp> app_ = std::make_unique<testing::HeadlessApp>();
    fs::path home_ = *host::home(app_->app());
    fs::path drive_ = home_ / "Quorvy Drive";
};

using DriveControl = DriveFixture;

TEST_F(DriveControl, StateWithoutSettingsOrWorkers) {
    auto a = call("team_drive_state");
    ASSERT_TRUE(a.ok) << a.value.dump();
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.value.items()) keys.push_back(k);
    // The expected names are not in alphabetical order, so this also fixes the order in which the
    // answer lists its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"settings", "statuses", "defaultLocation", "myFilesDefault"}));
    EXPECT_EQ(a.value["settings"], *settings::to_json(settings::DriveSettings{}));
    EXPECT_EQ(a.value["statuses"], Json::array());
    EXPECT_EQ(a.value["defaultLocation"], (drive_ / "Teams").string());
    EXPECT_EQ(a.value["myFilesDefault"], (drive_ / "My files").string());

    // Statuses come sorted by team.
    auto* h = host::find(app());
    // Set in reverse order, so that the sorted answer cannot come from insertion order.
    host::set_status(app(), h->statuses, status::TeamStatus::make("zeta", "off"));
    host::set_status(app(), h->statuses, status::TeamStatus::make("alpha", "paused"));
    a = call("team_drive_state");
    ASSERT_EQ(a.value["statuses"].size(), 2u);
    EXPECT_EQ(a.value["statuses"][0], status::TeamStatus::make("alpha", "paused").to_json());
    EXPECT_EQ(a.value["statuses"][1]["teamId"], "zeta");
}

TEST_F(DriveControl, BandwidthIsCappedSavedAndSetOnTheSharedThrottle) {
    // The throttle is taken from the registry once and read again after each command, which shows
    // that the command changes this shared object and does not put a new one in its place.
    auto throttle = team_files::commands::registry().throttle;
    EXPECT_EQ(result("team_drive_set_bandwidth", {{"kibPerSec", 20000000}}), "null");
    EXPECT_EQ(host::load(app()).bandwidth_kib, 10000000u);
    // The request of 20000000 is cut to 10000000 KiB before it is saved. In bytes that is
    // 10240000000, more than 32 bits hold, hence the ull.
    EXPECT_EQ(throttle->rate(), 10000000ull * 1024);
    // Zero is a value of its own: it is stored and passed on as it is, while a negative or missing
    // number is refused.
    EXPECT_EQ(result("team_drive_set_bandwidth", {{"kibPerSec", 0}}), "null");
    EXPECT_EQ(host::load(app()).bandwidth_kib, 0u);
    EXPECT_EQ(throttle->rate(), 0u);
    EXPECT_FALSE(call("team_drive_set_bandwidth", {{"kibPerSec", -1}}).ok);
    EXPECT_FALSE(call("team_drive_set_bandwidth").ok);
}

TEST_F(DriveControl, OpenFolderPicksTheFolderTheSettingsName) {
    const auto outside = home_ / "Work" / "Design";
    const auto sales = drive_ / "Teams" / "Sales";
    fs::create_directories(outside);
    // Three kinds of entry: enabled with a root outside the drive folder, disabled with a stored
    // root whose folder does not exist yet, and disabled without a root.
    settings::DriveSettings s;
    s.teams["t1"] = {"Design", true, outside, false, {}};
    s.teams["t2"] = {"Sales", false, sales, false, {}};
    s.teams["t3"] = {"Off", false, std::nullopt, false, {}};
    save(s);

    // The only enabled root lies outside the drive folder: it opens itself.
    EXPECT_EQ(result("team_drive_open_folder"), "null");
    EXPECT_EQ(last_opened(), url(outside));
    // A null place counts as no place, so this opens the root as the call without a team did.
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "t1"}, {"place", nullptr}}), "null");
    EXPECT_EQ(last_opened(), url(outside));
    // Enabled or not, a stored root is opened; a missing one is refused.
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "t2"}}), "ERR root_missing");
    fs::create_directories(sales);
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "t2"}}), "null");
    EXPECT_EQ(last_opened(), url(sales));
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "t3"}}), "ERR not_enabled");
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "nobody"}}), "ERR not_enabled");

    // "lost": the team's Lost access folder, stored or not.
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "t1"}, {"place", "lost"}}), "ERR root_missing");
    fs::create_directories(drive_ / "Lost access" / "Design");
    // The settings do not hold the team "gone", so there is no name to use and the folder is
    // looked up as "Team " plus the id. For t1 the stored name "Design" is used.
    fs::create_directories(drive_ / "Lost access" / "Team gone");
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "t1"}, {"place", "lost"}}), "null");
    EXPECT_EQ(last_opened(), url(drive_ / "Lost access" / "Design"));
    EXPECT_EQ(result("team_drive_open_folder", {{"teamId", "gone"}, {"place", "lost"}}), "null");
    EXPECT_EQ(last_opened(), url(drive_ / "Lost access" / "Team gone"));

    // Two enabled teams: the drive folder. The place is ignored without a team.
    s.teams["t2"].enabled = true;
    save(s);
    // This also removes the Sales root and the Lost access folders, so the refusal below can only
    // be about the drive folder itself.
    fs::remove_all(drive_);
    const auto before = opened().size();
    EXPECT_EQ(result("team_drive_open_folder", {{"place", "lost"}}), "ERR root_missing");
    // A refusal must not reach the desktop's opener at all; comparing the last opened URL would
    // miss a second opening of the same folder.
    EXPECT_EQ(opened().size(), before);
    // Making the Sales root brings the drive folder back as its parent.
    fs::create_directories(sales);
    EXPECT_EQ(result("team_drive_open_folder"), "null");
    EXPECT_EQ(last_opened(), url(drive_));

    // One root inside the drive folder: the drive folder; the file name is
    // encoded.
    s.teams.erase("t1");
    save(s);
    EXPECT_EQ(result("team_drive_open_folder"), "null");
    // Written out by hand instead of through url(), so that the encoding of the space is checked
    // against a fixed text.
    EXPECT_EQ(last_opened(), "file://" + home_.string() + "/Quorvy%20Drive");
}

TEST_F(DriveControl, RevealOpensTheDeepestExistingFolderInsideTheRoot) {
    const auto root = home_ / "Design";
    fs::create_directories(root / "docs" / "old");
    std::ofstream(root / "docs" / "plan.txt") << "x";
    settings::DriveSettings s;
    s.teams["t1"] = {"Design", true, root, false, {}};
    // The root of t2 is stored and enabled, but no folder is made for it.
    s.teams["t2"] = {"Gone", true, home_ / "gone", false, {}};
    s.teams["t3"] = {"Off", false, std::nullopt, false, {}};
    save(s);

    struct Case {
        std::string team, path, want;
    };
    // A path that does not exist falls back to its nearest existing parent:
    // docs/vanished/deeper/file.txt opens docs. Empty parts are dropped, as in docs//old/, but "."
    // and ".." are refused, not resolved. Backslash and colon are refused too, although Linux
    // allows them in file names. The last two rows show that the form of the id is checked before
    // the settings are searched: otherwise they would answer not_enabled.
    const std::vector<Case> cases = {
        {"t1", "", url(root)},
        {"t1", "docs/plan.txt", url(root / "docs")},
        {"t1", "docs/old", url(root / "docs" / "old")},
        {"t1", "docs/vanished/deeper/file.txt", url(root / "docs")},
        {"t1", "docs//old/", url(root / "docs" / "old")},
        {"t1", "../x", "ERR invalid_path"},
        {"t1", "docs/./old", "ERR invalid_path"},
        {"t1", "a\\b", "ERR invalid_path"},
        {"t1", "c:d", "ERR invalid_path"},
        {"t1", "/etc", "ERR invalid_path"},
        {"t2", "a", "ERR root_missing"},
        {"t3", "a", "ERR not_enabled"},
        {"nobody", "", "ERR not_enabled"},
        {std::string(65, 'a'), "", "ERR invalid_team_id"},
        {"bad.id", "", "ERR invalid_team_id"},
    };
    for (const auto& c : cases) {
        // Taken anew for each row, because the successful rows add to the list.
        const auto before = opened().size();
        const auto got = result("team_drive_reveal", {{"teamId", c.team}, {"path", c.path}});
        if (c.want.starts_with("ERR ")) {
            EXPECT_EQ(got, c.want) << c.team << " " << c.path;
            EXPECT_EQ(opened().size(), before) << c.path;
        } else {
            EXPECT_EQ(got, "null") << c.path;
            EXPECT_EQ(last_opened(), c.want) << c.path;
        }
    }
    // A root that is a file is missing too.
    std::ofstream(home_ / "gone") << "x";
    EXPECT_EQ(result("team_drive_reveal", {{"teamId", "t2"}, {"path", ""}}), "ERR root_missing");
}

TEST_F(DriveControl, PokeAnswerAndDismissWithoutWorkers) {
    // A poke with a malformed team id answers false, just like one for a team without a worker. An
    // unknown kind is an error, and so is a missing one.
    EXPECT_EQ(result("team_drive_poke", {{"teamId", "bad id!"}, {"kind", "storage_delta"}, {"maxSeq", 5}}), "false");
    EXPECT_EQ(result("team_drive_poke", {{"teamId", "t1"}, {"kind", "access_changed"}, {"maxSeq", nullptr}}), "false");
    EXPECT_EQ(result("team_drive_poke", {{"teamId", "t1"}, {"kind", "rejoined"}}), "false");
    EXPECT_EQ(result("team_drive_poke", {{"teamId", "t1"}, {"kind", "other"}}), "ERR invalid_kind");
    EXPECT_FALSE(call("team_drive_poke", {{"teamId", "t1"}}).ok);

    // "confirm" and "restore" need a token, and a null token counts as none. The word must match
    // in case as well. A well-formed answer gets as far as looking for a worker and answers false
    // when there is none.
    EXPECT_EQ(result("team_drive_answer", {{"teamId", "t1"}, {"answer", "confirm"}}), "ERR invalid_answer");
    EXPECT_EQ(result("team_drive_answer", {{"teamId", "t1"}, {"answer", "restore"}, {"token", nullptr}}),
              "ERR invalid_answer");
    EXPECT_EQ(result("team_drive_answer", {{"teamId", "t1"}, {"answer", "Recreate"}}), "ERR invalid_answer");
    EXPECT_EQ(result("team_drive_answer", {{"teamId", "t1"}, {"answer", "confirm"}, {"token", "k"}}), "false");
    EXPECT_EQ(result("team_drive_answer", {{"teamId", "t1"}, {"answer", "recreate"}, {"token", "k"}}), "false");

    auto* h = host::find(app());
    // The status carries conflicts and an access loss together, so that each dismissal can be seen
    // to clear its own part and leave the other.
    auto st = status::TeamStatus::make("t1", "left");
    st.conflicts = {"a (conflict).txt"};
    st.access_loss = Json{{"kept", 1}};
    host::set_status(app(), h->statuses, st);
    // Counts the published status events anew on every call, so a difference between two calls is
    // the number published in between.
    auto count = [&] {
        auto e = app_->events();
        return std::ranges::count_if(e, [](const auto& ev) { return ev.first == "team_drive:status"; });
    };
    const auto before = count();
    // Neither an unknown kind of notice nor an unknown team is an error. The unchanged count shows
    // that no status is published for them.
    EXPECT_EQ(result("team_drive_dismiss", {{"teamId", "t1"}, {"what", "all"}}), "null");
    EXPECT_EQ(result("team_drive_dismiss", {{"teamId", "nobody"}, {"what", "conflicts"}}), "null");
    EXPECT_EQ(count(), before);
    // Clearing the conflicts keeps the state "left", because the access loss still stands. Only
    // once that is dismissed as well does the state fall to "off".
    EXPECT_EQ(result("team_drive_dismiss", {{"teamId", "t1"}, {"what", "conflicts"}}), "null");
    EXPECT_EQ(status_of("t1")->state, "left");
    EXPECT_TRUE(status_of("t1")->conflicts.empty());
    EXPECT_EQ(result("team_drive_dismiss", {{"teamId", "t1"}, {"what", "access_loss"}}), "null");
    EXPECT_EQ(status_of("t1")->state, "off");
    // One event for each dismissal that changed something, and none for the two that did not.
    EXPECT_EQ(count(), before + 2);
}

TEST_F(DriveControl, TraySummarisesTheSettingsAndStatuses) {
    using tray::Shown;
    using tray::summary;
    struct Case {
        bool enabled, paused;
        std::vector<tray::TeamState> states;
        Shown want;
    };
    // The rows fix an order of precedence: off, paused, needs attention, syncing, up to date. Thus
    // paused hides an error, and a problem hides another team's three files. File counts are added
    // up over the teams, 1 + 3 = 4, and a team that is still starting shows as syncing without a
    // number. The two flags of the result repeat the enabled and paused inputs.
    const std::vector<Case> cases = {
        {false, false, {{"syncing", 2}}, {"Drive: off", false, false}},
        {false, true, {}, {"Drive: off", false, true}},
        {true, true, {{"error", 0}}, {"Drive: paused", true, true}},
        {true, false, {{"syncing", 3}, {"problem", 0}}, {"Drive: needs attention", true, false}},
        {true, false, {{"syncing", 1}, {"syncing", 3}}, {"Drive: syncing 4 files", true, false}},
        {true, false, {{"syncing", 1}, {"up_to_date", 0}}, {"Drive: syncing 1 file", true, false}},
        {true, false, {{"starting", 0}, {"off", 0}}, {"Drive: syncing", true, false}},
        {true, false, {{"up_to_date", 0}, {"paused", 0}}, {"Drive: up to date", true, false}},
        {true, false, {}, {"Drive: up to date", true, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(c.enabled, c.paused, c.states), c.want) << c.want.line;

    // The shell's tray: the three items between "show" and "quit".
    std::vector<std::string> ids;
    for (const auto& i : app_->backend().tray_items("main-tray")) ids.push_back(i.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"show", "drive_status", "drive_pause", "drive_open", "quit"}));
    using Items = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(drive_items(),
              (Items{{"Drive: off", false}, {"Pause syncing", false}, {"Open Quorvy Drive folder", false}}));
    EXPECT_EQ(tooltip(), "Quorvy");

    // Off but paused: the switch reads "Resume syncing", still disabled.
    settings::DriveSettings s;
    s.paused = true;
    s.teams["t0"] = {"Zero", false, std::nullopt, false, {}};
    save(s);
    // The settings were written straight to the file, so the tray has to be told to read them
    // again.
    tray::refresh(app());
    EXPECT_EQ(drive_items(),
              (Items{{"Drive: off", false}, {"Resume syncing", false}, {"Open Quorvy Drive folder", false}}));

    // Statuses of teams the settings do not hold, so no apply replaces them.
    s.teams["t0"].enabled = true;
    save(s);
    tray::refresh(app());
    EXPECT_EQ(drive_items(),
              (Items{{"Drive: paused", false}, {"Resume syncing", true}, {"Open Quorvy Drive folder", true}}));
    EXPECT_EQ(tooltip(), "Quorvy \u2014 Drive: paused");
    s.paused = false;
    save(s);
    auto* h = host::find(app());
    // set_status updates the tray itself, so no refresh is needed here, and it picks up the
    // settings saved just above. Team a adds 1 file and team b 3, which makes 4.
    host::set_status(app(), h->statuses, status::with_busy(status::TeamStatus::make("a", "up_to_date"), 1));
    host::set_status(app(), h->statuses, status::with_busy(status::TeamStatus::make("b", "up_to_date"), 3));
    EXPECT_EQ(drive_items()[0].first, "Drive: syncing 4 files");
    EXPECT_EQ(drive_items()[1], (std::pair<std::string, bool>{"Pause syncing", true}));
    EXPECT_EQ(tooltip(), "Quorvy \u2014 Drive: syncing 4 files");
    // Team a is still busy with one file, but the problem of b takes precedence.
    host::set_status(app(), h->statuses, status::TeamStatus::make("b", "problem"));
    EXPECT_EQ(drive_items()[0].first, "Drive: needs attention");

    // The same summary again touches nothing.
    app().tray_by_id("main-tray")->set_item_text("drive_status", "touched");
    host::set_status(app(), h->statuses, status::TeamStatus::make("a", "error"));
    EXPECT_EQ(drive_items()[0].first, "touched");
    host::set_status(app(), h->statuses, status::TeamStatus::make("a", "up_to_date"));
    // Until this call b still has its problem; with b up to date as well, the summary changes and
    // the line is written again.
    host::set_status(app(), h->statuses, status::TeamStatus::make("b", "up_to_date"));
    EXPECT_EQ(drive_items()[0].first, "Drive: up to date");
    EXPECT_EQ(tooltip(), "Quorvy \u2014 Drive: up to date");

    // Clicks: the status line does nothing, the folder item opens the drive
    // folder.
    fs::create_directories(drive_);
    const auto before = opened().size();
    click("drive_status");
    EXPECT_EQ(opened().size(), before);
    click("drive_open");
    // The folder may be opened on another thread after the click returns, so the test waits for
    // it.
    EXPECT_TRUE(eventually([&] { return opened().size() == before + 1; }));
    EXPECT_EQ(last_opened(), url(drive_));
}

// A signed-in account against the stand-in team storage.
class SignedInDrive : public DriveFixture {
protected:
    // One storage server serves the whole suite. SetUp resets it, so the tests share the server
    // but not its teams, tokens or recorded requests.
    static void SetUpTestSuite() { storage_ = std::make_unique<testing::TeamStorageStandIn>(); }
    static void TearDownTestSuite() { storage_.reset(); }

    // Signs alice in without a login: first the server learns her token and team, then the app
    // changes to her own database, and last the engine gets the same token and the server's
    // address. Without these a worker would have neither a database nor an account to run with.
    void SetUp() override {
        storage_->reset();
        storage_->token("tok-alice", "alice");
        storage_->team("team-1", {"alice"});
        auto* db = *sync::account_db(app());
        auto target = sync::DbTarget::user("alice");
        ASSERT_TRUE(db->switch_to(target, sync::path_for_target(*sync::app_local_data_dir(app()), target)));
        auto* engine = app().try_state<sync::engine::EngineState>();
        ASSERT_NE(engine, nullptr);
        ASSERT_TRUE(engine->set_auth(
            sync::engine::AuthCfg{common::SecretBytes("tok-alice"), storage_->base(), "client-1", "alice"}));
    }
    // The app goes before the next SetUp resets the storage, and before the suite deletes it, so
    // no worker of this test can still be calling the server.
    void TearDown() override { app_.reset(); }

    Answer enable(bool on = true) {
        return call("team_drive_enable",
                    {{"teamId", "team-1"}, {"teamName", "Design"}, {"userLabel", "ann"}, {"enabled", on}});
    }

    static inline std::unique_ptr<testing::TeamStorageStandIn> storage_;
};

TEST_F(SignedInDrive, EnablingStartsAWorkerThatSyncsAndTheTrayFollowsThePauseSwitch) {
    // Created on the server before the drive is enabled, so the folder found on disk below must
    // have come down with a pass of the worker.
    auto docs = live_remote::LiveRemote(app(), "team-1").create_folder(std::nullopt, "Docs");
    ASSERT_TRUE(docs) << docs.error().message();
    auto a = enable();
    ASSERT_TRUE(a.ok) << a.value.dump();
    const auto root = drive_ / "Teams" / "Design";
    EXPECT_EQ(a.value, Json({{"root", root.string()}}));
    EXPECT_TRUE(fs::is_directory(root));
    ASSERT_TRUE(reaches("team-1", "up_to_date")) << status_of("team-1")->to_json().dump();
    EXPECT_EQ(workers(), 1u);
    EXPECT_TRUE(fs::is_directory(root / "Docs"));
    // Gathers the states published for this team in order, because the short-lived "starting"
    // could easily be missed by polling the current status.
    std::vector<std::string> states;
    for (const auto& [name, payload] : app_->events())
        if (name == "team_drive:status" && payload["teamId"] == "team-1")
            states.push_back(payload["state"].get<std::string>());
    // "starting" comes before the first pass's status, however soon that pass ends:
    // published after it, it would stand until the next pass, minutes later.
    EXPECT_EQ(std::ranges::count(states, "starting"), 1);
    EXPECT_EQ(states.front(), "starting");
    EXPECT_EQ(states.back(), "up_to_date");
    // The worker's thread sets the status line before the tooltip: wait for the tooltip too.
    EXPECT_TRUE(eventually([&] { return drive_items()[0].first == "Drive: up to date"; }));
    EXPECT_TRUE(eventually([&] { return tooltip() == "Quorvy \u2014 Drive: up to date"; })) << tooltip();
    EXPECT_EQ(result("team_drive_poke", {{"teamId", "team-1"}, {"kind", "storage_delta"}}), "true");
    // "true" means that the answer reached a worker, not that its token matched: a stale token is
    // taken too, and the team must still be up to date afterwards.
    EXPECT_EQ(result("team_drive_answer", {{"teamId", "team-1"}, {"answer", "confirm"}, {"token", "stale"}}), "true");
    EXPECT_TRUE(reaches("team-1", "up_to_date"));

    // The pause item: saved, the worker stops, the tray reads "Resume syncing".
    click("drive_pause");
    // The click returns before the worker has stopped, so the later checks wait on the published
    // "paused" status.
    ASSERT_TRUE(reaches("team-1", "paused"));
    EXPECT_TRUE(host::load(app()).paused);
    EXPECT_EQ(workers(), 0u);
    EXPECT_TRUE(eventually([&] { return drive_items()[1].first == "Resume syncing"; }));
    EXPECT_EQ(drive_items()[0].first, "Drive: paused");
    // The same kind of poke answered true while the worker ran; with the worker gone there is
    // nobody to take it.
    EXPECT_EQ(result("team_drive_poke", {{"teamId", "team-1"}, {"kind", "storage_delta"}, {"maxSeq", 9}}), "false");

    // Excluding a folder whose 25 new files never reached the server: refused,
    // nothing saved.
    for (int i = 0; i < 25; ++i) std::ofstream(root / "Docs" / ("n" + std::to_string(100 + i) + ".txt")) << i;
    const auto saved = host::load(app());
    a = call("team_drive_set_excluded", {{"teamId", "team-1"}, {"excluded", {docs->node_id}}});
    // The refusal is an ok answer with the status "unsynced", so that it can carry the details.
    // The count covers the 25 files, while the list of paths stops at 20.
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value["status"], "unsynced");
    EXPECT_EQ(a.value["count"], 25);
    ASSERT_EQ(a.value["paths"].size(), 20u);
    EXPECT_TRUE(a.value["paths"][0].get<std::string>().starts_with("Docs/n1")) << a.value.dump();
    EXPECT_EQ(host::load(app()), saved);

    // Resuming starts the worker again; it uploads the new files.
    click("drive_pause");
    // The click is handled asynchronously, so the worker is awaited before its status.
    EXPECT_TRUE(eventually([&] { return workers() == 1; }));
    ASSERT_TRUE(reaches("team-1", "up_to_date")) << status_of("team-1")->to_json().dump();
    EXPECT_FALSE(host::load(app()).paused);
    // The status line is set before the pause item: wait for the pause item too.
    EXPECT_TRUE(eventually([&] { return drive_items()[0].first == "Drive: up to date"; }));
    EXPECT_TRUE(eventually([&] { return drive_items()[1] == std::pair<std::string, bool>{"Pause syncing", true}; }))
        << drive_items()[1].first;

    // A team syncing four files beside it.
    auto* h = host::find(app());
    // The worker of team-1 is up to date and adds nothing, so the total is the 4 files of team-2.
    host::set_status(app(), h->statuses, status::with_busy(status::TeamStatus::make("team-2", "up_to_date"), 4));
    EXPECT_EQ(drive_items()[0].first, "Drive: syncing 4 files");
}

TEST_F(SignedInDrive, AnEncryptedDatabaseLeavesEveryTeamOff) {
    auto* db = *sync::account_db(app());
    const auto path = db->current_owner_and_path()->second;
    // The sidecar beside the database marks it as encrypted; the database file itself is left as
    // it is.
    std::ofstream(sync::crypto::sidecar_path(path)) << "";
    // Enabling still succeeds and makes the folder. What is missing is the worker, and the status
    // says "off" instead of reporting an error.
    auto a = enable();
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_TRUE(fs::is_directory(drive_ / "Teams" / "Design"));
    EXPECT_EQ(status_of("team-1")->state, "off");
    EXPECT_EQ(workers(), 0u);
    EXPECT_EQ(result("team_drive_set_paused", {{"paused", true}}), "null");
    EXPECT_TRUE(host::load(app()).paused);
    // The tray takes "paused" from the settings, while the team's own status stays "off", so the
    // two differ here on purpose.
    EXPECT_TRUE(eventually([&] { return drive_items()[0].first == "Drive: paused"; }));
    EXPECT_EQ(status_of("team-1")->state, "off") << "paused needs a database a worker can use";
}

TEST_F(SignedInDrive, TheSignOutPurgeForgetsOpenPreviewsWithTheirCache) {
    auto folder = preview::cache_dir_of(app());
    ASSERT_TRUE(folder) << folder.error();
    fs::create_directories(*folder);
    std::ofstream(*folder / "copy.webm") << "decrypted";
    auto token = preview::register_entry({*folder / "copy.webm", "video/webm", true});
    ASSERT_TRUE(token) << token.error();
    // Shows that the token works before the purge; without this the last check would also pass for
    // a token that was never registered.
    ASSERT_TRUE(preview::lookup(*token));
    // The purge has to do two things: delete the folder with the decrypted copies and drop the
    // tokens that point into it. lookup takes no app, so the entries are not tied to this test's
    // app object.
    auto a =
        call("account_data_purge",
             {{"userId", "alice"}, {"reason", "sign_out"}, {"keepLocalOnly", false}, {"removeLocalHistories", false}});
    ASSERT_TRUE(a.ok) << a.value.dump();
    EXPECT_FALSE(fs::exists(*folder));
    EXPECT_FALSE(preview::lookup(*token)) << "a token outlived its copy";
}

// A settings file of an older version names the root without its id: the
// worker's first use checks the folder and keeps its id in the file. Swapped
// for a link later, the root stops the worker with a status that names it.
TEST_F(SignedInDrive, AnOlderEntryGetsItsRootsIdAndAChangedRootStopsItsWorker) {
    const auto root = home_ / "Work" / "Design";
    fs::create_directories(root);
    std::ofstream(root / "a.txt") << "a";
    settings::DriveSettings s;
    // The entry has a root but no root_check, and the file is written directly, so the enable
    // command gets no chance to add one.
    s.teams["team-1"] = {"Design", true, root, false, {}};
    save(s);
    host::apply(app());
    ASSERT_TRUE(reaches("team-1", "up_to_date")) << status_of("team-1")->to_json().dump();
    const auto kept = host::load(app()).team("team-1").root_check;
    ASSERT_TRUE(kept);
    // Device and inode numbers identify the folder itself, whatever stands at its path later. The
    // canonical path is kept beside them.
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(kept->id, (fs_guard::FileId{st.st_dev, st.st_ino}));
    EXPECT_EQ(kept->path, fs::canonical(root));
    // The number of uploads after the first pass. If it is unchanged at the end, nothing was sent
    // from the folder behind the link.
    const auto uploads = storage_->requests("start").size();

    const auto other = home_ / "Other";
    fs::create_directories(other);
    std::ofstream(other / "private.txt") << "not for the team";
    // The path stays the same while the folder behind it changes, so only a comparison of ids or
    // resolved paths can notice the swap.
    fs::rename(root, home_ / "Work" / "Design.away");
    fs::create_directory_symlink(other, root);
    host::apply(app());  // the worker restarts for the id it adopted, and checks the root first
    EXPECT_TRUE(eventually([&] {
        auto now = status_of("team-1");
        return now && now->error && now->error->starts_with("root_changed: ");
    })) << status_of("team-1")->to_json().dump();
    EXPECT_EQ(status_of("team-1")->error, fs_guard::root_changed_text(root));
    EXPECT_EQ(storage_->requests("start").size(), uploads);
    // Keeping the first id means that the other folder is not quietly accepted on a later start
    // either.
    EXPECT_EQ(host::load(app()).team("team-1").root_check, kept) << "the chosen folder stays the chosen one";
}

// Names of every file the team storage was asked to store.
std::vector<std::string> uploaded_names(const testing::TeamStorageStandIn& storage) {
    std::vector<std::string> out;
    for (const auto& start : storage.requests("start")) out.push_back(start["body"].value("name", ""));
    return out;
}

// An entry of an older version whose root leads through a link (the root
// itself, or a folder on the way) is not adopted: the worker stops with the
// changed-root status, keeps no id and uploads nothing of where it leads.
TEST_F(SignedInDrive, AnOlderEntryWhoseRootLeadsThroughALinkIsHeldNotAdopted) {
    fs::create_directories(home_ / ".ssh");
    std::ofstream(home_ / ".ssh" / "id_ed25519") << "PRIVATE KEY";
    fs::create_directories(home_ / "Real" / "Design");
    std::ofstream(home_ / "Real" / "Design" / "plan.txt") << "the user's plan";
    fs::create_directory_symlink(home_ / "Real", home_ / "Linked");
    fs::create_directories(home_ / "Work");
    fs::create_directory_symlink(home_ / ".ssh", home_ / "Work" / "Design");
    // The first root is itself a link, to .ssh. The second is a real folder reached through the
    // link "Linked", so testing just the last part of the path would miss it.
    for (const auto& root : {home_ / "Work" / "Design", home_ / "Linked" / "Design"}) {
        SCOPED_TRACE(root.string());
        settings::DriveSettings s;
        s.teams["team-1"] = {"Design", true, root, false, {}};
        save(s);
        host::apply(app());
        EXPECT_TRUE(eventually([&] {
            auto now = status_of("team-1");
            // Both rounds use the same team, so the test waits for the text built from this
            // round's root.
            return now && now->error == pass::linked_root_text(root);
        })) << status_of("team-1")->to_json().dump();
        EXPECT_FALSE(host::load(app()).team("team-1").root_check);
    }
    // Checked once after both rounds, so it covers the key file and the plan alike.
    EXPECT_TRUE(uploaded_names(*storage_).empty());
}

// The drive folder already stands as a link to a bigger disk: enabling takes
// it as Locate would, keeping where it leads, and syncs there.
TEST_F(SignedInDrive, EnablingTakesADriveFolderThatIsAlreadyALinkToAnotherDisk) {
    const auto disk = home_ / "big-disk" / "Design";
    fs::create_directories(disk);
    fs::create_directories(drive_ / "Teams");
    const auto root = drive_ / "Teams" / "Design";
    // The link is in place before the drive is enabled. That sets this case apart from the older
    // entries above: here the folder is taken at the moment the user turns the drive on.
    fs::create_directory_symlink(disk, root);
    auto a = enable();
    ASSERT_TRUE(a.ok) << a.value.dump();
    // The answer names the path of the link, as the user knows it, while the stored check below
    // holds the folder it leads to.
    EXPECT_EQ(a.value, Json({{"root", root.string()}}));
    const auto kept = host::load(app()).team("team-1").root_check;
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->path, fs::canonical(disk));
    EXPECT_TRUE(reaches("team-1", "up_to_date")) << status_of("team-1")->to_json().dump();
}

// The root is deleted and the user has it made again; a local process puts a
// link to another folder at its name as soon as the folder appears. The drive
// keeps the folder it made (or refuses the link at once): the link is never
// adopted, nothing of where it leads is uploaded, and the worker stops with
// the changed-root status.
TEST_F(SignedInDrive, ARecreatedRootIsTheFolderTheDriveMadeNeverALinkPutThere) {
    const auto ssh = home_ / ".ssh";
    fs::create_directories(ssh);
    std::ofstream(ssh / "id_ed25519") << "PRIVATE KEY";
    auto a = enable();
    ASSERT_TRUE(a.ok) << a.value.dump();
    const auto root = drive_ / "Teams" / "Design";
    ASSERT_TRUE(reaches("team-1", "up_to_date")) << status_of("team-1")->to_json().dump();
    // The worker is running at this point. The "rejoined" poke makes it look at the root again,
    // and the test waits until it reports the root as missing, since only then is there something
    // to recreate.
    fs::remove_all(root);
    ASSERT_EQ(result("team_drive_poke", {{"teamId", "team-1"}, {"kind", "rejoined"}}), "true");
    ASSERT_TRUE(eventually([&] {
        auto now = status_of("team-1");
        return now && now->error == "root_missing";
    })) << status_of("team-1")->to_json().dump();

    // Atomic because the thread below writes it while the test polls it.
    std::atomic<bool> swapped{false};
    // Stands in for the other process. If an ASSERT ends the test early, the jthread's destructor
    // requests a stop and joins, so the loop cannot outlive the variables it refers to. There is
    // no sleep in the loop, to meet the new folder as early as possible.
    std::jthread hostile([&](std::stop_token stop) {
        struct stat st {};
        // lstat does not follow links, so the thread acts on a real folder and would leave a link
        // alone. The flag is set after the link is in place, and the thread then ends after one
        // swap.
        while (!stop.stop_requested())
            if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                fs::rename(root, root.parent_path() / "Design.away");
                fs::create_directory_symlink(ssh, root);
                swapped = true;
                return;
            }
    });
    // "recreate" is taken without a token, unlike "confirm" and "restore".
    EXPECT_EQ(result("team_drive_answer", {{"teamId", "team-1"}, {"answer", "recreate"}}), "true");
    ASSERT_TRUE(eventually([&] { return swapped.load(); }));
    hostile.join();
    (void)call("team_drive_poke", {{"teamId", "team-1"}, {"kind", "rejoined"}});
    EXPECT_TRUE(eventually([&] {
        auto now = status_of("team-1");
        return now && now->error && now->error->starts_with("root_changed: ");
    })) << status_of("team-1")->to_json().dump();
    // Two outcomes are right: no check was kept, or the one kept belongs to a folder other than
    // the link's target. Which of them occurs depends on when the swap hits.
    const auto kept = host::load(app()).team("team-1").root_check;
    EXPECT_TRUE(!kept || kept->path != fs::canonical(ssh)) << "the link's target was adopted";
    EXPECT_EQ(std::ranges::count(uploaded_names(*storage_), "id_ed25519"), 0);
}

// The drive folder is swapped for another folder of the user with a folder of
// the same name: excluding it answers the changed root, not that folder's files.
TEST_F(SignedInDrive, ExcludingAFolderOfASwappedRootAnswersTheChangedRoot) {
    auto docs = live_remote::LiveRemote(app(), "team-1").create_folder(std::nullopt, "Docs");
    ASSERT_TRUE(docs) << docs.error().message();
    auto a = enable();
    ASSERT_TRUE(a.ok) << a.value.dump();
    const auto root = drive_ / "Teams" / "Design";
    ASSERT_TRUE(reaches("team-1", "up_to_date")) << status_of("team-1")->to_json().dump();
    ASSERT_TRUE(fs::is_directory(root / "Docs"));
    // This folder has a "Docs" as well, so the path of the excluded folder exists on both sides of
    // the swap and cannot give it away. Its private.txt would be counted as unsynced if the
    // command looked inside.
    const auto other = home_ / "Other";
    fs::create_directories(other / "Docs");
    std::ofstream(other / "Docs" / "private.txt") << "not the team's";
    fs::rename(root, root.parent_path() / "Design.away");
    fs::create_directory_symlink(other, root);
    // Read after enabling, so it holds the root_check whose path the refusal names.
    const auto saved = host::load(app());
    a = call("team_drive_set_excluded", {{"teamId", "team-1"}, {"excluded", {docs->node_id}}});
    // Here the command fails outright, whereas unsynced files give an ok answer with a count and
    // paths. That way no file name from the other folder appears in the answer.
    ASSERT_FALSE(a.ok) << a.value.dump();
    EXPECT_EQ(a.value, fs_guard::root_changed_text(saved.team("team-1").root_check->path));
    EXPECT_EQ(host::load(app()), saved);
}

}  // namespace
}  // namespace quorvy::team_drive
