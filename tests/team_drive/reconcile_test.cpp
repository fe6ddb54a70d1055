// Reconciliation: the decision table one item at a time, then whole plans for
// the worked cases, each replayed on a real temporary tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "team_drive/plan/reconcile.hpp"
#include "team_drive/plan_fixture.hpp"
#include "team_drive/replay.hpp"

namespace quorvy::team_drive {
namespace {

using namespace testing;
using items::Detail;
using items::Verdict;

// Both tables are indexed by the enum's value, so their order must follow the declarations of
// Verdict and Detail. A value added in the middle there shifts the texts here.
std::string verdict_text(const items::Item& it) {
    static const char* verdicts[] = {"sync", "trash_remote", "remove_local_file", "to_lost_access", "forget",
                                     "remove_local_folder", "leave_alone"};
    static const char* details[] = {"conflict", "maybe_same", "none", "upload_version", "download", "upload_new"};
    std::string out = it.verdict ? verdicts[static_cast<int>(*it.verdict)] : "unset";
    if (it.is(Verdict::Sync)) {
        // Detail and target are printed for Sync alone.
        out += std::string(" ") + details[static_cast<int>(it.detail)];
        // The parent is an index into the list of items, not a path: "@0/f.txt" is f.txt inside
        // the first item, and "@f.txt" lies at the top.
        if (it.target_at) out += " @" + (it.target_at->parent ? std::to_string(*it.target_at->parent) + "/" : "") + it.target_at->name;
    }
    if (it.unwritable) out += " unwritable";
    return out;
}

std::vector<std::string> decided(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local,
                                 const RemoteTree& remote, const plan::PlanContext& ctx = context()) {
    // The texts keep the order of the items, since the parent indices in them only make sense in
    // that order.
    auto all = reconcile::decide(base, local, remote, ctx);
    std::vector<std::string> out;
    for (const auto& it : all.items) out.push_back(verdict_text(it));
    return out;
}

TEST(Decide, OneFileOnEverySide) {
    const Opt top;
    // The entry most cases share, as it was at the last sync. A remote file of version "v1" and
    // size 3 is unchanged against it, and so is a local file with the default size and hash.
    const auto b = bfile("n", top, "f.txt");
    struct Case {
        // Starts with the number of the row in the decision table, and is printed when the case
        // fails.
        const char* what;
        std::vector<BaseEntry> base;
        // lfile("f.txt", 7, 7) differs from the base in size and hash and counts as edited. In
        // "same hash, other time" only the time differs, which leaves nothing to transfer.
        std::vector<LocalEntry> local;
        // "v2" is new content on storage, and a final false makes the node read-only. A local
        // change or move then can't be sent, so storage's state wins: the edit becomes a conflict,
        // and the moved file gets its old name back.
        std::vector<RemoteNode> remote;
        // Nodes that went out of reach, as opposed to deleted ones, which are merely absent from
        // the remote list. An edited file shows the difference: in row 9 it goes to lost access,
        // in row 12 it is uploaded as new.
        std::set<std::string> gone;
        // "maybe_same" stands where both sides have new content of equal size, such as 5 and 5:
        // the sizes can't tell whether the contents differ. With 6 and 5 they must, so that is a
        // conflict at once.
        std::string want;
    } cases[] = {
        {"1 new local file", {}, {lfile("f.txt")}, {}, {}, "sync upload_new @f.txt"},
        {"1 new local folder", {}, {ldir("d")}, {}, {}, "sync none @d"},
        {"3 new remote file", {}, {}, {rfile("n", top, "f.txt")}, {}, "sync download @f.txt"},
        {"4 both new, same size", {}, {lfile("f.txt", 3, 5)}, {rfile("n", top, "f.txt", "v1", 3)}, {}, "sync maybe_same @f.txt"},
        {"4 both new, other sizes", {}, {lfile("f.txt", 4, 5)}, {rfile("n", top, "f.txt", "v1", 3)}, {}, "sync conflict @f.txt"},
        {"5 gone on both sides", {b}, {}, {}, {}, "forget"},
        {"7 deleted locally, new remote version", {b}, {}, {rfile("n", top, "f.txt", "v2")}, {}, "sync download @f.txt"},
        {"7 deleted locally, read-only node", {b}, {}, {rfile("n", top, "f.txt", "v1", 3, false)}, {}, "sync download @f.txt"},
        {"7 deleted locally, moved remotely", {b}, {}, {rfile("n", top, "g.txt")}, {}, "sync download @g.txt"},
        {"8 deleted locally", {b}, {}, {rfile("n", top, "f.txt")}, {}, "trash_remote"},
        {"9 gone, edited", {b}, {lfile("f.txt", 7, 7)}, {}, {"n"}, "to_lost_access"},
        {"9 gone, unedited", {b}, {lfile("f.txt")}, {}, {"n"}, "remove_local_file"},
        {"11 deleted remotely", {b}, {lfile("f.txt")}, {}, {}, "remove_local_file"},
        {"12 deleted remotely, edited", {b}, {lfile("f.txt", 7, 7)}, {}, {}, "sync upload_new @f.txt"},
        {"12 deleted remotely, moved locally", {b}, {lfile("g.txt")}, {}, {}, "sync upload_new @g.txt"},
        {"13 in step", {b}, {lfile("f.txt")}, {rfile("n", top, "f.txt")}, {}, "sync none @f.txt"},
        {"13 remote changed", {b}, {lfile("f.txt")}, {rfile("n", top, "f.txt", "v2")}, {}, "sync download @f.txt"},
        {"13 local changed", {b}, {lfile("f.txt", 7, 7)}, {rfile("n", top, "f.txt")}, {}, "sync upload_version @f.txt"},
        {"13 local changed, read-only", {b}, {lfile("f.txt", 7, 7)}, {rfile("n", top, "f.txt", "v1", 3, false)}, {}, "sync conflict @f.txt"},
        {"13 both changed, same size", {b}, {lfile("f.txt", 5, 7)}, {rfile("n", top, "f.txt", "v2", 5)}, {}, "sync maybe_same @f.txt"},
        {"13 both changed, other sizes", {b}, {lfile("f.txt", 6, 7)}, {rfile("n", top, "f.txt", "v2", 5)}, {}, "sync conflict @f.txt"},
        {"13 same hash, other time", {b}, {lfile("f.txt", 3, 1, std::nullopt, 5000)}, {rfile("n", top, "f.txt")}, {}, "sync none @f.txt"},
        {"13 both moved: storage wins", {b}, {lfile("l.txt")}, {rfile("n", top, "r.txt")}, {}, "sync none @r.txt"},
        {"13 only local moved", {b}, {lfile("l.txt")}, {rfile("n", top, "f.txt")}, {}, "sync none @l.txt"},
        {"13 only local moved, read-only node", {b}, {lfile("l.txt")}, {rfile("n", top, "f.txt", "v1", 3, false)}, {}, "sync none @f.txt"},
    };
    // The list must hold exactly one verdict. A moved file that wasn't paired with its base entry
    // would give two items, one for the vanished file and one for a new one, and fail.
    for (const auto& c : cases) EXPECT_EQ(decided(c.base, c.local, tree(c.remote, c.gone)), (std::vector<std::string>{c.want})) << c.what;
}

// A folder's verdict depends on what is inside it. One that would be removed or trashed stays when
// a file in it is uploaded or downloaded, because that file's target needs its parent.
TEST(Decide, FoldersAndLostGround) {
    const Opt top;
    // 9 and 10: a folder whose node is gone or deleted is removed when empty.
    EXPECT_EQ(decided({bdir("d", top, "D")}, {ldir("D")}, tree({}, {"d"})), (std::vector<std::string>{"remove_local_folder"}));
    // For the empty folder itself, lost access and deletion come to the same. They part for a new
    // file inside: lost access moves the file out of the tree, while a deletion lets it bring the
    // folder back. In the nested case only "a" is in the gone set, yet the loss reaches the file
    // two levels below.
    EXPECT_EQ(decided({bdir("d", top, "D")}, {ldir("D")}, tree({})), (std::vector<std::string>{"remove_local_folder"}));
    // A new file in a folder whose node is gone goes to lost access.
    EXPECT_EQ(decided({bdir("d", top, "D")}, {ldir("D"), lfile("D/new.txt")}, tree({}, {"d"})),
              (std::vector<std::string>{"remove_local_folder", "to_lost_access"}));
    // An edited file two levels below a gone folder goes to lost access and
    // brings back no folder on the way.
    EXPECT_EQ(decided({bdir("a", top, "A"), bdir("b", "a", "B"), bfile("f", "b", "f.txt")},
                      {ldir("A"), ldir("A/B"), lfile("A/B/f.txt", 7, 7)}, tree({}, {"a"})),
              (std::vector<std::string>{"remove_local_folder", "remove_local_folder", "to_lost_access"}));
    // A new file in a folder deleted remotely brings the folder back.
    EXPECT_EQ(decided({bdir("d", top, "D")}, {ldir("D"), lfile("D/new.txt")}, tree({})),
              (std::vector<std::string>{"sync none @D", "sync upload_new @0/new.txt"}));
    // Leaving: every local-only file to lost access, every local-only folder removed.
    EXPECT_EQ(decided({}, {ldir("D"), lfile("D/a.txt"), lfile("b.txt")}, tree({}), context(false, true)),
              (std::vector<std::string>{"remove_local_folder", "to_lost_access", "to_lost_access"}));
    // A file that comes back (downloaded) keeps the folder that was deleted locally.
    EXPECT_EQ(decided({bdir("d", top, "D"), bfile("f", "d", "f.txt")}, {},
                      tree({rdir("d", top, "D"), rfile("f", "d", "f.txt", "v2")})),
              (std::vector<std::string>{"sync none @D", "sync download @0/f.txt"}));
    // A new folder under a read-only folder is unwritable, and so is its content.
    EXPECT_EQ(decided({bdir("r", top, "R")}, {ldir("R"), ldir("R/New"), lfile("R/New/x.txt")},
                      tree({rdir("r", top, "R", false)})),
              (std::vector<std::string>{"sync none @R", "sync none @0/New unwritable", "sync upload_new @1/x.txt unwritable"}));
}

TEST(Decide, MoveCycleTakesTheStoragePlaces) {
    // Locally A went into B; on storage B went into A.
    const Opt top;
    // The numbers 1 and 2 pair the local folders with their base entries, so B/A is recognised as
    // the moved A.
    auto got = decided({bdir("a", top, "A", 1), bdir("b", top, "B", 2)}, {ldir("B", 2), ldir("B/A", 1)},
                       tree({rdir("a", top, "A"), rdir("b", "a", "B")}));
    // Taking both moves would put each folder inside the other. The local move is given up, and
    // both targets follow storage: A at the top and B inside item 0.
    EXPECT_EQ(got, (std::vector<std::string>{"sync none @A", "sync none @0/B"}));
}

class Plans : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvy-drive-plan-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Takes an error code, so that a failed cleanup doesn't throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The plan as lines, after checking that it replays cleanly.
    std::vector<std::string> plan(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local,
                                  const RemoteTree& remote, const plan::PlanContext& ctx = context()) {
        // Decided and emitted in two steps because the items are needed again below. The next
        // check holds reconcile() to the same actions, so both ways in stay equal.
        auto all = reconcile::decide(base, local, remote, ctx);
        auto actions = plan::emit(all.items, all.cant_sync, ctx);
        EXPECT_EQ(actions, reconcile::reconcile(base, local, remote, ctx));
        std::error_code ec;
        // A test may plan several times, and leftovers of the previous replay would mix with the
        // new local entries.
        fs::remove_all(dir_ / "root", ec);
        fs::remove_all(dir_ / "lost", ec);
        Replay r(dir_ / "root", dir_ / "lost");
        fs::create_directories(dir_ / "root");
        // Lays the local entries out as real files and folders, so the actions run against a tree
        // that matches the plan's input.
        r.lay_out(local);
        // run returns complaints, and an empty list means that every action found what it needed
        // at its turn. The next line then compares the resulting tree with the places the items
        // were meant to reach.
        EXPECT_EQ(r.run(actions), std::vector<std::string>{});
        EXPECT_EQ(check_targets(r, all.items, target_paths(all.items)), std::vector<std::string>{});
        // Keeps the replay for read(). Its files stay on disk until the next plan() or the
        // teardown.
        last_ = std::make_unique<Replay>(r);
        return describe(actions);
    }
    // Needs a plan() before it, as last_ is empty until then. The contents tell where a file came
    // from: "local:" with its path before the plan, or "remote:" with the node it was downloaded
    // from.
    std::string read(const std::string& rel) const { return last_->read(rel); }

    fs::path dir_;
    std::unique_ptr<Replay> last_;
};

// No parent: the top of the team's tree, shared by the tests below.
const Opt top;

TEST_F(Plans, EmptyInputGivesAnEmptyPlan) { EXPECT_TRUE(plan({}, {}, tree({})).empty()); }

TEST_F(Plans, SwappedNamesGoThroughTheMovingFolder) {
    // The second file has hash 2, so that the two can be told apart although both have size 3.
    auto got = plan({bfile("n1", top, "a.txt"), bfile("n2", top, "b.txt", "v1", 3, 2)}, {lfile("a.txt"), lfile("b.txt", 3, 2)},
                    tree({rfile("n1", top, "b.txt"), rfile("n2", top, "a.txt")}));
    // Either direct rename would land on the other file. So a.txt steps aside first, b.txt takes
    // the free name, and the parked file then goes to b.txt.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "MoveLocal a.txt -> .quorvy/moving/1",
                       "MoveLocal b.txt -> a.txt",
                       "MoveLocal .quorvy/moving/1 -> b.txt",
                   }));
    // The names alone would look right even if nothing had moved, so the contents are checked for
    // having changed places.
    EXPECT_EQ(read("a.txt"), "local:b.txt");
    EXPECT_EQ(read("b.txt"), "local:a.txt");
}

TEST_F(Plans, CaseOnlyRenameAndAFolderMovedIntoANewFolder) {
    // The two names differ only in case, and the move is marked for it: on a file system that
    // ignores case the target appears to exist already, as the file itself.
    EXPECT_EQ(plan({bfile("n", top, "Report.pdf")}, {lfile("Report.pdf")}, tree({rfile("n", top, "report.pdf")})),
              (std::vector<std::string>{"MoveLocal Report.pdf -> report.pdf case"}));
    // The new folder has to exist before D can move into it. f.txt travels inside D and needs no
    // action of its own.
    EXPECT_EQ(plan({bdir("d", top, "D"), bfile("f", "d", "f.txt")}, {ldir("D"), lfile("D/f.txt")},
                   tree({rdir("n", top, "New"), rdir("d", "n", "D"), rfile("f", "d", "f.txt")})),
              (std::vector<std::string>{"CreateLocalFolder New #n", "MoveLocal D -> New/D"}));
}

TEST_F(Plans, TheTrashOfAFolderWaitsForWhatMovesOutOfIt) {
    // The number 42 ties the x.txt at the top to the base entry inside F, so it counts as moved
    // out and not as deleted and created anew.
    auto got = plan({bdir("f", top, "F"), bfile("x", "f", "x.txt", "v1", 3, 1, 42), bfile("y", "f", "y.txt")},
                    {lfile("x.txt", 3, 1, 42)}, tree({rdir("f", top, "F"), rfile("x", "f", "x.txt"), rfile("y", "f", "y.txt")}));
    // In the other order x.txt would go into the trash along with F. y.txt has no line of its own,
    // since trashing the folder covers it.
    EXPECT_EQ(got, (std::vector<std::string>{"MoveRemote #x root x.txt x.txt", "TrashRemote #f F"}));
}

// The local file A moves onto the very name that n0 is trashed from, so the trash goes ahead of
// the move that fills the place.
TEST_F(Plans, ATrashWhosePlaceThePlanFillsComesFirst) {
    // C.TXT was deleted here; storage gave A that name meanwhile.
    EXPECT_EQ(plan({bfile("n0", top, "C.TXT"), bfile("n1", top, "A", "v1", 3, 2)}, {lfile("A", 3, 2)},
                   tree({rfile("n0", top, "C.TXT"), rfile("n1", top, "C.TXT")})),
              (std::vector<std::string>{"TrashRemote #n0 C.TXT", "MoveLocal A -> C.TXT"}));
}

TEST_F(Plans, NewFolderIsCreatedBeforeItsUploads) {
    // P exists and is addressed by its node. N has no node while the plan is made, so its uploads
    // name their parent by path, "created:P/N", and can only run once the folder is there.
    EXPECT_EQ(plan({bdir("p", top, "P")}, {ldir("P"), ldir("P/N"), lfile("P/N/a.txt"), lfile("P/N/b.txt")},
                   tree({rdir("p", top, "P")})),
              (std::vector<std::string>{
                  "CreateRemoteFolder node:p N P/N",
                  "Upload P/N/a.txt new created:P/N a.txt",
                  "Upload P/N/b.txt new created:P/N b.txt",
              }));
}

TEST_F(Plans, OneReadOnlyProblemPerUnwritableSubtree) {
    // x.txt lies inside the unwritable R/New and is covered by that folder's line. y.txt lies
    // directly in R, which is itself in step and has no line, so the file is reported by name.
    EXPECT_EQ(plan({bdir("r", top, "R")}, {ldir("R"), ldir("R/New"), lfile("R/New/x.txt"), lfile("R/y.txt")},
                   tree({rdir("r", top, "R", false)})),
              (std::vector<std::string>{"Problem R/New read_only", "Problem R/y.txt read_only"}));
    // context(false) makes the top itself read-only, so a file can be refused without any folder
    // above it.
    EXPECT_EQ(plan({}, {lfile("top.txt")}, tree({}), context(false)), (std::vector<std::string>{"Problem top.txt read_only"}));
}

TEST_F(Plans, CollisionsGetConflictNames) {
    // The stored "Report.final.pdf" keeps its name; the new local
    // "report.final.pdf" finds the first conflict name taken.
    auto got = plan({bfile("n1", top, "Report.final.pdf"), bfile("n2", top, "report.final (conflict, Ana, 2024-05-01).pdf")},
                    {lfile("Report.final.pdf"), lfile("report.final (conflict, Ana, 2024-05-01).pdf"), lfile("report.final.pdf", 9, 9)},
                    tree({rfile("n1", top, "Report.final.pdf"), rfile("n2", top, "report.final (conflict, Ana, 2024-05-01).pdf")}));
    // The conflict mark goes before the last dot only, so "report.final" stays whole. The local
    // file is renamed first, so that the upload and the stored node carry the same name.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "MoveLocal report.final.pdf -> report.final (conflict 2, Ana, 2024-05-01).pdf",
                       "Upload report.final (conflict 2, Ana, 2024-05-01).pdf new root report.final (conflict 2, Ana, 2024-05-01).pdf",
                   }));
    // Two new local files that differ only in case: the first by bytes wins.
    EXPECT_EQ(plan({}, {lfile("Notes.txt"), lfile("notes.txt", 4, 4)}, tree({})),
              (std::vector<std::string>{
                  "MoveLocal notes.txt -> notes (conflict, Ana, 2024-05-01).txt",
                  "Upload Notes.txt new root Notes.txt",
                  "Upload notes (conflict, Ana, 2024-05-01).txt new root notes (conflict, Ana, 2024-05-01).txt",
              }));
}

TEST_F(Plans, BothSidesChangedKeepBoth) {
    // The synced state is version "v1" of size 3, so both sides of the next two plans count as
    // changed.
    const auto b = bfile("n", top, "report.final.pdf");
    // Both new contents have 5 bytes, so the action carries "compare": they may turn out to be
    // equal. In the plan after this one the sizes are 6 and 5, and the word is missing.
    EXPECT_EQ(plan({b}, {lfile("report.final.pdf", 5, 7)}, tree({rfile("n", top, "report.final.pdf", "v2", 5)})),
              (std::vector<std::string>{
                  "KeepBoth report.final.pdf aside report.final (conflict, Ana, 2024-05-01).pdf copy root compare"}));
    // In the replay the contents differ, so storage's version holds the name and the local one
    // lies beside it.
    EXPECT_EQ(read("report.final.pdf"), "remote:n");
    // The aside file still holds the local edit, which must survive the download.
    EXPECT_EQ(read("report.final (conflict, Ana, 2024-05-01).pdf"), "local:report.final.pdf");
    // The first conflict name is taken by the copy of an earlier pass.
    EXPECT_EQ(plan({b, bfile("c", top, "report.final (conflict, Ana, 2024-05-01).pdf")},
                   {lfile("report.final (conflict, Ana, 2024-05-01).pdf"), lfile("report.final.pdf", 6, 7)},
                   tree({rfile("n", top, "report.final.pdf", "v2", 5), rfile("c", top, "report.final (conflict, Ana, 2024-05-01).pdf")})),
              (std::vector<std::string>{
                  "KeepBoth report.final.pdf aside report.final (conflict 2, Ana, 2024-05-01).pdf copy root"}));
    // In a read-only folder the copy stays local and says so.
    EXPECT_EQ(plan({bdir("r", top, "R"), bfile("f", "r", "f.txt")}, {ldir("R"), lfile("R/f.txt", 7, 7)},
                   tree({rdir("r", top, "R", false), rfile("f", "r", "f.txt", "v1", 3, false)})),
              (std::vector<std::string>{
                  "Problem R/f (conflict, Ana, 2024-05-01).txt read_only",
                  "KeepBoth R/f.txt aside R/f (conflict, Ana, 2024-05-01).txt copy none",
              }));
}

TEST_F(Plans, MoveCycleReplaysIntoTheStoragePlaces) {
    // A has to leave B first. Moving B to A/B while A still lies inside B would put B below
    // itself.
    EXPECT_EQ(plan({bdir("a", top, "A", 1), bdir("b", top, "B", 2)}, {ldir("B", 2), ldir("B/A", 1)},
                   tree({rdir("a", top, "A"), rdir("b", "a", "B")})),
              (std::vector<std::string>{"MoveLocal B/A -> A", "MoveLocal B -> A/B"}));
}

// One input for most kinds of action, to pin down their order in a single plan.
TEST_F(Plans, RemovalsTransfersAndRecords) {
    // renamed.txt has size 3 and hash 4 like the base's old.txt and is taken for the same file,
    // moved. touched.txt differs only in its time, so there is nothing to transfer and only the
    // base is recorded anew.
    auto got = plan({bfile("gone", top, "gone.txt"), bfile("del", top, "del.txt"), bfile("tr", top, "trash.txt"),
                     bdir("d", top, "D"), bdir("e", "d", "E"), bfile("up", top, "up.txt"), bfile("dl", top, "dl.txt"),
                     bfile("mv", top, "old.txt", "v1", 3, 4), bfile("t", top, "touched.txt", "v1", 3, 5)},
                    {ldir("D"), ldir("D/E"), lfile("del.txt"), lfile("dl.txt"), lfile("gone.txt", 8, 8),
                     lfile("new.txt", 4, 4), lfile("renamed.txt", 3, 4), lfile("touched.txt", 3, 5, std::nullopt, 2000),
                     lfile("up.txt", 9, 9)},
                    tree({rfile("tr", top, "trash.txt"), rfile("up", top, "up.txt"), rfile("dl", top, "dl.txt", "v2"),
                          rfile("mv", top, "old.txt"), rfile("fresh", top, "fresh.txt", "v7"),
                          rfile("t", top, "touched.txt")},
                         {"gone"}));
    // Folders are removed last and from the inside out, D/E before D, because each must be empty
    // by then. "expect" stands at the download that replaces a local file; fresh.txt has none to
    // replace.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "MoveToLostAccess gone.txt #gone",
                       "RemoveLocalFile del.txt #del",
                       "TrashRemote #tr trash.txt",
                       "MoveRemote #mv root renamed.txt renamed.txt",
                       "Download dl.txt #dl@v2 expect",
                       "Download fresh.txt #fresh@v7",
                       "Upload new.txt new root new.txt",
                       "Upload up.txt version #up@v1",
                       "RecordBase touched.txt #t",
                       "RemoveLocalFolder D/E #e",
                       "RemoveLocalFolder D #d",
                   }));
    EXPECT_FALSE(fs::exists(dir_ / "root/D"));
    // gone.txt was edited, so losing access moves it aside; unedited, it would simply be removed.
    EXPECT_TRUE(fs::exists(dir_ / "lost/gone.txt"));
}

// STRASSE comes before strasse by bytes and keeps its name. The bytes C3 9F are a sharp s, which
// isn't folded to "ss" here, so r1 collides with neither. The literal is split after them because
// the following "e" would otherwise be read as part of the hex escape.
TEST_F(Plans, ARemoteRenameOfAFileNotHereYetFollowsItsDownload) {
    // Two new remote files that fold alike: the second is renamed in
    // storage, which needs the downloaded file at its new place.
    EXPECT_EQ(plan({}, {}, tree({rfile("r1", top, "Stra\xC3\x9F" "e"), rfile("r2", top, "STRASSE"), rfile("r3", top, "strasse")})),
              (std::vector<std::string>{
                  "Download STRASSE #r2@v1",
                  "Download Stra\xC3\x9F" "e #r1@v1",
                  "Download strasse (conflict, Ana, 2024-05-01) #r3@v1",
                  "MoveRemote #r3 root strasse (conflict, Ana, 2024-05-01) strasse (conflict, Ana, 2024-05-01)",
              }));
}

TEST_F(Plans, AnEntryOfTheExactTargetTextIsMovedAwayFirst) {
    // "A" is left alone (its node's parent is unknown); the new local "a"
    // pairs with a new remote "A" and must not land on it.
    auto got = plan({bfile("n2", top, "A")}, {lfile("A"), lfile("a", 4, 4)},
                    tree({rfile("n2", "missing", "A"), rfile("r4", top, "A", "v1", 4)}));
    // Three steps for one place: the holder goes to "A (2)", then "a" takes the exact name "A".
    // Only then can the two new files meet there; both have size 4, hence "compare".
    EXPECT_EQ(got, (std::vector<std::string>{
                       "MoveLocal A -> A (2)",
                       "MoveLocal a -> A case",
                       "KeepBoth A aside A (conflict, Ana, 2024-05-01) copy root compare",
                   }));
    // The file that was in the way keeps its content and is neither uploaded nor removed.
    EXPECT_EQ(read("A (2)"), "local:A");
}

TEST_F(Plans, UnstorableNamesAreReported) {
    // "con" is a device name that Windows reserves, and a colon isn't allowed in its file names.
    auto got = plan({}, {}, tree({rdir("c", top, "con"), rfile("x", "c", "a.txt"), rfile("b", top, "a:b")}), context(true, false, 0));
    // a.txt has a fine name but no place without its folder. It gets no line, as the problem of
    // "con" stands for everything inside.
    EXPECT_EQ(got, (std::vector<std::string>{"Problem a:b cant_sync_here:bad_char", "Problem con cant_sync_here:reserved_name"}));
}

TEST_F(Plans, AHolderThatStaysMovesToAFreeNameBesideItsPlace) {
    // "Docs" on storage has no path here (its parent is unknown), so the
    // local folder of that name is left alone; a new remote folder "docs"
    // needs the place.
    auto got = plan({bdir("d", top, "Docs")}, {ldir("Docs"), lfile("Docs/x.txt")},
                    tree({rdir("d", "unknown", "Docs"), rdir("n", top, "docs")}));
    // The move comes first, or creating "docs" would hit the existing folder wherever case is
    // ignored. No line uploads x.txt: the content of a folder left alone is left alone too.
    EXPECT_EQ(got, (std::vector<std::string>{"MoveLocal Docs -> Docs (2)", "CreateLocalFolder docs #n"}));
    // The file inside went along with its folder, unchanged.
    EXPECT_EQ(read("Docs (2)/x.txt"), "local:Docs/x.txt");
}

}  // namespace
}  // namespace quorvy::team_drive
