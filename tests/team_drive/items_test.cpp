// Matching base entries to the local scan, and joining the three views into
// sync items.
#include <gtest/gtest.h>

#include "team_drive/plan/items.hpp"
#include "team_drive/plan/local_match.hpp"
#include "team_drive/plan_fixture.hpp"

namespace quorvy::team_drive {
namespace {

using namespace testing;
using items::Verdict;
using names::TargetOs;

// The local path matched to each base entry ("-" for none).
std::vector<std::string> matched(const std::vector<BaseEntry>& base, const std::vector<LocalEntry>& local) {
    // The result holds one optional index into the local list for each base entry, in base order,
    // so the returned paths line up with the base vector by position.
    auto m = local_match::match_base(base, local);
    std::vector<std::string> out;
    for (const auto& j : m.base_local) out.push_back(j ? local[*j].path : "-");
    return out;
}

TEST(LocalMatch, ByPlaceFileIdAndUniqueContent) {
    // The wanted paths run parallel to the base entries. In "file id first", b.txt has the same
    // numbers 3, 1 as the base entry, yet c.txt wins because both sides carry file id 77. An id
    // can also rule a place out: the local a.txt with id 2 belongs to base entry b, so entry a
    // gets nothing although the path is its own.
    struct Case {
        const char* what;
        std::vector<BaseEntry> base;
        std::vector<LocalEntry> local;
        std::vector<std::string> want;
    } cases[] = {
        {"rename found by content", {bfile("a", std::nullopt, "a.txt")}, {lfile("b.txt")}, {"b.txt"}},
        {"a base path is taken by place, not as a rename",
         {bfile("a", std::nullopt, "a.txt"), bfile("b", std::nullopt, "b.txt", "v1", 9, 9)},
         {lfile("b.txt")},
         {"-", "b.txt"}},
        {"file id first", {bfile("a", std::nullopt, "a.txt", "v1", 3, 1, 77)}, {lfile("b.txt", 3, 1), lfile("c.txt", 8, 8, 77)}, {"c.txt"}},
        {"folder renamed: found by file id, children by place",
         {bdir("d", std::nullopt, "Old", 5), bfile("f", "d", "x.txt", "v1", 1, 3)},
         {ldir("New", 5), lfile("New/x.txt", 2, 4)},
         {"New", "New/x.txt"}},
        {"case-only rename", {bfile("a", std::nullopt, "Report.PDF")}, {lfile("report.pdf", 9, 9)}, {"report.pdf"}},
        {"exact text first", {bfile("a", std::nullopt, "Report.pdf")}, {lfile("Report.pdf", 9, 9), lfile("report.pdf", 9, 9)}, {"Report.pdf"}},
        {"folder where a file was", {bfile("a", std::nullopt, "a")}, {ldir("a")}, {"-"}},
        {"two copies of the content", {bfile("a", std::nullopt, "a.txt")}, {lfile("b.txt"), lfile("c.txt")}, {"-"}},
        {"file id of another base entry blocks the place",
         {bfile("a", std::nullopt, "a.txt", "v1", 3, 1, 1), bfile("b", std::nullopt, "b.txt", "v1", 3, 2, 2)},
         {lfile("a.txt", 3, 5, 2)},
         {"-", "a.txt"}},
        {"a shared base file id is used for neither",
         {bfile("a", std::nullopt, "a.txt", "v1", 3, 1, 4), bfile("b", std::nullopt, "b.txt", "v1", 3, 2, 4)},
         {lfile("z.txt", 9, 9, 4)},
         {"-", "-"}},
        {"unmatched parent: children by file id or content, not place",
         {bdir("d", std::nullopt, "D"), bfile("f", "d", "f.txt"), bfile("g", "d", "g.txt", "v1", 3, 6)},
         {ldir("E"), lfile("E/f.txt", 9, 9), lfile("E/h.txt", 3, 6)},
         {"-", "-", "E/h.txt"}},
        {"parent cycle is never matched",
         {bfile("a", "b", "a.txt"), bdir("b", "a", "B")},
         {lfile("a.txt")},
         {"-", "-"}},
    };
    // The cases share one loop, and EXPECT lets the rest run after a mismatch; the text in "what"
    // tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(matched(c.base, c.local), c.want) << c.what;
}

// Flattens each item into one line so that a whole result can be compared at once. A part that is
// absent adds no text, so a bare id such as "n3" means neither a local file nor a remote place,
// and not reported as gone.
std::vector<std::string> verdicts(const items::Items& all) {
    std::vector<std::string> out;
    for (const auto& it : all.items) {
        // Items known just from the local scan have no node id yet and print as "-".
        std::string line = it.node_id.value_or("-");
        line += it.local ? " local:" + it.local->path : "";
        line += it.remote_at ? " remote:" + it.remote_at->name : "";
        line += it.is(Verdict::LeaveAlone) ? " alone" : "";
        line += it.gone ? " gone" : "";
        out.push_back(line);
    }
    return out;
}

TEST(Items, JoinsTheThreeViewsInItemOrder) {
    // The base ids run downwards on purpose: the items have to follow the order of the base list,
    // and sorting by id would give n2 first.
    std::vector<BaseEntry> base{bfile("n5", std::nullopt, "kept.txt"), bfile("n4", std::nullopt, "lost.txt"),
                                bfile("n3", std::nullopt, "vanished.txt"), bfile("n2", std::nullopt, "now-dir")};
    std::vector<LocalEntry> local{ldir("Docs"), lfile("Docs/A.txt", 3, 8), lfile("kept.txt"), lfile("x.tmp"),
                                  lfile("zz.txt", 1, 1)};
    // The second list names nodes that storage reports as gone. n4 is in it and n3 is in neither
    // list, which is why the two end up with different lines.
    auto remote = tree({rfile("n5", std::nullopt, "kept.txt"), rdir("n2", std::nullopt, "now-dir"),
                        rdir("r1", std::nullopt, "docs"), rfile("r2", "r1", "a.txt", "v1", 3)},
                       {"n4"});
    auto all = items::build(base, local, remote, TargetOs::Linux);
    // Base entries come first, then nodes known just from storage, then files known just from the
    // scan. The folder docs pairs with the local Docs despite the case, which in turn lets a.txt
    // pair with A.txt below it. x.tmp has an ignored name and yields no item.
    EXPECT_EQ(verdicts(all), (std::vector<std::string>{
                                 "n5 local:kept.txt remote:kept.txt",
                                 "n4 gone",
                                 "n3",
                                 "n2 remote:now-dir",
                                 "r1 local:Docs remote:docs",
                                 "r2 local:Docs/A.txt remote:a.txt",
                                 "- local:zz.txt",
                             }));
    EXPECT_EQ(all.items[3].base, nullptr);  // the base said file, storage says folder
    EXPECT_EQ(all.items[3].kind, Kind::Folder);
    // A place is the index of the parent item and the name under it. Index 4 is r1, the docs
    // folder; both sides share the parent, but each keeps its own spelling of the name.
    EXPECT_EQ(all.items[5].local_at, (items::Place{4, "A.txt"}));
    EXPECT_EQ(all.items[5].remote_at, (items::Place{4, "a.txt"}));
    EXPECT_TRUE(items::build({}, {}, {}, TargetOs::Windows).items.empty());
}

TEST(Items, ComposedAndDecomposedNamesPairButSharpSDoesNot) {
    // The local name is spelt with a plain e followed by the combining accent (CC 81), the remote
    // one with the single letter é (C3 A9). The bytes differ, so pairing needs normalized names.
    std::vector<LocalEntry> local{lfile("Re\xCC\x81sume\xCC\x81.txt"), lfile("strasse.txt")};
    // The literal is split after \x9F because a hex escape takes in as many hex digits as follow,
    // and the e of "e.txt" is one.
    auto remote = tree({rfile("r1", std::nullopt, "R\xC3\xA9sum\xC3\xA9.txt"), rfile("r2", std::nullopt, "Stra\xC3\x9F" "e.txt")});
    auto all = items::build({}, local, remote, TargetOs::Linux);
    // Three items mean one pair and two singles: the accented names share an item, while the sharp
    // s name and strasse.txt have one each. Folding ß to ss would have joined them and left two.
    ASSERT_EQ(all.items.size(), 3u);
    ASSERT_NE(all.items[0].local, nullptr);
    EXPECT_EQ(all.items[0].local->path, "Re\xCC\x81sume\xCC\x81.txt");
    EXPECT_EQ(all.items[1].local, nullptr);
    EXPECT_EQ(all.items[2].local->path, "strasse.txt");
}

TEST(Items, NamesThatCannotBePlacedAreLeftAlone) {
    std::vector<LocalEntry> local{lfile("nofolder/x.txt"), ldir("orphan"), lfile("orphan/new.txt")};
    auto remote = tree({
        rdir("b1", std::nullopt, "con"), rfile("b2", "b1", "inner.txt"),  // reserved on Windows
        rfile("b3", std::nullopt, "a:b"),                                  // bad character
        rfile("b4", std::nullopt, "x~"),                                   // ignored
        rdir("c1", "missing", "orphan"), rfile("c2", "c1", "f.txt"),       // parent not in the tree
        rdir("l1", "l2", "loop1"), rdir("l2", "l1", "loop2"),              // a cycle
    });
    auto all = items::build({}, local, remote, TargetOs::Windows);
    // Two names are reported, with the reason for each. inner.txt is left alone because of its
    // parent, x~ because it is ignored, and the nodes with a missing or circular parent have no
    // path; none of these adds an entry.
    EXPECT_EQ(all.cant_sync, (std::vector<std::pair<std::string, std::string>>{{"con", "reserved_name"}, {"a:b", "bad_char"}}));
    for (const auto& it : all.items)
        if (it.remote) EXPECT_TRUE(it.is(Verdict::LeaveAlone)) << *it.node_id;
    // The local folder "orphan" pairs with nothing (c1 has no path), so its
    // new file is placed under it; "nofolder" is not indexed at all.
    ASSERT_EQ(all.items.size(), 11u);
    // The eight remote nodes take indexes 0 to 7, so the three local entries follow at 8, 9 and 10
    // in scan order.
    EXPECT_EQ(all.items[8].local->path, "nofolder/x.txt");
    EXPECT_TRUE(all.items[8].is(Verdict::LeaveAlone));
    EXPECT_EQ(all.items[10].local->path, "orphan/new.txt");
    EXPECT_FALSE(all.items[10].is(Verdict::LeaveAlone));
    // The parent index may point at an item that exists just locally: 9 is the folder orphan from
    // the scan, not the remote node of the same name.
    EXPECT_EQ(all.items[10].local_at, (items::Place{9, "new.txt"}));
    // Under Linux rules the same names are synced.
    auto linux_rules = items::build({}, {}, remote, TargetOs::Linux);
    EXPECT_TRUE(linux_rules.cant_sync.empty());
}

TEST(Items, LocalFilesBelowALeftAloneFolderAreLeftAlone) {
    std::vector<BaseEntry> base{bdir("d", std::nullopt, "D")};
    std::vector<LocalEntry> local{ldir("D"), ldir("D/sub"), lfile("D/sub/new.txt")};
    // The node's parent is not in the tree, so D is left alone even though it is known to the base
    // and present on disk.
    auto remote = tree({rdir("d", "elsewhere", "D")});
    auto all = items::build(base, local, remote, TargetOs::Linux);
    ASSERT_EQ(all.items.size(), 3u);
    // D/sub and the file in it are unknown to storage, so their verdict can come from nowhere but
    // D. The file sits two levels down, which shows that it is handed on from folder to folder.
    for (const auto& it : all.items) EXPECT_TRUE(it.is(Verdict::LeaveAlone)) << it.local->path;
}

TEST(Items, ParentChainsDeeperThanTheLimitGetNoPath) {
    // Ids fall as the chain goes down, so the first walk starts at the
    // deepest node and gives up after 4096 levels.
    auto id = [](int depth) { return "n" + std::to_string(10000 - depth); };
    std::vector<model::RemoteNode> nodes;
    for (int i = 0; i < 4200; ++i) nodes.push_back(rdir(id(i), i ? std::optional(id(i - 1)) : std::nullopt, "d"));
    auto all = items::build({}, {}, tree(nodes), TargetOs::Linux);
    // Adds one for each item that got a remote place, as has_value() counts as 0 or 1.
    std::size_t placed = 0;
    for (const auto& it : all.items) placed += it.remote_at.has_value();
    EXPECT_EQ(all.items.size(), 4200u);
    // The walk from depth 4199 covers 4096 nodes, down to depth 104, and they get no path. The 104
    // nodes nearest the root, depths 0 to 103, are still placed, so one chain that is too long
    // does not spoil its upper part.
    EXPECT_EQ(placed, 4200u - 4096u);
}

}  // namespace
}  // namespace quorvy::team_drive
