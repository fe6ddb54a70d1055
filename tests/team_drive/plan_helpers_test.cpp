// The flat table, the simulated tree, the two item orders, upload targets and reported paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "team_drive/core/flat_index.hpp"

#include "team_drive/plan/actions.hpp"
#include "team_drive/plan/plan.hpp"
#include "team_drive/plan/vfs.hpp"
#include "team_drive/plan_fixture.hpp"

namespace quorvy::team_drive {
namespace {

using actions::Action;
using actions::Parent;
using actions::UploadTo;
using items::Item;
using items::Place;
using vfs::Vfs;
namespace wire = team_files::transfer::wire;

// Few hashes: long runs of one probe sequence that wrap around the array.
struct FewHashes {
    // Keys 0 to 39 give just the hashes 0, 1 and 2, so 1, 4, 7 and so on up to 37 share one hash
    // and can be told apart only by comparing the keys.
    std::size_t operator()(std::uint64_t key) const { return key % 3; }
};

// Runs the same random inserts and erases on the table and on a std::unordered_map, which serves
// as the model, and compares the two after each step.
TEST(FlatIndex, ErasedEntriesLeaveEveryOtherKeyFindable) {
    // The fixed seed gives the same sequence on each run, so a step number from a failure message
    // can be reached again.
    std::mt19937 rng(9);
    flat_index::FlatIndex<std::uint64_t, FewHashes> table;
    std::unordered_map<std::uint64_t, std::uint64_t> model;
    for (int step = 0; step < 20000; ++step) {
        const std::uint64_t key = rng() % 40;
        // The caller works out the hash and passes it along with the key, so the two must belong
        // together in both calls below.
        const auto h = decltype(table)::hash(key);
        if (rng() % 2) {
            // A key already present keeps its old value. If key 5 went in at step 10 and is drawn
            // again at step 12, fresh is false and the value stays 10, as in the model.
            const auto [value, fresh] = table.try_emplace(key, step, h);
            EXPECT_EQ(fresh, model.try_emplace(key, step).second);
            EXPECT_EQ(*value, model.at(key));
        } else {
            EXPECT_EQ(table.erase(key, h), model.erase(key) == 1);
        }
        ASSERT_EQ(table.size(), model.size());
        // The whole key range is looked up, not just the key touched, because an erase that cuts a
        // probe sequence shows up as some other key going missing.
        for (std::uint64_t k = 0; k < 40; ++k) {
            const auto* found = table.find(k);
            const auto m = model.find(k);
            ASSERT_EQ(found != nullptr, m != model.end()) << "key " << k << " at step " << step;
            if (found) {
                EXPECT_EQ(*found, m->second);
            }
        }
    }
}

TEST(Vfs, FindsByFoldedPathAndMovesWholeSubtrees) {
    Vfs v;
    v.add(1, "Docs");
    v.add(2, "Docs/a.txt");
    v.add(3, "DOCS/b.txt");  // another case than its folder
    v.add(4, "Docs-old/x");
    v.add(5, "Docsx");
    EXPECT_EQ(v.at("docs/A.TXT"), 2u);
    // One call on the folder's id has to carry its descendants along: items 2 and 3 are never
    // moved by name.
    v.mv(1, "Archive/Docs");
    EXPECT_EQ(v.at("archive/docs/a.txt"), 2u);
    EXPECT_EQ(v.at("docs/a.txt"), std::nullopt);
    // Item 3 was added beneath "DOCS", yet its new path has the spelling given to mv. The folder
    // part is replaced and just the rest, "b.txt", is kept.
    EXPECT_EQ(v.path_of(3), "Archive/Docs/b.txt");
    // "Docs-old/x" and "Docsx" start with the letters of the moved folder but are not beneath it,
    // so the prefix has to end at a slash.
    EXPECT_EQ(v.path_of(4), "Docs-old/x");
    EXPECT_EQ(v.path_of(5), "Docsx");
    EXPECT_EQ(v.at("docs-old/x"), 4u);
}

TEST(Vfs, NfcAndNfdNamesAreOnePlaceButSharpSIsNotDoubleS) {
    Vfs v;
    v.add(1, "R\xC3\xA9sum\xC3\xA9.txt");          // precomposed
    EXPECT_EQ(v.at("Re\xCC\x81sume\xCC\x81.TXT"), 1u);  // combining accents
    // The literal is split because a hex escape takes in as many hex digits as follow, and "e" is
    // one of them.
    v.add(2, "Stra\xC3\x9F" "e");
    // Full Unicode case folding would turn the sharp s into "ss" and make these two names one
    // place; the folding used here must not.
    EXPECT_EQ(v.at("strasse"), std::nullopt);
    EXPECT_EQ(v.at("STRA\xC3\x9F" "E"), 2u);
}

TEST(Vfs, AddAndRemoveRespectWhoHoldsThePlace) {
    Vfs v;
    v.add(1, "a.txt");
    v.add(2, "A.TXT");
    EXPECT_EQ(v.at("a.txt"), 2u);
    v.remove(1);  // its folded entry now names item 2
    EXPECT_EQ(v.at("a.txt"), 2u);
    // Id 7 was never added, so both remove and mv on it must leave the tree as it was.
    v.remove(7);
    v.mv(7, "x");
    v.remove(2);
    EXPECT_EQ(v.at("a.txt"), std::nullopt);

    // The holder's removal hands the place to the item still there.
    Vfs w;
    w.add(1, "b.txt");
    w.add(2, "B.txt");
    w.remove(2);
    EXPECT_EQ(w.at("B.TXT"), 1u);
    // Here nobody else waits for the place, so removing its one holder leaves it empty.
    w.add(3, "c");
    w.remove(3);
    EXPECT_EQ(w.at("c"), std::nullopt);
}

TEST(Vfs, TwinFoldersOfACaseSensitiveDiskStayApart) {
    // "A" and "a" are two folders here; their entries fold alike.
    Vfs v;
    v.add(1, "A");
    v.add(2, "A/x.txt");
    v.add(3, "a");
    v.add(4, "a/y.txt");
    v.add(5, "a/X.TXT");  // takes the folded place of A/x.txt
    // Descendants are found by the exact spelling of their parent: items 4 and 5 beneath "a" move,
    // while item 2 beneath "A" stays.
    v.mv(3, "b");
    EXPECT_EQ(v.path_of(2), "A/x.txt");
    EXPECT_EQ(v.path_of(4), "b/y.txt");
    EXPECT_EQ(v.path_of(5), "b/X.TXT");
    EXPECT_EQ(v.at("a/x.txt"), 2u);  // handed back when its twin moved away
    EXPECT_EQ(v.at_exact("A"), 1u);
    // An entry whose folded place another item took still moves with its folder.
    v.mv(1, "C");
    EXPECT_EQ(v.path_of(2), "C/x.txt");
    EXPECT_EQ(v.at("c/X.txt"), 2u);
}

TEST(Orders, ParentFirstIsDepthThenBytes) {
    std::unordered_map<items::Index, std::string> paths{{0, "b/z/w"}, {1, "a/y"}, {2, "b"}, {3, "a/x"}, {4, "a"}};
    // An index without a path must not break the comparison; it sorts ahead of the rest.
    std::vector<items::Index> order{0, 1, 2, 3, 4, 5};  // 5 has no path
    std::stable_sort(order.begin(), order.end(), [&](auto x, auto y) {
        return plan::parent_first_key(paths, x) < plan::parent_first_key(paths, y);
    });
    // Depth counts before bytes: "a" and "b" have no slash, then come "a/x" and "a/y", then
    // "b/z/w". By bytes alone "a/x" would precede "b", and a parent at the same depth as others
    // could come after deeper entries.
    EXPECT_EQ(order, (std::vector<items::Index>{5, 4, 2, 3, 1, 0}));
}

TEST(Orders, CollisionOrderKeepsTheStoredPlaceThenLocalPaths) {
    const auto readme = testing::lfile("Readme.md");
    const auto upper = testing::lfile("README.md");
    const auto other = testing::lfile("readme.MD");
    const auto node = testing::rfile("n1", std::nullopt, "Readme.md");
    std::vector<Item> list(4);
    // Items hold plain pointers to the entries declared above, which therefore have to outlive the
    // list.
    list[0].local = &upper;  // local only
    list[0].target_at = Place{std::nullopt, "README.md"};
    list[1].remote = &node;  // kept in place in storage
    list[1].node_id = "n1";
    list[1].local = &readme;
    list[1].remote_at = list[1].target_at = Place{std::nullopt, "Readme.md"};
    list[2].local = &other;
    list[2].target_at = Place{std::nullopt, "readme.MD"};
    list[3].node_id = "n9";  // in storage elsewhere, no local copy
    list[3].target_at = Place{std::nullopt, "readme.md"};
    std::vector<items::Index> group{0, 1, 2, 3};
    std::stable_sort(group.begin(), group.end(), [&](auto x, auto y) {
        return plan::collision_key(list, x) < plan::collision_key(list, y);
    });
    // Item 1 already sits at its target in storage and wins. Item 3 has a node but no local path,
    // so it comes next. Items 0 and 2 follow by path bytes, where "README.md" precedes "readme.MD"
    // because upper case has the lower codes.
    EXPECT_EQ(group, (std::vector<items::Index>{1, 3, 0, 2}));
}

TEST(UploadTo, ToTargetResolvesCreatedParents) {
    const actions::CreatedFolders created{{"Docs", "f9"}};
    struct Case {
        UploadTo to;
        // Empty when the parent folder was not created, so that there is nowhere to upload to.
        std::optional<wire::UploadTarget> want;
    } cases[] = {
        {{UploadTo::New{{Parent::Root{}}, "a.txt", std::nullopt}}, wire::NewFile{std::nullopt, "a.txt"}},
        {{UploadTo::New{{Parent::Node{"p1"}}, "a.txt", "old"}}, wire::NewFile{"p1", "a.txt"}},
        {{UploadTo::New{{Parent::Created{"Docs"}}, "a.txt", std::nullopt}}, wire::NewFile{"f9", "a.txt"}},
        {{UploadTo::New{{Parent::Created{"docs"}}, "a.txt", std::nullopt}}, std::nullopt},  // exact text only
        {{UploadTo::New{{Parent::Created{"Failed"}}, "a.txt", std::nullopt}}, std::nullopt},
        {{UploadTo::Existing{"n1", "v3"}}, wire::NewVersion{"n1", "v3"}},
    };
    for (const auto& c : cases) {
        auto got = c.to.to_target(created);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        // The alternatives must match before std::get is used below, since it throws on the wrong
        // one.
        ASSERT_EQ(got->index(), c.want->index());
        if (const auto* f = std::get_if<wire::NewFile>(&*got)) {
            EXPECT_EQ(f->parent_id, std::get<wire::NewFile>(*c.want).parent_id);
            EXPECT_EQ(f->name, std::get<wire::NewFile>(*c.want).name);
        } else {
            EXPECT_EQ(std::get<wire::NewVersion>(*got).node_id, std::get<wire::NewVersion>(*c.want).node_id);
            EXPECT_EQ(std::get<wire::NewVersion>(*got).base_version, std::get<wire::NewVersion>(*c.want).base_version);
        }
    }
}

TEST(Actions, ReportedPathsAndProblemCodes) {
    // A move is reported under its destination, "b", not under the path it left.
    EXPECT_EQ(actions::reported_path({Action::MoveLocal{"a", "b", std::nullopt, false}}), "b");
    // Forget carries a node id and no path, so the report is an empty string rather than the id.
    EXPECT_EQ(actions::reported_path({Action::Forget{"n1"}}), "");
    EXPECT_EQ(actions::reported_path({Action::TrashRemote{"n1", "x/y"}}), "x/y");
    EXPECT_EQ(actions::reported_path({Action::KeepBoth{std::nullopt, "n", "v", "p", "q", false}}), "p");
    EXPECT_EQ(actions::Problem::read_only().code(), "read_only");
    // The detail is joined to the code with a colon, so one string carries both.
    EXPECT_EQ(actions::Problem::cant_sync_here("reserved_name").code(), "cant_sync_here:reserved_name");
    EXPECT_TRUE(actions::is_transfer({Action::Download{"n", "v", "p", std::nullopt}}));
    EXPECT_FALSE(actions::is_transfer({Action::RecordBase{"n", "p"}}));
}

}  // namespace
}  // namespace quorvy::team_drive
