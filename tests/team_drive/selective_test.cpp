// Selective sync: the split of a pass's views and its clean-up actions, and
// the files under unticked folders that stay on a real disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include "fs_guard/fs_guard.hpp"
#include "sync/db/open.hpp"
#include "team_drive/fs_fixture.hpp"
#include "team_drive/plan/selective.hpp"
#include "team_drive/plan_fixture.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive {
namespace {

using namespace testing;
using selective::Excluded;

// Keeps the order of the input, so a comparison also checks that split() does not reorder the
// rows.
std::vector<std::string> ids(const std::vector<BaseEntry>& base) {
    std::vector<std::string> out;
    for (const auto& b : base) out.push_back(b.node_id);
    return out;
}
std::vector<std::string> paths(const std::vector<LocalEntry>& local) {
    std::vector<std::string> out;
    for (const auto& l : local) out.push_back(l.path);
    return out;
}

TEST(Selective, EmptyExclusionChangesNothing) {
    std::vector<BaseEntry> base{bdir("d", std::nullopt, "D")};
    std::vector<LocalEntry> local{ldir("D")};
    // With nothing excluded the three views pass through unchanged, and there are no actions and
    // no kept files.
    auto s = selective::split(base, local, tree({rdir("d", std::nullopt, "D")}), {});
    EXPECT_EQ(s.base, base);
    EXPECT_EQ(s.local, local);
    EXPECT_EQ(s.remote.nodes.size(), 1u);
    EXPECT_TRUE(s.actions.empty());
    EXPECT_TRUE(s.kept.empty());
}

TEST(Selective, UntickedFolderIsCleanedUpDeepestFirstAndKeepsWhatChanged) {
    // Work/ is unticked. Work/a.txt is unchanged, Work/b.txt edited,
    // Work/new.txt never synced, Work/gone.txt no longer on disk;
    // Work/Sub/ holds only an unchanged file, Work/Keep/ an edited one.
    std::vector<BaseEntry> base{
        bdir("w", std::nullopt, "Work"),      bfile("a", "w", "a.txt"),        bfile("b", "w", "b.txt"),
        bfile("g", "w", "gone.txt"),          bdir("s", "w", "Sub"),           bfile("sa", "s", "x.txt"),
        bdir("k", "w", "Keep"),               bfile("ka", "k", "y.txt"),       bfile("top", std::nullopt, "top.txt"),
    };
    // Entries without numbers match their base rows. The numbers given for b.txt and y.txt make
    // them differ from the base, and new.txt has no base row to compare with.
    std::vector<LocalEntry> local{
        ldir("Work"),        lfile("Work/a.txt"),  lfile("Work/b.txt", 5, 2), ldir("Work/Keep"),
        lfile("Work/Keep/y.txt", 4, 9), lfile("Work/new.txt", 1, 7), ldir("Work/Sub"), lfile("Work/Sub/x.txt"),
        lfile("top.txt"),
    };
    auto remote = tree({rdir("w", std::nullopt, "Work"), rfile("a", "w", "a.txt"), rfile("top", std::nullopt, "top.txt")});
    auto s = selective::split(base, local, remote, Excluded{"w"});
    // Unchanged files are removed from disk, and for g, already gone from disk, just the base row
    // is forgotten. Sub goes after the file in it, because a folder must be empty before it can be
    // removed. Work and Work/Keep get no action since both still hold a kept file.
    EXPECT_EQ(describe(s.actions), (std::vector<std::string>{
                                       "RemoveLocalFile Work/a.txt #a",
                                       "Forget #g",
                                       "RemoveLocalFile Work/Sub/x.txt #sa",
                                       "RemoveLocalFolder Work/Sub #s",
                                   }));
    // Files with local changes or without a base row stay on disk and are named here, so that no
    // unsynced work is lost.
    EXPECT_EQ(s.kept, (std::vector<std::string>{"Work/b.txt", "Work/Keep/y.txt", "Work/new.txt"}));
    // Everything under Work leaves all three views, kept files included, so the later planning of
    // the pass does not see it.
    EXPECT_EQ(ids(s.base), (std::vector<std::string>{"top"}));
    EXPECT_EQ(paths(s.local), (std::vector<std::string>{"top.txt"}));
    EXPECT_EQ(s.remote.nodes.size(), 1u);
    EXPECT_TRUE(s.remote.nodes.contains("top"));
}

TEST(Selective, FolderMovedIntoUntickedFolderIsUnsyncedAtBothPlaces) {
    // Storage moved P/ (with f) into the unticked X/; the base still has it
    // at the top.
    std::vector<BaseEntry> base{bdir("x", std::nullopt, "X"), bdir("p", std::nullopt, "P"), bfile("f", "p", "f.txt")};
    std::vector<LocalEntry> local{ldir("P"), lfile("P/f.txt", 9, 9), ldir("X"), lfile("X/P/late.txt")};
    // The remote tree puts P under the unticked X, while the base and the disk have it at the top.
    auto remote = tree({rdir("x", std::nullopt, "X"), rdir("p", "x", "P"), rfile("f", "p", "f.txt")});
    auto s = selective::split(base, local, remote, Excluded{"x"});
    EXPECT_TRUE(s.local.empty());
    EXPECT_TRUE(s.base.empty());
    EXPECT_TRUE(s.remote.nodes.empty());
    // The first file differs from its base row at the old place and the second is unknown to the
    // base at the new one, so both are kept.
    EXPECT_EQ(s.kept, (std::vector<std::string>{"P/f.txt", "X/P/late.txt"}));
}

TEST(Selective, CyclesAreNotUnderAndTheRootIsNeverUnsynced) {
    // a and b are each other's parent, so a walk up from a has no end of its own; it must stop and
    // answer no. c reaches x in one step.
    selective::ParentMap loop{{"a", "b"}, {"b", "a"}, {"c", "x"}, {"x", std::nullopt}};
    EXPECT_FALSE(selective::under("a", {"z"}, loop));
    EXPECT_TRUE(selective::under("c", {"x"}, loop));
    EXPECT_FALSE(selective::within_any("a/b", {}));
    // Letter case is ignored, but whole components are compared, so docsx is not inside docs.
    EXPECT_TRUE(selective::within_any("DOCS/x", {"docs"}));
    EXPECT_FALSE(selective::within_any("docsx/y", {"docs"}));
    // An excluded node with an empty name resolves to the root: top-level
    // entries stay synced.
    auto s = selective::split({bdir("e", std::nullopt, "")}, {lfile("a.txt")}, tree({rdir("e", std::nullopt, "")}),
                              Excluded{"e"});
    EXPECT_EQ(paths(s.local), (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(s.kept.empty());
}

// Each test runs on ext4 and on tmpfs, through the instantiation at the end.
class UnsyncedOnDisk : public FsSuite {};

TEST_P(UnsyncedOnDisk, ListsNewAndChangedFilesOnly) {
    // Same size and same time as its base row, so it is not listed.
    write("Work/same.txt", "abc");
    set_mtime("Work/same.txt", 1'700'000'000'123);
    // Four bytes against three in the base with equal times, so the size alone gives it away.
    write("Work/edited.txt", "abcd");
    set_mtime("Work/edited.txt", 1'700'000'000'000);
    // The size is equal and the time is later, so the time alone gives it away.
    write("Work/touched.txt", "abc");
    set_mtime("Work/touched.txt", 1'700'000'999'000);
    write("Work/Deep/new.txt", "n");
    write("Work/~$lock.docx", "x");
    write("Work/.DS_Store", "x");
    write("Work/.quorvy/tmp/dl-1", "x");
    write("outside.txt", "o");
    ASSERT_EQ(::symlink("../outside.txt", at("Work/link.txt").c_str()), 0);
    // This link leads back to the root, so following it would list files outside Work and go round
    // in a circle.
    ASSERT_EQ(::symlink("..", at("Work/dirlink").c_str()), 0);
    std::vector<BaseEntry> base{bdir("w", std::nullopt, "Work"), bfile("s", "w", "same.txt"),
                                bfile("e", "w", "edited.txt"), bfile("t", "w", "touched.txt")};
    // Sets the base times to match the disk for same.txt and edited.txt, which leaves touched.txt
    // as the one with a differing time.
    for (auto& b : base) b.mtime_ms = b.node_id == "e" ? 1'700'000'000'000 : 1'700'000'000'123;
    base[2].size = 3;
    // The id "unknown" has no base row and therefore no path, so it is passed over without
    // spoiling the result for w.
    EXPECT_EQ(selective::unsynced_on_disk(root(), base, Excluded{"w", "unknown"}),
              (std::vector<std::string>{"Work/Deep/new.txt", "Work/edited.txt", "Work/touched.txt"}));
    // Without base rows the place of w is not known, so nothing is listed although Work exists on
    // disk.
    EXPECT_TRUE(selective::unsynced_on_disk(root(), {}, Excluded{"w"}).empty());
}

TEST_P(UnsyncedOnDisk, ReadsTheBaseThroughItsOwnConnection) {
    // Creates the account folder in which the database is then opened.
    write("acct/placeholder", "");
    write("Drive/Work/new.txt", "n");
    {
        // The connection closes with this block, so the call below works from what was stored in
        // the file.
        auto conn = sync::open_sync_db(at("acct/quorvy.db"));
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(state::put_base(*conn, "t1", bdir("w", std::nullopt, "Work")));
    }
    auto drive = fs_guard::ReadFile::open(at("Drive"), {});
    ASSERT_TRUE(drive) << drive.error();
    // Takes the account folder and finds quorvy.db in it; the drive folder comes as an open
    // descriptor.
    EXPECT_EQ(selective::unsynced_for_account(at("acct"), "t1", drive->fd(), {"w"}),
              (std::vector<std::string>{"Work/new.txt"}));
    // The row was stored for t1, so another team in the same database has no path for w.
    EXPECT_TRUE(selective::unsynced_for_account(at("acct"), "t2", drive->fd(), {"w"}).empty());
    // No database, or one that cannot be opened: nothing to list.
    EXPECT_TRUE(selective::unsynced_for_account(at("none"), "t1", drive->fd(), {"w"}).empty());
    write("bad/quorvy.db", "this is not a database, just some text long enough to be read as a header page");
    EXPECT_TRUE(selective::unsynced_for_account(at("bad"), "t1", drive->fd(), {"w"}).empty());
    // Asking about an account without a database must not create one as a side effect of opening
    // it.
    EXPECT_FALSE(fs::exists(at("none/quorvy.db")));
}

QUORVY_ON_EXT4_AND_TMPFS(UnsyncedOnDisk);

}  // namespace
}  // namespace quorvy::team_drive
