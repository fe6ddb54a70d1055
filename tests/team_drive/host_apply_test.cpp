// host::apply on the real shell (headless back end, HOME and XDG in a
// temporary folder) with a signed-in account database: which settings changes
// start, keep or stop workers, and which statuses every team then shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "support/headless_app.hpp"
#include "sync/db/db.hpp"
#include "team_drive/host/host.hpp"

namespace quorvy::team_drive::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DriveHostApply : public ::testing::Test {
protected:
    void SetUp() override {
        auto* db = *sync::account_db(app_.app());
        auto root = *sync::app_local_data_dir(app_.app());
        auto target = sync::DbTarget::user("u1");
        ASSERT_TRUE(db->switch_to(target, sync::path_for_target(root, target)));
        // The switch's own apply reports before the cases count reports.
        find(app_.app())->settle();
        home_ = *host::home(app_.app());
    }
    void save(const settings::DriveSettings& s) {
        auto path = settings_path(app_.app());
        ASSERT_TRUE(path) << path.error();
        ASSERT_TRUE(settings::save_to(*path, s));
    }
    // The states published for a team since the last call.
    std::vector<std::string> states(const std::string& team) {
        std::vector<std::string> out;
        auto events = app_.events();
        for (std::size_t i = seen_; i < events.size(); ++i)
            if (events[i].first == "team_drive:status" && events[i].second["teamId"] == team)
                out.push_back(events[i].second["state"].get<std::string>());
        return out;
    }
    // A worker's first pass may publish before apply publishes "starting".
    bool started(const std::string& team) { return std::ranges::count(states(team), "starting") == 1; }
    void mark() { seen_ = app_.events().size(); }
    std::size_t workers() {
        auto* h = find(app_.app());
        std::lock_guard lock(h->inner_mutex);
        return h->inner.slots.size();
    }

    testing::HeadlessApp app_;
    fs::path home_;
    std::size_t seen_ = 0;
};

TEST_F(DriveHostApply, KeysDecideRestartsAndTeamsWithoutWorkersShowWhy) {
    settings::DriveSettings s;
    s.teams["t1"] = {"A", true, home_ / "Quorvy Drive/Teams/A", false, {}};
    s.teams["t2"] = {"B", false, home_ / "elsewhere", false, {}};
    s.teams["t3"] = {"C", true, std::nullopt, false, {}};
    fs::create_directories(*s.teams["t1"].root);
    save(s);
    mark();
    apply(app_.app());
    EXPECT_EQ(workers(), 1u);
    EXPECT_TRUE(started("t1"));
    EXPECT_EQ(states("t2"), std::vector<std::string>{"off"});
    EXPECT_EQ(states("t3"), std::vector<std::string>{"off"});

    // Only the bandwidth: the worker keeps running.
    s.bandwidth_kib = 64;
    save(s);
    mark();
    apply(app_.app());
    EXPECT_FALSE(started("t1"));
    // A trailing separator keeps it too; the label restarts it ("" and "me" differ).
    s.teams["t1"].root = fs::path(s.teams["t1"].root->string() + "/");
    save(s);
    mark();
    apply(app_.app());
    EXPECT_FALSE(started("t1"));
    s.user_label = "me";
    save(s);
    mark();
    apply(app_.app());
    EXPECT_TRUE(started("t1"));
    s.teams["t1"].excluded = {"n1"};
    save(s);
    mark();
    apply(app_.app());
    EXPECT_TRUE(started("t1"));

    s.paused = true;
    save(s);
    mark();
    apply(app_.app());
    EXPECT_EQ(workers(), 0u);
    EXPECT_EQ(states("t1"), std::vector<std::string>{"paused"});
    EXPECT_EQ(states("t2"), std::vector<std::string>{"off"});
    EXPECT_FALSE(poke(app_.app(), "t1", runner::Wake{runner::Wake::StorageDelta{}}));
}

TEST_F(DriveHostApply, LeftStaysUntilItsReportIsDismissed) {
    settings::DriveSettings s;
    s.teams["t1"] = {"A", false, std::nullopt, false, {}};
    save(s);
    auto* h = find(app_.app());
    auto left = status::TeamStatus::make("t1", "left");
    left.access_loss = common::json::Json{{"removed_from_team", true}};
    left.conflicts = {"c"};
    set_status(app_.app(), h->statuses, left);
    apply(app_.app());
    apply(app_.app());
    auto now = statuses(app_.app());
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].state, "left");
    dismiss(app_.app(), "t1", "conflicts");
    EXPECT_EQ(statuses(app_.app())[0].state, "left");
    EXPECT_TRUE(statuses(app_.app())[0].conflicts.empty());
    dismiss(app_.app(), "t1", "access_loss");
    EXPECT_EQ(statuses(app_.app())[0].state, "off");
}

TEST_F(DriveHostApply, NoAccountDatabaseMeansNoWorkers) {
    auto* db = *sync::account_db(app_.app());
    auto root = *sync::app_local_data_dir(app_.app());
    ASSERT_TRUE(db->switch_to(sync::DbTarget::local(), sync::path_for_target(root, sync::DbTarget::local())));
    find(app_.app())->settle();
    settings::DriveSettings s;
    s.teams["t1"] = {"A", true, home_ / "A", false, {}};
    fs::create_directories(home_ / "A");
    save(s);
    mark();
    apply(app_.app());
    EXPECT_EQ(workers(), 0u);
    EXPECT_EQ(states("t1"), std::vector<std::string>{"off"});
}

}  // namespace
}  // namespace quorvy::team_drive::host
