// The pass guard's holds and tokens, the wait after a pass, the date of
// conflict names, the worker's thread name, the access-loss report and the
// storage-delta rule, as tables.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fs_guard/run_as_nobody.hpp"
#include "team_drive/db_fixture.hpp"
#include "team_drive/run/runner.hpp"

namespace quorvy::team_drive {
namespace {

using actions::Action;
using guard::HoldReason;
using model::BaseEntry;

// Gives each file the same name, version text and numbers, so rows differ in id and parent alone.
// Without a parent the file sits at the top level.
BaseEntry base_file(std::string id, std::optional<std::string> parent = std::nullopt) {
    return {std::move(id), std::move(parent), "f", model::Kind::File, "v1", 1, 1, std::nullopt, std::nullopt};
}
BaseEntry base_folder(std::string id) {
    return {std::move(id), std::nullopt, "d", model::Kind::Folder, std::nullopt, 0, 0, std::nullopt, std::nullopt};
}
// Ids run from prefix0 to prefix(n-1), the same scheme as trash(), so trash(10) names the first
// ten rows of files(99).
std::vector<BaseEntry> files(int n, const std::string& prefix = "f") {
    std::vector<BaseEntry> out;
    for (int i = 0; i < n; ++i) out.push_back(base_file(prefix + std::to_string(i)));
    return out;
}
// Node ids start with the prefix and paths with p, so a test can tell which of the two ended up in
// a hold.
actions::Plan trash(int n, const std::string& prefix = "f") {
    actions::Plan out;
    for (int i = 0; i < n; ++i) out.push_back({Action::TrashRemote{prefix + std::to_string(i), "p" + std::to_string(i)}});
    return out;
}

TEST(Guard, HoldsByTheTable) {
    struct Case {
        std::string what;
        actions::Plan plan;
        std::vector<BaseEntry> base;
        std::size_t local;
        std::optional<HoldReason> reason;
        std::uint64_t files;
    };
    // Holds 32 rows, of which 31 are files: c0 to c29 inside dir, then dir itself and the loose
    // file x. The plan that trashes dir and x must therefore count 30 + 1 = 31, with the folder
    // itself left out of the count.
    auto folder_of_30 = [] {
        auto base = files(30, "c");
        for (auto& b : base) b.parent_id = "dir";
        base.push_back(base_folder("dir"));
        base.push_back(base_file("x"));
        return base;
    }();
    // The rows sit on both sides of each limit. With nothing on disk, 10 base files are held and 9
    // are not. Otherwise 10 of 99 is more than a tenth and is held, 10 of 100 is exactly a tenth
    // and passes, and 9 of 10 passes because the number is small. 51 of 1000 is about 5 percent,
    // so it is held for its count and not for its share.
    const std::vector<Case> cases = {
        {"no deletions, empty folder", {}, files(20), 0, std::nullopt, 0},
        {"10 files, none on disk", trash(1), files(10), 0, HoldReason::RootEmpty, 1},
        {"9 files, none on disk", trash(1), files(9), 0, std::nullopt, 0},
        {"51 of many", trash(51), files(1000), 5, HoldReason::MassDelete, 51},
        {"10 of 99", trash(10), files(99), 5, HoldReason::MassDelete, 10},
        {"10 of 100", trash(10), files(100), 5, std::nullopt, 0},
        {"9 of 10", trash(9), files(10), 5, std::nullopt, 0},
        {"a folder of 30 and a file", {{Action::TrashRemote{"dir", "d"}}, {Action::TrashRemote{"x", "x"}}}, folder_of_30,
         5, HoldReason::MassDelete, 31},
        {"an unknown node adds nothing", trash(12, "u"), files(100), 5, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto hold = guard::check(c.plan, c.base, c.local, {});
        ASSERT_EQ(hold.has_value(), c.reason.has_value()) << c.what;
        // Past the assertion, an absent hold means the row expects none, so there is no reason or
        // count to compare.
        if (!hold) continue;
        EXPECT_EQ(hold->reason, *c.reason) << c.what;
        EXPECT_EQ(hold->files, c.files) << c.what;
    }
}

TEST(Guard, SampleTokenAndConfirmation) {
    auto plan = trash(25);
    // 25 of 100 is over a tenth, which gives a mass-delete hold with more files than the sample
    // may show.
    auto hold = guard::check(plan, files(100), 50, {});
    ASSERT_TRUE(hold);
    // The sample stops at 20 entries and carries paths for display, while node_ids keeps all 25
    // because confirmation works on the full set.
    EXPECT_EQ(hold->sample.size(), 20u);
    EXPECT_EQ(hold->sample.front(), "p0");
    EXPECT_EQ(hold->node_ids.size(), 25u);
    EXPECT_TRUE(std::is_sorted(hold->node_ids.begin(), hold->node_ids.end()));
    EXPECT_EQ(hold->of, 100u);
    // The token is built from the reason and the sorted ids, so a later pass that plans the same
    // deletions in another order still matches an answer given earlier. Another reason over the
    // same ids gives another token.
    std::reverse(plan.begin(), plan.end());
    EXPECT_EQ(guard::check(plan, files(100), 50, {})->token, hold->token) << "the order does not matter";
    EXPECT_NE(guard::token_of(HoldReason::RootEmpty, hold->node_ids), hold->token);

    // Confirming the ids of the hold lets exactly this set through.
    const std::set<std::string> confirmed(hold->node_ids.begin(), hold->node_ids.end());
    EXPECT_FALSE(guard::check(plan, files(100), 50, confirmed));
    // f99 is a base file outside the confirmed 25, so the plan now has 26 deletions and the
    // earlier consent does not cover it.
    plan.push_back({Action::TrashRemote{"f99", "p99"}});
    EXPECT_TRUE(guard::check(plan, files(100), 50, confirmed)) << "a grown set is held again";

    // The first 40 characters end right after the "of" key, which pins the key order and the first
    // two values.
    EXPECT_EQ(hold->to_json().dump().substr(0, 40), R"({"reason":"mass_delete","files":25,"of":)");
}

TEST(Guard, WhatStillRunsWhileHeld) {
    actions::Plan plan = {{Action::TrashRemote{"n1", "a"}},
                          {Action::Problem{"b", actions::Problem::read_only()}},
                          {Action::Forget{"n2"}},
                          {Action::RemoveLocalFolder{"c", std::nullopt}}};
    // Both holds name the same node, so the difference between the two results below comes from
    // the reason alone.
    guard::Hold mass{HoldReason::MassDelete, 51, 60, {}, {"n1"}, "t"};
    guard::Hold empty{HoldReason::RootEmpty, 1, 60, {}, {"n1"}, "t"};
    // A mass-delete hold takes out the remote deletion and lets the rest run. An empty root makes
    // the local view doubtful as a whole, so even Forget and the folder removal wait and just the
    // problem report remains.
    EXPECT_EQ(guard::without_held(plan, mass), (actions::Plan{plan[1], plan[2], plan[3]}));
    EXPECT_EQ(guard::without_held(plan, empty), (actions::Plan{plan[1]}));
}

TEST(Runner, TheWaitAfterAPass) {
    pass::DriveConfig config;
    // Three different lengths, so the returned wait shows which rule was applied.
    config.idle_wait = std::chrono::seconds(300);
    config.failed_wait = std::chrono::seconds(30);
    config.short_wait = std::chrono::seconds(3);
    // Builds a pass that succeeded as a call but may carry failed actions. They all use the same
    // Forget action, since the cases vary the failure codes and flags.
    auto with = [](std::vector<std::string> codes, std::optional<std::string> stop = {}, bool conflict = false,
                   bool left = false) {
        pass::PassResult r;
        for (auto& c : codes) r.report.failed.emplace_back(Action{Action::Forget{"n"}}, std::move(c));
        r.report.stop = std::move(stop);
        r.report.conflict_made = conflict;
        r.left = left;
        return pass::PassOutcome(std::move(r));
    };
    using std::chrono::seconds;
    // The rows also fix which rule wins. A pass error waits failed_wait. Leaving the team or
    // making a conflict copy gives 0, the latter even beside a locked file. A stop reason gives
    // the idle wait although "locked" alone would give the short one. One short-wait code is
    // enough among others, as with "io" and "moved_again", while "io" alone waits the idle time.
    const std::vector<std::pair<pass::PassOutcome, std::chrono::nanoseconds>> cases = {
        {std::unexpected(pass::PassError::root_missing()), seconds(30)},
        {std::unexpected(pass::PassError::scan("x")), seconds(30)},
        {with({}, {}, false, true), seconds(0)},
        {with({"locked", "disk_full"}, "disk_full"), seconds(300)},
        {with({"locked"}, {}, true), seconds(0)},
        {with({"locked"}), seconds(3)},
        {with({"io", "moved_again"}), seconds(3)},
        {with({"not_stable"}), seconds(3)},
        {with({"reappeared"}), seconds(3)},
        {with({"io"}), seconds(300)},
        {with({}), seconds(300)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(runner::next_wait(cases[i].first, config), cases[i].second) << i;
}

TEST(Runner, DatesAndThreadNames) {
    // A time before the epoch is clamped, so -5 gives 1970-01-01 and not the last day of 1969. The
    // other rows cover a leap day in a century year and the last second of 2099 in UTC.
    const std::vector<std::pair<std::int64_t, std::string>> dates = {
        {-5, "1970-01-01"}, {0, "1970-01-01"}, {951782400, "2000-02-29"}, {4102444799, "2099-12-31"},
        {1714521600, "2024-05-01"}};
    for (const auto& [s, text] : dates) EXPECT_EQ(pass::date_of(s), text) << s;
    // The value changes daily, so just the length of YYYY-MM-DD is checked.
    EXPECT_EQ(pass::today().size(), 10u);
    // The name is the same whatever the team id. It has 15 characters, the most Linux keeps for a
    // thread name, so it can be read back uncut.
    EXPECT_EQ(runner::thread_name("team-1"), "team-drive-sync");
    EXPECT_EQ(runner::thread_name(""), "team-drive-sync");
}

// A chosen root the user may no longer read is still the chosen root: the
// pass fails as a listing of it fails, not as a changed root, whether the
// root was kept by device and inode or by name only.
TEST(PassRoot, AnUnreadableRootIsAListingFailureNotAChangedRoot) {
    char tmpl[] = "/tmp/quorvy-pass-root-XXXXXX";
    // mkdtemp fills in the template in place, hence the writable array, and creates the folder
    // with mode 0700. Widening that to 0755 lets the other user reach Drive, so the refusal comes
    // from Drive itself.
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    pass::DriveConfig config;
    config.team_id = "t1";
    config.root = dir / "Drive";
    std::filesystem::create_directories(config.root);
    // The root has to be chosen while it is still readable; its mode is taken away afterwards.
    auto chosen = fs_guard::choose_root(config.root, {});
    ASSERT_TRUE(chosen) << chosen.error();
    ::chmod(config.root.c_str(), 0);
    // Root ignores permission bits, so the check runs as an unprivileged user. It reports as one
    // string, which is compared outside the callback.
    const std::string seen = quorvy::testing::run_as_nobody([&] {
        std::string out;
        // The first round compares against the stored identity of the root, the second has just
        // the configured path.
        for (const bool kept : {true, false}) {
            auto c = config;
            if (kept) c.stored_root = *chosen;
            auto opened = pass::open_root(c);
            out += opened ? "opened; " : opened.error().code() + " " + opened.error().message() + "; ";
        }
        return out;
    });
    EXPECT_EQ(seen, "scan read_dir: permission denied; scan read_dir: permission denied; ");
    ::chmod(config.root.c_str(), 0755);
    std::filesystem::remove_all(dir);
}

TEST(AccessLoss, FromDone) {
    const std::set<std::string> lost{"n1", "d1"};
    // One folder has an id outside the lost set and the other has no id, so neither proves a loss
    // and no report is made.
    const std::vector<Action> folders_only = {{Action::RemoveLocalFolder{"a", std::string("d2")}},
                                              {Action::RemoveLocalFolder{"b", std::nullopt}}};
    EXPECT_FALSE(access_loss::AccessLoss::from_done(folders_only, lost, {}, "/lost"));
    auto with_file = folders_only;
    // n1 is in the lost set, which is what triggers the report; n9 is not, so a/g stays out of the
    // list.
    with_file.push_back({Action::RemoveLocalFile{"a/f", std::string("n1"), {}}});
    with_file.push_back({Action::RemoveLocalFile{"a/g", std::string("n9"), {}}});
    auto r = access_loss::AccessLoss::from_done(with_file, lost, {}, "/lost");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->removed, std::vector<std::string>{"a/f"});
    // Once there is a report, the folder without an id is listed too, while folder a is left out
    // because d2 was not lost.
    EXPECT_EQ(r->folders, std::vector<std::string>{"b"});
    EXPECT_FALSE(r->removed_from_team);
    const std::vector<Action> lost_folder = {{Action::RemoveLocalFolder{"c", std::string("d1")}}};
    // A removed folder whose own id was lost is enough without any file, but the same action with
    // an empty lost set is not.
    EXPECT_TRUE(access_loss::AccessLoss::from_done(lost_folder, lost, {}, "/lost"));
    EXPECT_FALSE(access_loss::AccessLoss::from_done(lost_folder, {}, {}, "/lost"));
    // Entries in the third argument make a report even when no action was done.
    EXPECT_TRUE(access_loss::AccessLoss::from_done({}, {}, {{"x", "x"}}, "/lost"));

    // The byte 0xff cannot occur in UTF-8, so the path has no JSON form and the conversion yields
    // nothing.
    r->lost_dir = std::string("/lost/\xff");
    EXPECT_FALSE(r->to_json());
}

class DeltaRule : public testing::DbSuite {};

TEST_F(DeltaRule, APositionAtTheCursorRunsNothing) {
    EXPECT_FALSE(runner::storage_delta_due(0, conn_, "team-1")) << "no cursor counts as 0";
    EXPECT_TRUE(runner::storage_delta_due(1, conn_, "team-1"));
    // Moves the cursor to 7 with an empty list of changes. A position of 7 or 3 is then already
    // covered, and 8 is the first that calls for a pass.
    ASSERT_TRUE(state::apply_changes(conn_, "team-1", {}, 7));
    EXPECT_FALSE(runner::storage_delta_due(7, conn_, "team-1"));
    EXPECT_FALSE(runner::storage_delta_due(3, conn_, "team-1"));
    EXPECT_TRUE(runner::storage_delta_due(8, conn_, "team-1"));
    // A delta without a position cannot be compared with the cursor, so it counts as due.
    EXPECT_TRUE(runner::storage_delta_due(std::nullopt, conn_, "team-1"));
}

}  // namespace
}  // namespace quorvy::team_drive
