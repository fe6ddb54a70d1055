// host::apply on the real shell (headless back end, HOME and XDG in a
// temporary folder) with a signed-in account database: which settings changes
// start, keep or stop workers, and which statuses every team then shows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <thread>

#include "support/headless_app.hpp"
#include "sync/db/db.hpp"
#include "common/step_hook.hpp"
#include "team_drive/host/host.hpp"
#include "team_drive/host/layout.hpp"
#include "team_drive/host/place.hpp"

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
    // apply publishes "starting" before the worker runs its first pass.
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
    // The stopped worker may have reported its last pass just before.
    const auto paused = states("t1");
    ASSERT_FALSE(paused.empty());
    EXPECT_EQ(paused.back(), "paused");
    EXPECT_FALSE(started("t1"));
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

TEST_F(DriveHostApply, NoWorkerRunsForATeamWhoseFolderIsMoving) {
    settings::DriveSettings s;
    s.teams["t1"] = {"A", true, home_ / "A", false, {}};
    s.teams["t2"] = {"B", true, home_ / "B", false, {}};
    fs::create_directories(home_ / "A");
    fs::create_directories(home_ / "B");
    save(s);
    apply(app_.app());
    ASSERT_EQ(workers(), 2u);

    ASSERT_TRUE(begin_move(app_.app(), "t1"));
    EXPECT_FALSE(begin_move(app_.app(), "t1")) << "one move of a folder at a time";
    EXPECT_EQ(workers(), 1u);
    // Whatever else is applied meanwhile (another team, pause and resume, an
    // account switch) starts nothing on the folder being emptied.
    s.teams["t2"].excluded = {"n1"};
    save(s);
    mark();
    apply(app_.app());
    s.paused = true;
    save(s);
    apply(app_.app());
    s.paused = false;
    save(s);
    apply(app_.app());
    restart_for_account(app_.app());
    apply(app_.app());
    EXPECT_EQ(workers(), 1u);
    EXPECT_EQ(std::ranges::count(states("t1"), "starting"), 0);
    {
        auto* h = find(app_.app());
        std::lock_guard lock(h->inner_mutex);
        EXPECT_FALSE(h->inner.slots.contains("t1"));
    }

    end_move(app_.app(), "t1");
    mark();
    apply(app_.app());
    EXPECT_EQ(workers(), 2u);
    EXPECT_TRUE(started("t1"));
}

// Clears the flag that makes a file unremovable, even by root, when destroyed.
class Unremovable {
public:
    explicit Unremovable(const fs::path& file) : file_(file) {
        if (::geteuid() != 0) {
            ::chmod(file.parent_path().c_str(), 0555);
            return;
        }
        set(FS_IMMUTABLE_FL);
    }
    ~Unremovable() {
        if (::geteuid() != 0)
            ::chmod(file_.parent_path().c_str(), 0755);
        else
            set(0);
    }
    bool held() const {
        std::error_code ec;
        return fs::exists(file_, ec) && !fs::remove(file_, ec);
    }

private:
    void set(int flags) {
        const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        int now = 0;
        if (::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0) {
            now = (now & ~FS_IMMUTABLE_FL) | flags;
            (void)::ioctl(fd, FS_IOC_SETFLAGS, &now);
        }
        ::close(fd);
    }
    fs::path file_;
};

// A move across file systems whose copy completed but whose old folder could
// not be cleared: the drive is the new place, which holds every file.
TEST_F(DriveHostApply, AMoveWhoseOldFolderIsLeftAdoptsTheNewPlace) {
    char tmpl[] = "/dev/shm/quorvy-drive-move-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path shm = tmpl;
    struct stat a{}, b{};
    ASSERT_EQ(::stat(shm.c_str(), &a), 0);
    ASSERT_EQ(::stat(home_.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and the home folder are one file system here";

    const fs::path old_root = home_ / "Quorvy Drive/Teams/A";
    settings::DriveSettings s;
    s.teams["t1"] = {"A", true, old_root, false, {}};
    const std::vector<std::string> files = {"a.txt", "docs/b.txt", "docs/c.txt", "z/last.txt"};
    for (const auto& f : files) {
        fs::create_directories((old_root / f).parent_path());
        std::ofstream(old_root / f) << f;
    }
    save(s);
    apply(app_.app());
    ASSERT_EQ(workers(), 1u);

    std::optional<std::string> answer;
    {
        Unremovable stuck(old_root / "docs/c.txt");
        if (!stuck.held()) GTEST_SKIP() << "a file cannot be made unremovable here";
        auto moved = app_.invoke("team_drive_move", {{"teamId", "t1"}, {"location", shm.string()}});
        ASSERT_FALSE(moved.ok) << moved.value.dump();
        answer = moved.value.get<std::string>();
    }
    EXPECT_TRUE(answer->starts_with("old_folder_left: ")) << *answer;

    const auto now = load(app_.app());
    const auto root = now.team("t1").root;
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->string().starts_with(shm.string())) << root->string();
    for (const auto& f : files) {
        std::ifstream in(*root / f);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, f);
    }
    EXPECT_EQ(workers(), 1u);
    {
        auto* h = find(app_.app());
        std::lock_guard lock(h->inner_mutex);
        ASSERT_TRUE(h->inner.slots.contains("t1"));
        EXPECT_EQ(h->inner.slots.at("t1").key.root, *root);
    }
    fs::remove_all(shm);
}

// Once the move has left the drive at its new place, and before the settings
// name it, a local process puts another folder at that name: the settings keep
// the folder the move left, by device and inode, so the one swapped in is
// refused at its first use instead of being adopted.
TEST_F(DriveHostApply, AFolderSwappedInAtTheNewPlaceAfterTheMoveIsNotAdopted) {
    char tmpl[] = "/dev/shm/quorvy-drive-swap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path shm = tmpl;
    struct Case {
        const char* name;
        fs::path location;
        std::string_view step;
    };
    const std::vector<Case> cases = {
        {"renamed on one file system", home_ / "Elsewhere", place::kStepMoveRenamed},
        {"copied to another file system", shm, place::kStepMoveRemoving},
    };
    const fs::path old_root = home_ / "Quorvy Drive/Teams/A";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(old_root);
        std::ofstream(old_root / "a.txt") << "a";
        settings::DriveSettings s;
        s.teams["t1"] = {"A", true, old_root, false, {}};
        save(s);
        apply(app_.app());
        const fs::path to = layout::root_for(home_, s.teams["t1"], "t1", c.location);
        const fs::path left = to.string() + ".left";
        bool swapped = false;
        common::set_step_hook([&](std::string_view step) {
            if (step != c.step || swapped) return;
            swapped = ::rename(to.c_str(), left.c_str()) == 0 && ::mkdir(to.c_str(), 0700) == 0;
        });
        auto moved = app_.invoke("team_drive_move", {{"teamId", "t1"}, {"location", c.location.string()}});
        common::set_step_hook({});
        EXPECT_TRUE(moved.ok) << moved.value.dump();
        ASSERT_TRUE(swapped);
        struct stat moved_st {}, planted_st {};
        ASSERT_EQ(::stat(left.c_str(), &moved_st), 0);
        ASSERT_EQ(::stat(to.c_str(), &planted_st), 0);
        const auto team = load(app_.app()).team("t1");
        ASSERT_TRUE(team.root_check.has_value());
        EXPECT_EQ(team.root_check->id, (fs_guard::FileId{moved_st.st_dev, moved_st.st_ino}));
        EXPECT_NE(team.root_check->id, (fs_guard::FileId{planted_st.st_dev, planted_st.st_ino}));
        auto opened = fs_guard::open_root(*team.root_check, {});
        EXPECT_EQ(opened ? std::string("adopted") : opened.error(), fs_guard::root_changed_text(team.root_check->path));
        stop_all(app_.app());
        fs::remove_all(to);
        fs::remove_all(left);
    }
    fs::remove_all(shm);
}

// A move across file systems cut short before its copy was whole: the next
// start removes the folder the move made and recorded, and nothing a user or
// another program put at that name since.
TEST_F(DriveHostApply, AnUndoneMoveRemovesOnlyTheFolderItMade) {
    const fs::path old_root = home_ / "Quorvy Drive/Teams/A";
    const fs::path to = home_ / "Elsewhere/A";
    struct Case {
        const char* name;
        bool recorded;      // the record names the folder the move made
        bool swapped;       // another folder stands at that name since
        bool removed;       // what stands there is gone after the start
    };
    const std::vector<Case> cases = {
        {"the recorded partial copy", true, false, true},
        {"a folder put there after the copy's was recorded", true, true, false},
        {"a folder there when the copy's was not yet recorded", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(old_root);
        std::ofstream(old_root / "a.txt") << "a";
        settings::DriveSettings s;
        s.teams["t1"] = {"A", true, old_root, false, {}};
        save(s);
        fs::create_directories(to);
        std::ofstream(to / "a.txt") << "partial";
        struct stat made {};
        ASSERT_EQ(::stat(to.c_str(), &made), 0);
        if (c.swapped) {
            fs::rename(to, to.string() + ".made");
            fs::create_directories(to);
            std::ofstream(to / "mine.txt") << "the user's";
        }
        auto record = move_record_path(app_.app(), "t1");
        ASSERT_TRUE(record) << record.error();
        place::MoveRecord m{old_root, to, false, std::nullopt};
        if (c.recorded) m.to_id = fs_guard::FileId{made.st_dev, made.st_ino};
        ASSERT_TRUE(place::write_move_record(*record, m));
        apply(app_.app());
        EXPECT_FALSE(fs::exists(*record));
        EXPECT_EQ(load(app_.app()).team("t1").root, old_root);
        EXPECT_EQ(fs::exists(to), !c.removed);
        if (c.swapped) {
            EXPECT_TRUE(fs::exists(to / "mine.txt"));
        }
        stop_all(app_.app());
        fs::remove_all(to.parent_path());
    }
}

}  // namespace
}  // namespace quorvy::team_drive::host
