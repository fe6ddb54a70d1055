// Team statuses: the JSON form, and how pass outcomes, the busy signal and
// their limits shape the next status.
#include <gtest/gtest.h>

#include "team_drive/host/host.hpp"
#include "team_drive/host/status.hpp"

namespace quorvy::team_drive::status {
namespace {

using actions::Action;

// The path is the one argument that comes back in these tests: it becomes the first half of a
// failed item, as in {"f10", "locked"}.
Action upload_at(std::string path) { return Action{Action::Download{"n", "v", std::move(path), std::nullopt}}; }
Action keep_both(std::string aside) {
    Action::KeepBoth k;
    k.path = "doc.txt";
    k.aside = std::move(aside);
    return Action{k};
}

// Wraps a report as a pass that came back with a result. Passes that fail have no report, so those
// tests hand after_pass a std::unexpected instead.
pass::PassOutcome ok(exec::Report report, bool left = false) {
    pass::PassResult r;
    r.report = std::move(report);
    r.left = left;
    return r;
}

TEST(TeamStatusJson, AllThirteenKeysInOrderWithNulls) {
    auto j = TeamStatus::make("t1", "off").to_json();
    std::vector<std::string> keys;
    // Keys are gathered in iteration order and compared as a vector, so a key that moves fails the
    // test just as a missing or additional one does.
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"teamId", "state", "syncing", "error", "hold", "problems", "failed",
                                              "failedMore", "stopped", "accessLoss", "untickedKept", "conflicts",
                                              "lastSyncMs"}));
    for (auto key : {"error", "hold", "stopped", "accessLoss", "lastSyncMs"}) EXPECT_TRUE(j[key].is_null()) << key;
}

TEST(TeamStatusAfterPass, FailuresAreCappedAndStoppedRecordsSkipped) {
    exec::Report report;
    // The first ten records carry the reason "stopped", the other 240 "locked". The list therefore
    // has to begin at f10 and is still long enough to run into the cap of 200.
    for (int i = 0; i < 250; ++i)
        report.failed.emplace_back(upload_at("f" + std::to_string(i)), i < 10 ? "stopped" : "locked");
    report.problems.emplace_back("ro.txt", actions::Problem::read_only());
    report.problems.emplace_back("a:b", actions::Problem::cant_sync_here("bad_char"));
    auto s = after_pass(TeamStatus::make("t1", "starting"), ok(report), 1234);
    EXPECT_EQ(s.failed.size(), 200u);
    EXPECT_EQ(s.failed.front(), (Item{"f10", "locked"}));
    // The remainder is counted against the full 250 records: 250 - 200 = 50, made up of the 40
    // locked ones past the cap and the 10 stopped ones.
    EXPECT_EQ(s.failed_more, 50u);
    // A problem with a detail is flattened into one token, kind and detail joined by a colon; one
    // without a detail is the bare kind.
    EXPECT_EQ(s.problems, (std::vector<Item>{{"ro.txt", "read_only"}, {"a:b", "cant_sync_here:bad_char"}}));
    EXPECT_EQ(s.state, "problem");
    EXPECT_EQ(s.last_sync_ms, 1234);
}

TEST(TeamStatusAfterPass, ConflictsKeepTheNewestFiftyWithoutRepeats) {
    TeamStatus prev = TeamStatus::make("t1", "up_to_date");
    prev.conflicts = {"c0"};
    exec::Report report;
    // c0 is already in the previous status and c59 is reported twice, so 62 names come in but 60
    // differ. The newest fifty of those are c10 to c59; had the second c59 taken a slot of its
    // own, the list would start at c11.
    for (int i = 0; i < 60; ++i) report.done.push_back(keep_both("c" + std::to_string(i)));
    report.done.push_back(keep_both("c59"));
    auto s = after_pass(prev, ok(report), 1);
    ASSERT_EQ(s.conflicts.size(), 50u);
    EXPECT_EQ(s.conflicts.front(), "c10");
    EXPECT_EQ(s.conflicts.back(), "c59");
    // Files kept in two copies are listed but do not count as a problem, so the state stays clean.
    EXPECT_EQ(s.state, "up_to_date");
}

TEST(TeamStatusAfterPass, FailedPassKeepsWhatItDidNotLearn) {
    TeamStatus prev = TeamStatus::make("t1", "problem");
    prev.problems = {{"p", "read_only"}};
    prev.failed = {{"f", "locked"}};
    prev.unticked_kept = {"k"};
    prev.conflicts = {"c"};
    prev.access_loss = common::json::Json{{"removed_from_team", false}};
    prev.last_sync_ms = 7;
    // A count left over from a pass under way. Unlike the lists set above, it must not outlive the
    // failed pass, and the loop at the end expects zero.
    prev.syncing = 3;

    // A missing root is reported as a hold as well as an error, and the state is "problem". The
    // two failures after it give the state "error" and leave the hold unset.
    auto gone = after_pass(prev, std::unexpected(pass::PassError::root_missing()), 99);
    EXPECT_EQ(gone.state, "problem");
    ASSERT_TRUE(gone.hold);
    EXPECT_EQ(gone.hold->token, "root_missing");
    EXPECT_EQ(gone.hold->files, 0u);
    EXPECT_EQ(gone.error, "root_missing");

    auto db = after_pass(prev, std::unexpected(pass::PassError::db("locked")), 99);
    EXPECT_EQ(db.state, "error");
    EXPECT_FALSE(db.hold);

    // A changed root reads as the whole text, folder included.
    const std::string text = fs_guard::root_changed_text("/home/u/Design");
    auto changed = after_pass(prev, std::unexpected(pass::PassError::root_changed(text)), 99);
    EXPECT_EQ(changed.state, "error");
    EXPECT_FALSE(changed.hold);
    EXPECT_EQ(changed.error, "root_changed: /home/u/Design is no longer the folder that was chosen");
    // Failed is the one list that a failed pass empties. The time stays at 7 although 99 was
    // passed in, because last_sync_ms moves on when a pass succeeds.
    for (const auto& s : {gone, db, changed}) {
        EXPECT_EQ(s.problems, prev.problems);
        EXPECT_TRUE(s.failed.empty());
        EXPECT_EQ(s.unticked_kept, prev.unticked_kept);
        EXPECT_EQ(s.conflicts, prev.conflicts);
        EXPECT_EQ(s.access_loss, prev.access_loss);
        EXPECT_EQ(s.last_sync_ms, 7);
        EXPECT_EQ(s.syncing, 0u);
    }
}

TEST(TeamStatusAfterPass, LeftWinsOverFailuresAndBusyOnlyCounts) {
    exec::Report report;
    report.failed.emplace_back(upload_at("x"), "locked");
    report.stop = "disk_full";
    // The same report with a failure and a stop reason is used twice; the left flag alone turns
    // the state into "left".
    EXPECT_EQ(after_pass(TeamStatus::make("t", "starting"), ok(report, true), 1).state, "left");
    auto left = after_pass(TeamStatus::make("t", "starting"), ok(report), 1);
    EXPECT_EQ(left.stopped, "disk_full");

    auto busy = with_busy(TeamStatus::make("t", "up_to_date"), 4);
    EXPECT_EQ(busy.state, "syncing");
    EXPECT_EQ(busy.syncing, 4u);
    // A zero count clears the number but does not bring back "up_to_date": the state from before
    // the signal is not remembered here.
    auto idle = with_busy(busy, 0);
    EXPECT_EQ(idle.state, "syncing");
    EXPECT_EQ(idle.syncing, 0u);
}

}  // namespace
}  // namespace quorvy::team_drive::status

namespace quorvy::team_drive::host {
namespace {

TEST(DriveHostKey, WhatRestartsAWorker) {
    const Key key{"/u/db/quorvy.db", "/home/u/Quorvy Drive/Teams/A", "", {"n1"}};
    // A doubled or trailing slash is another spelling of the same place and must leave the key
    // equal. Plain std::filesystem::path equality would not do for the second path, since it sees
    // a trailing slash as one more, empty, element.
    EXPECT_EQ(key, (Key{"/u/db//quorvy.db", "/home/u/Quorvy Drive/Teams/A/", "", {"n1"}}));
    // From here on one field differs at a time, so a field left out of the comparison makes
    // exactly its own line fail.
    EXPECT_NE(key, (Key{"/u/db/quorvy.db", "/home/u/Quorvy Drive/Teams/A", "me", {"n1"}}));
    EXPECT_NE(key, (Key{"/u/db/quorvy.db", "/home/u/Quorvy Drive/Teams/A", "", {"n1", "n2"}}));
    EXPECT_NE(key, (Key{"/v/db/quorvy.db", "/home/u/Quorvy Drive/Teams/A", "", {"n1"}}));
    EXPECT_NE(key, (Key{"/u/db/quorvy.db", "/home/u/Quorvy Drive/Teams/B", "", {"n1"}}));
}

TEST(DriveHostKey, WorkerConfiguration) {
    settings::DriveSettings s;
    // The slash in the team's folder name matters below: the lost-access folder is a single level,
    // so "Design/Docs" has to turn into "Design_Docs" and not into a folder inside a folder.
    s.teams["t1"] = {"Design/Docs", true, std::filesystem::path("/r"), false, {"n1"}};
    const Key key{"/db", "/r", "", {"n1"}};
    auto c = drive_config("/home/u", s, "t1", key);
    EXPECT_EQ(c.team_id, "t1");
    EXPECT_EQ(c.root, std::filesystem::path("/r"));
    EXPECT_EQ(c.lost_dir, std::filesystem::path("/home/u/Quorvy Drive/Lost access/Design_Docs"));
    // The key's third field is empty, and the label falls back to "me". The last check passes
    // "ann" there and gets it back unchanged.
    EXPECT_EQ(c.label, "me");
    EXPECT_EQ(c.excluded, key.excluded);
    EXPECT_TRUE(c.root_writable);
    EXPECT_EQ(c.name_rules, 2);
    EXPECT_EQ(c.settle, std::chrono::seconds(2));
    EXPECT_EQ(c.idle_wait, std::chrono::seconds(300));
    EXPECT_EQ(c.failed_wait, std::chrono::seconds(30));
    EXPECT_EQ(c.short_wait, std::chrono::seconds(3));
    EXPECT_TRUE(c.control.shared_throttle);
    EXPECT_EQ(drive_config("/home/u", s, "t1", Key{"/db", "/r", "ann", {}}).label, "ann");
}

}  // namespace
}  // namespace quorvy::team_drive::host
