// The drive tables of a real account database: the statements, the
// transactions and what stored rows read back as.
#include <gtest/gtest.h>

#include "team_drive/core/scan.hpp"
#include "team_drive/db_fixture.hpp"
#include <fstream>

namespace quorvy::team_drive {
namespace {

using remote_tree::AccessLost;
using remote_tree::Change;
using remote_tree::Deleted;
using remote_tree::Node;
using testing::file;
using testing::folder;

// Adds nothing to DbSuite, which supplies conn_, exec() and count(); it only gives these tests
// their suite name.
class DriveState : public testing::DbSuite {};

// A hash with the same value in each byte, so that a test can tell one from another by a single
// number.
model::Hash hash_with(std::uint8_t b) {
    model::Hash h;
    h.fill(b);
    return h;
}

TEST_F(DriveState, BaseEntriesRoundTripAndReplaceReparentsChildren) {
    const model::BaseEntry dir{"d1", std::nullopt, "Docs", model::Kind::Folder, std::nullopt, 0, 0, std::nullopt, 11};
    // The all-zero hash is deliberate input: it must come back as a hash that is present, unlike
    // the nullopt in the entry below, which also covers a negative number.
    const model::BaseEntry a{"f1", "d1", "a.txt", model::Kind::File, "v1", 5, 1'700'000'000'123, hash_with(0), 12};
    const model::BaseEntry b{"f2", "d1", "b.txt", model::Kind::File, "v2", 0, -1, std::nullopt, std::nullopt};
    for (const auto* e : {&dir, &a, &b}) ASSERT_TRUE(state::put_base(conn_, "t1", *e));
    // The same node id under a second team. Rows belong to a team and an id together, so the
    // changes to t1 below must pass this one by.
    ASSERT_TRUE(state::put_base(conn_, "t2", a));
    auto loaded = state::load_base(conn_, "t1");
    ASSERT_TRUE(loaded);
    // Sorted because the test does not count on the order in which load_base() returns rows.
    std::sort(loaded->begin(), loaded->end(), [](auto& x, auto& y) { return x.node_id < y.node_id; });
    EXPECT_EQ(*loaded, (std::vector<model::BaseEntry>{dir, a, b}));
    // SQLite's length() counts bytes in a blob but stops at the first NUL in text, so 32 for a
    // zero hash shows it was bound as a blob.
    EXPECT_EQ(count("SELECT length(hash) FROM team_drive_base WHERE node_id = 'f1' AND typeof(hash) = 'blob'"), 32);

    auto moved = dir;
    moved.node_id = "d2";
    // The row for d1 becomes d2 and its children follow: f1 and f2 now name d2 as parent. Without
    // that step they would point at a folder that no longer exists.
    ASSERT_TRUE(state::replace_base(conn_, "t1", "d1", moved));
    EXPECT_EQ(count("SELECT count(*) FROM team_drive_base WHERE team_id = 't1' AND parent_id = 'd2'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM team_drive_base WHERE node_id = 'd1'"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM team_drive_base WHERE team_id = 't2' AND parent_id = 'd1'"), 1);

    ASSERT_TRUE(state::forget_base(conn_, "t1", "f2"));
    // Forgetting an id that has no row is a success, so callers may repeat it.
    ASSERT_TRUE(state::forget_base(conn_, "t1", "never"));
    EXPECT_EQ(state::load_base(conn_, "t1")->size(), 2u);
}

TEST_F(DriveState, StoredRowsOfOtherKindsAndHashLengthsReadSafely) {
    // With CHECK constraints ignored, rows can be stored that the tables may otherwise refuse;
    // what is under test is how the loaders treat them.
    exec("PRAGMA ignore_check_constraints = ON");
    // Hashes of 20, 31 and 33 bytes, none at all, and 32 bytes stored as text.
    exec("INSERT INTO team_drive_base (team_id, node_id, name, kind, hash) VALUES "
         "('t', 'n20', 'x', 'folder', zeroblob(20)), ('t', 'n31', 'y', 'file', zeroblob(31)), "
         "('t', 'n33', 'z', 'Folder', zeroblob(33)), ('t', 'e', 'w', '', NULL), ('t', 'txt', 'v', 'file', '"
         + std::string(32, 'h') + "')");
    exec("INSERT INTO team_drive_local (team_id, path, kind, hash) VALUES ('t', 'p31', 'file', zeroblob(31)), "
         "('t', 'p32', 'FOLDER', zeroblob(32))");
    exec("PRAGMA ignore_check_constraints = OFF");
    auto base = state::load_base(conn_, "t");
    ASSERT_TRUE(base);
    std::map<std::string, model::BaseEntry> by_id;
    for (auto& e : *base) by_id.emplace(e.node_id, e);
    // Kind is matched by exact case: "folder" is a folder, while "Folder", "FOLDER" and the empty
    // string read as files. A hash of the wrong length reads as no hash, and its row is still
    // loaded.
    EXPECT_EQ(by_id.at("n20").kind, model::Kind::Folder);
    EXPECT_FALSE(by_id.at("n20").hash);
    EXPECT_FALSE(by_id.at("n31").hash);
    EXPECT_FALSE(by_id.at("n33").hash);
    EXPECT_EQ(by_id.at("n33").kind, model::Kind::File);
    EXPECT_EQ(by_id.at("e").kind, model::Kind::File);
    model::Hash h;
    h.fill('h');
    EXPECT_EQ(by_id.at("txt").hash, h) << "32 bytes stored as text still count";

    auto local = state::load_local(conn_, "t");
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->at("p31").hash);
    EXPECT_EQ(local->at("p32").kind, model::Kind::File);
    // Thirty-two zero bytes have the right length, so they are a hash and not a missing one.
    EXPECT_EQ(local->at("p32").hash, model::Hash{});
}

TEST_F(DriveState, ChangesAndTheGoneSet) {
    // A team without a cursor row reads as since 0 with no access revision, not as an error.
    EXPECT_EQ(*state::cursor(conn_, "t"), (state::Cursor{0, std::nullopt}));
    ASSERT_TRUE(state::apply_changes(conn_, "t", {Node{folder("d", std::nullopt, "D")}, Node{file("x", "d", "x")},
                                                  Node{file("y", "d", "y")}}, 10));
    // Both nodes leave the tree, but only lost access leaves a gone mark: x is in the set and y is
    // not.
    ASSERT_TRUE(state::apply_changes(conn_, "t", {AccessLost{"x"}, Deleted{"y"}}, 12));
    auto tree = state::load_remote(conn_, "t");
    EXPECT_EQ(tree->gone, std::set<std::string>{"x"});
    EXPECT_FALSE(tree->nodes.contains("x"));
    EXPECT_FALSE(tree->nodes.contains("y"));
    EXPECT_EQ(state::cursor(conn_, "t")->since, 12u);

    // Visible again: out of the gone set. A drop keeps a gone mark.
    auto view_only = file("x", "d", "x");
    // Clearing can_edit on the way back in checks that the flag is stored and read too.
    view_only.can_edit = false;
    ASSERT_TRUE(state::apply_changes(conn_, "t", {Node{view_only}}, 13));
    tree = state::load_remote(conn_, "t");
    EXPECT_TRUE(tree->gone.empty());
    EXPECT_EQ(tree->nodes.at("x"), view_only);
    ASSERT_TRUE(state::apply_changes(conn_, "t", {AccessLost{"x"}}, 14));
    ASSERT_TRUE(state::upsert_remote(conn_, "t", file("z", std::nullopt, "z")));
    // Written by hand to get a node that is live and marked gone at once. Dropping it must remove
    // the node row alone.
    exec("INSERT INTO team_drive_gone VALUES ('t', 'z')");
    ASSERT_TRUE(state::drop_remote_node(conn_, "t", "z"));
    EXPECT_EQ(state::load_remote(conn_, "t")->gone, (std::set<std::string>{"x", "z"}));
}

TEST_F(DriveState, AFailingStatementMidPageLeavesNeitherChangesNorCursor) {
    ASSERT_TRUE(state::apply_changes(conn_, "t", {Node{file("a", std::nullopt, "a")}}, 5));
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so undoing
    // the earlier changes is up to the function under test.
    exec("CREATE TRIGGER refuse BEFORE INSERT ON team_drive_remote WHEN NEW.node_id = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // The bad node is last in the page, after an insert, a delete and a gone mark that must all be
    // undone with it.
    auto r = state::apply_changes(conn_, "t", {Node{file("b", std::nullopt, "b")}, Deleted{"a"}, AccessLost{"c"},
                                               Node{file("bad", std::nullopt, "x")}}, 9);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("refused"), std::string::npos) << r.error();
    auto tree = state::load_remote(conn_, "t");
    EXPECT_EQ(tree->nodes.size(), 1u);
    EXPECT_TRUE(tree->nodes.contains("a"));
    EXPECT_TRUE(tree->gone.empty());
    EXPECT_EQ(state::cursor(conn_, "t")->since, 5u);
    // The connection is usable again: no transaction was left open.
    EXPECT_TRUE(state::apply_changes(conn_, "t", {Node{file("b", std::nullopt, "b")}}, 9));

    // The same for a listing and for saving the local index.
    exec("CREATE TRIGGER refuse_local BEFORE INSERT ON team_drive_local WHEN NEW.path = 'bad' "
         "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // "ok" precedes "bad", so an empty table afterwards shows that the good row was rolled back as
    // well.
    ASSERT_FALSE(state::save_local(conn_, "t", {model::LocalEntry{"ok", model::Kind::File, 0, 0, std::nullopt, std::nullopt}, model::LocalEntry{"bad", model::Kind::File, 0, 0, std::nullopt, std::nullopt}}, {}));
    EXPECT_TRUE(state::load_local(conn_, "t")->empty());
    // The first trigger is still in place. A listing replaces the team's nodes, so a failure
    // without a rollback could lose a and b, and the cursor must stay at 9.
    ASSERT_FALSE(state::replace_listing(conn_, "t", {file("bad", std::nullopt, "x")}, 50));
    EXPECT_EQ(state::load_remote(conn_, "t")->nodes.size(), 2u);
    EXPECT_EQ(state::cursor(conn_, "t")->since, 9u);
}

TEST_F(DriveState, ListingsMergeIntoTheGoneSet) {
    ASSERT_TRUE(state::apply_changes(conn_, "t", {Node{file("a", std::nullopt, "a")}, Node{file("b", std::nullopt, "b")},
                                                  AccessLost{"c"}}, 4));
    ASSERT_TRUE(state::apply_changes(conn_, "other", {Node{file("a", std::nullopt, "a")}}, 4));
    // Measured against a and b live and c gone: a is not listed and becomes gone, b takes its new
    // name, and c is listed again and leaves the gone set.
    ASSERT_TRUE(state::replace_listing(conn_, "t", {file("b", std::nullopt, "b2"), file("c", std::nullopt, "c")}, 20));
    auto tree = state::load_remote(conn_, "t");
    EXPECT_EQ(tree->gone, std::set<std::string>{"a"});
    EXPECT_EQ(tree->nodes.at("b").name, "b2");
    EXPECT_TRUE(tree->nodes.contains("c"));
    EXPECT_EQ(state::cursor(conn_, "t")->since, 20u);

    // An empty listing is valid and not a failure. It moves b and c to the gone set, where a
    // already is, and leaves the other team's rows alone.
    ASSERT_TRUE(state::replace_listing(conn_, "t", {}, 21));
    tree = state::load_remote(conn_, "t");
    EXPECT_TRUE(tree->nodes.empty());
    EXPECT_EQ(tree->gone, (std::set<std::string>{"a", "b", "c"}));
    EXPECT_EQ(count("SELECT count(*) FROM team_drive_remote WHERE team_id = 'other'"), 1);
}

TEST_F(DriveState, LocalIndexRowsAndForgettingATeam) {
    const model::LocalEntry f{"d/f.txt", model::Kind::File, 4, 1234, hash_with(7), 99};
    const model::LocalEntry d{"d", model::Kind::Folder, 0, 0, std::nullopt, 98};
    ASSERT_TRUE(state::save_local(conn_, "t", {f, d, model::LocalEntry{"old", model::Kind::File, 0, 0, std::nullopt, std::nullopt}}, {}));
    // The last argument names paths to remove. One without a row, like "never", does no harm.
    ASSERT_TRUE(state::save_local(conn_, "t", {}, {"old", "never"}));
    auto local = state::load_local(conn_, "t");
    ASSERT_TRUE(local);
    EXPECT_EQ(*local, (std::map<std::string, model::LocalEntry>{{"d", d}, {"d/f.txt", f}}));
    // The snapshot comes out in path order, the folder before the file inside it, although the
    // file was saved first.
    EXPECT_EQ(scan::LocalIndex::from_entries(*local).snapshot(), (std::vector<model::LocalEntry>{d, f}));

    // Together with the local rows above, these calls put rows for t in all five tables, so the
    // zero counts below mean something.
    ASSERT_TRUE(state::put_base(conn_, "t", {"n", std::nullopt, "n", model::Kind::File, std::nullopt, 0, 0, std::nullopt, std::nullopt}));
    ASSERT_TRUE(state::apply_changes(conn_, "t", {Node{file("a", std::nullopt, "a")}, AccessLost{"g"}}, 3));
    exec("INSERT INTO team_drive_cursor (team_id, since, access_rev) VALUES ('keep', 1, 2)");
    ASSERT_TRUE(state::forget_team(conn_, "t"));
    for (const char* table : {"team_drive_base", "team_drive_remote", "team_drive_gone", "team_drive_local", "team_drive_cursor"})
        EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE team_id = 't'"), 0) << table;
    // Another team's cursor survives, including its access revision.
    EXPECT_EQ(*state::cursor(conn_, "keep"), (state::Cursor{1, 2}));
}

// A stored hash of the wrong length is hashed again at the next rescan.
TEST_F(DriveState, AShortStoredHashIsHashedAgain) {
    char tmpl[] = "/tmp/quorvy-drive-root-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    std::ofstream(root / "f") << "content";
    scan::LocalIndex first;
    // A first index with a full hash, kept to compare with the repaired one at the end.
    ASSERT_TRUE(first.refresh(root, {""}));
    ASSERT_TRUE(state::save_local(conn_, "t", first.snapshot(), {}));
    // substr() on a blob cuts bytes, so 31 of the 32 remain and load_local() then reports no hash.
    exec("UPDATE team_drive_local SET hash = substr(hash, 1, 31)");
    auto index = scan::LocalIndex::from_entries(*state::load_local(conn_, "t"));
    EXPECT_FALSE(index.entries.at("f").hash);
    auto d = index.refresh(root, {""});
    ASSERT_TRUE(d);
    // The file on disk has not been touched since the first refresh, so the missing hash alone
    // causes this one to be computed.
    EXPECT_EQ(d->hashed_files, 1u);
    // The path counts as changed even though its content is the same, since there was no old hash
    // to compare with.
    EXPECT_EQ(d->changed, std::vector<std::string>{"f"});
    // After the refresh the entry equals the original in full, hash included.
    EXPECT_EQ(index.entries.at("f"), first.entries.at("f"));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace quorvy::team_drive
