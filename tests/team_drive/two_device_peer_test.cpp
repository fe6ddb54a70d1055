// Two devices (drive folders on ext4 and tmpfs, two account databases) and a
// third member of the team, all against one stand-in team storage: edits,
// moves, holds and their answers, read-only files, lost access and leaving
// the team. Every scenario converges, and a byte inventory shows that nothing
// the members wrote was lost.
#include <gtest/gtest.h>

#include "team_drive/device_fixture.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;
namespace tr = team_files::transfer;
using testing::Device;
using Json = common::json::Json;

// Puts two devices through clashing work on one team and compares their folders, databases and
// holds with what storage knows. Tests change files directly on disk, then call `converge`, or
// single passes where the order of the devices matters. `node_of` and `version_in` read ids from a
// device's own database, so they need a pass that has already seen the file; those ids then
// address nodes in storage controls and Carol's uploads. A hold is returned by a pass or read with
// `held`, answered with `answer`, and acted on by the passes that follow.
class TwoDevices : public quorvy::testing::StandInSuite<false> {
protected:
    void SetUp() override {
        StandInSuite::SetUp();
        storage().token("tok-carol", "carol");
        storage().team("team-1", {"alice", "bob", "carol"});
        a = std::make_unique<Device>(storage(), "tok-alice", "Ana", "/tmp");
        b = std::make_unique<Device>(storage(), "tok-bob", "Bob", "/dev/shm");
    }
    void TearDown() override {
        // The devices were built on `storage()`, so they go before the base class tears down.
        a.reset();
        b.reset();
        StandInSuite::TearDown();
    }

    // Passes on both devices until a round changes nothing; the two folders
    // then hold the same files.
    void converge() {
        // `a` goes first, so its change can reach `b` in the same round, while a change on `b`
        // reaches `a` one round later. A single edit on `b` thus takes about three rounds: sent,
        // fetched, quiet. Running out of rounds is no failure in itself; the comparison below
        // decides.
        for (int round = 0; round < 6; ++round) {
            const auto ra = a->sync_clean();
            const auto rb = b->sync_clean();
            if (ra.report.done.empty() && rb.report.done.empty()) break;
        }
        EXPECT_EQ(a->files(), b->files());
    }
    // Every text is still somewhere: in a drive folder or a lost-access folder.
    void nothing_lost(const std::vector<std::string>& texts) {
        // Matches whole contents and ignores paths, so a renamed, moved or conflict copy counts as
        // kept. One copy on either device is enough, even if a text is listed twice.
        std::multiset<std::string> found;
        for (const auto* d : {a.get(), b.get()}) {
            for (const auto& [p, t] : d->files()) found.insert(t);
            for (const auto& [p, t] : testing::inventory(d->lost())) found.insert(t);
        }
        for (const auto& t : texts) EXPECT_TRUE(found.contains(t)) << "lost: " << t;
    }
    // Takes a bare name, not a path, and returns the first match, so names must be unique within a
    // test. It finds folders too. A miss records a failure and returns an empty id, and the test
    // goes on.
    std::string node_of(Device& d, const std::string& name) {
        const auto base = state::load_base(d.conn(), "team-1");
        for (const auto& b : *base)
            if (b.name == name) return b.node_id;
        ADD_FAILURE() << "no base entry named " << name;
        return {};
    }
    void node_control(Json body) const {
        body["team_id"] = "team-1";
        storage().control("POST", "node", body);
    }
    // Carol's new version of a file, made with her own client.
    void carol_writes(const std::string& node, const std::string& base_version, const std::string& text) {
        auto api = tr::api::Api::create(storage().session("tok-carol"), "team-1");
        ASSERT_TRUE(api);
        const auto p = work("carol.txt");
        testing::write_text(p, text);
        auto r = tr::upload::upload_file(*api, p, tr::wire::NewVersion{node, base_version}, quorvy::testing::fast_control());
        ASSERT_TRUE(r) << r.error().message();
    }
    // Gives the version from the device's last fetched state, not a fresh answer from storage. An
    // unknown node throws; a node without a version gives an empty string.
    std::string version_in(Device& d, const std::string& node) {
        return state::load_remote(d.conn(), "team-1")->nodes.at(node).version_id.value_or("");
    }

    std::unique_ptr<Device> a, b;
};

std::vector<std::string> conflict_copies(const std::map<std::string, std::string>& files) {
    std::vector<std::string> out;
    for (const auto& [p, t] : files)
        if (p.find("(conflict") != std::string::npos) out.push_back(p);
    return out;
}

TEST_F(TwoDevices, EditsOnBothSidesGiveOneDatedConflictCopyUnlessEqual) {
    a->write("doc.txt", "first");
    a->write("same.txt", "first");
    converge();
    ASSERT_EQ(b->read("doc.txt"), "first");

    a->write("doc.txt", "alice's edit");
    b->write("doc.txt", "bob's longer edit");
    a->write("same.txt", "one and the same");
    b->write("same.txt", "one and the same");
    // `a` sends its edits first, so `b` meets a newer remote version while holding an edit of its
    // own. That is the conflict for doc.txt; for same.txt both sides hold equal text, and no copy
    // may appear.
    a->sync_clean();
    b->sync_clean();
    converge();

    const auto copies = conflict_copies(a->files());
    ASSERT_EQ(copies.size(), 1u) << ::testing::PrintToString(a->files());
    EXPECT_NE(copies[0].find(", " + pass::today() + ")"), std::string::npos) << copies[0];
    EXPECT_TRUE(copies[0].starts_with("doc (conflict")) << copies[0];
    // Compared as a set, because the test leaves open which edit keeps the plain name.
    std::set<std::string> both{a->read("doc.txt"), a->read(copies[0])};
    EXPECT_EQ(both, (std::set<std::string>{"alice's edit", "bob's longer edit"}));
    EXPECT_EQ(a->read("same.txt"), "one and the same");
    nothing_lost({"alice's edit", "bob's longer edit", "one and the same"});

    // A third member's edit reaches both devices.
    const auto node = node_of(*a, "same.txt");
    // The devices have just converged, so this is the current version and Carol's upload is a
    // plain successor, not another conflict.
    carol_writes(node, version_in(*a, node), "carol's version");
    converge();
    EXPECT_EQ(b->read("same.txt"), "carol's version");
}

TEST_F(TwoDevices, MovesAndRenamesOnBothSidesCaseOnlyToo) {
    a->write("docs/a.txt", "a");
    a->write("docs/b.txt", "bb");
    a->write("Readme.md", "readme");
    a->write("keep/c.txt", "ccc");
    converge();

    fs::rename(a->at("docs/a.txt"), a->at("docs/renamed.txt"));
    // Only the case differs. Comparing names without regard to case would miss this rename and the
    // one of `keep` below.
    fs::rename(a->at("Readme.md"), a->at("README.md"));
    fs::create_directories(b->at("moved"));
    fs::rename(b->at("docs/b.txt"), b->at("moved/b.txt"));
    fs::rename(b->at("keep"), b->at("Keep"));
    converge();

    const std::map<std::string, std::string> want{
        {"docs/renamed.txt", "a"}, {"moved/b.txt", "bb"}, {"README.md", "readme"}, {"Keep/c.txt", "ccc"}};
    // Comparing the full map also proves that no old name and no conflict copy is left behind.
    EXPECT_EQ(a->files(), want);
    EXPECT_EQ(b->files(), want);
}

TEST_F(TwoDevices, MassDeletionIsHeldUntilTheCurrentTokenConfirms) {
    std::vector<std::string> texts;
    for (int i = 0; i < 51; ++i) {
        texts.push_back("file " + std::to_string(i));
        a->write("many/f" + std::to_string(i) + ".txt", texts.back());
    }
    // Keeps the root from being empty after the deletions, which would be held for a different
    // reason. It also makes the total 51 + 1 = 52.
    a->write("stay.txt", "stays");
    converge();

    auto delete_many = [&] {
        for (int i = 0; i < 51; ++i) fs::remove(a->at("many/f" + std::to_string(i) + ".txt"));
    };
    delete_many();
    const auto held = a->sync_clean();
    ASSERT_TRUE(held.hold);
    EXPECT_EQ(held.hold->reason, guard::HoldReason::MassDelete);
    EXPECT_EQ(held.hold->files, 51u);
    EXPECT_EQ(held.hold->of, 52u);
    // The sample is a short extract, 20 of the 51 files, while `node_ids` lists all of them.
    EXPECT_EQ(held.hold->sample.size(), 20u);
    EXPECT_EQ(held.hold->node_ids.size(), 51u);
    EXPECT_TRUE(std::is_sorted(held.hold->node_ids.begin(), held.hold->node_ids.end()));
    EXPECT_EQ(held.hold->token.size(), 64u);

    // A stale token and a re-create are refused; nothing is deleted.
    EXPECT_FALSE(a->answer(guard::Answer::confirm(std::string(64, '0'))));
    // Recreate answers a missing root, not deletions inside one that exists.
    EXPECT_FALSE(a->answer(guard::Answer::recreate()));
    EXPECT_EQ(a->sync_clean().hold, held.hold) << "same deletions, same token";
    // `b` still has all 52 files after its own pass, so the held deletions never reached storage.
    b->sync_clean();
    EXPECT_EQ(b->files().size(), 52u);

    // Restore brings the files back from storage.
    ASSERT_TRUE(a->answer(guard::Answer::restore(held.hold->token)));
    converge();
    EXPECT_EQ(a->files().size(), 52u);
    nothing_lost(texts);

    // Deleted again, the current token confirms and the next pass deletes.
    delete_many();
    const auto again = a->sync_clean();
    ASSERT_TRUE(again.hold);
    // Needs the token of the new hold. Confirming deletes nothing by itself; the pass after it
    // does, and the hold is then gone from both the result and the stored state.
    ASSERT_TRUE(a->answer(guard::Answer::confirm(again.hold->token)));
    EXPECT_FALSE(a->sync_clean().hold);
    EXPECT_FALSE(a->held());
    converge();
    EXPECT_EQ(b->files(), (std::map<std::string, std::string>{{"stay.txt", "stays"}}));
    // Only files were removed on `a`, so the emptied folder stays on both sides.
    EXPECT_TRUE(fs::is_directory(b->at("many")));
}

TEST_F(TwoDevices, AnEmptiedRootIsHeldAndRestored) {
    std::vector<std::string> texts;
    for (int i = 0; i < 12; ++i) {
        texts.push_back("text " + std::to_string(i));
        a->write("f" + std::to_string(i), texts.back());
    }
    converge();
    for (int i = 0; i < 12; ++i) fs::remove(a->at("f" + std::to_string(i)));
    const auto held = a->sync_clean();
    ASSERT_TRUE(held.hold);
    // All 12 known files are gone while the root folder itself still exists, which sets this apart
    // from a missing root and from a mass deletion that leaves something behind.
    EXPECT_EQ(held.hold->reason, guard::HoldReason::RootEmpty);
    EXPECT_EQ(held.hold->of, 12u);
    EXPECT_TRUE(held.report.done.empty()) << "nothing but problems runs";
    b->sync_clean();
    EXPECT_EQ(b->files().size(), 12u);

    ASSERT_TRUE(a->answer(guard::Answer::restore(held.hold->token)));
    converge();
    EXPECT_EQ(a->files().size(), 12u);
    nothing_lost(texts);
}

TEST_F(TwoDevices, ADeletedRootIsHeldAndRecreated) {
    a->write("x/one.txt", "one");
    a->write("two.txt", "two");
    converge();
    fs::remove_all(a->root());
    // Uses `sync` because this pass returns an error instead of a result. The hold has to be read
    // from the device afterwards.
    auto failed = a->sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "root_missing");
    ASSERT_TRUE(a->held());
    EXPECT_EQ(a->held()->reason, guard::HoldReason::RootMissing);
    EXPECT_EQ(a->held()->token, "root_missing");
    // With the folder gone, the count can only come from what the device recorded at earlier
    // passes.
    EXPECT_EQ(a->held()->of, 2u);
    // Confirm and restore need node ids; a root-missing hold has none.
    EXPECT_FALSE(a->answer(guard::Answer::confirm("root_missing")));
    EXPECT_FALSE(a->answer(guard::Answer::restore("root_missing")));
    b->sync_clean();
    EXPECT_EQ(b->files().size(), 2u);

    ASSERT_TRUE(a->answer(guard::Answer::recreate()));
    converge();
    EXPECT_EQ(a->files(), (std::map<std::string, std::string>{{"two.txt", "two"}, {"x/one.txt", "one"}}));
}

TEST_F(TwoDevices, ViewOnlyFilesAreReadOnlyUntilEditableAgain) {
    a->write("shared.txt", "look, don't touch");
    converge();
    const auto node = node_of(*b, "shared.txt");
    // Reads the mode anew on each call and masks it to the permission bits.
    auto mode = [&] { return fs::status(b->at("shared.txt")).permissions() & fs::perms::all; };
    node_control({{"node_id", node}, {"permission", "view"}, {"user_id", "bob"}});
    b->sync_clean();
    // Exactly r--r--r--, so no write bit is left for anyone. After the right returns, only the
    // owner's write bit is required.
    EXPECT_EQ(mode(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    node_control({{"node_id", node}, {"permission", "edit"}, {"user_id", "bob"}});
    b->sync_clean();
    EXPECT_NE(mode() & fs::perms::owner_write, fs::perms::none);
}

TEST_F(TwoDevices, LostAccessRemovesSyncedCopiesAndKeepsEditsInLostAccess) {
    a->write("secret/plain.txt", "plain");
    a->write("secret/edited.txt", "edited");
    a->write("open.txt", "open");
    converge();
    b->write("secret/edited.txt", "bob's unsent edit");
    // The stand-in hides single nodes: the folder and both its files.
    for (const auto* name : {"secret", "plain.txt", "edited.txt"})
        node_control({{"node_id", node_of(*b, name)}, {"access_lost_for", "bob"}});
    const auto r = b->sync_clean();
    ASSERT_TRUE(r.report.access_loss);
    const auto& loss = *r.report.access_loss;
    EXPECT_FALSE(loss.removed_from_team);
    // plain.txt still equals its synced version, so the local copy can go. edited.txt differs from
    // it and is moved out instead, to a path relative to `lost_dir`.
    EXPECT_EQ(loss.removed, std::vector<std::string>{"secret/plain.txt"});
    EXPECT_EQ(loss.folders, std::vector<std::string>{"secret"});
    ASSERT_EQ(loss.moved.size(), 1u);
    EXPECT_EQ(loss.moved[0].from, "secret/edited.txt");
    EXPECT_EQ(testing::read_text(loss.lost_dir / loss.moved[0].to), "bob's unsent edit");
    EXPECT_EQ(b->files(), (std::map<std::string, std::string>{{"open.txt", "open"}}));
    const auto json = loss.to_json();
    ASSERT_TRUE(json);
    // The first 22 characters end at the "f" of false, which pins both the value and its place as
    // the first key.
    EXPECT_EQ(json->dump().substr(0, 22), R"({"removed_from_team":f)");
    EXPECT_TRUE(json->contains("lost_dir"));
    // "plain" is now found only on `a`, whose access didn't change.
    nothing_lost({"plain", "bob's unsent edit", "open"});
}

TEST_F(TwoDevices, NotAMemberAnyMoreLeavesTheTeam) {
    a->write("kept.txt", "synced");
    a->write("sub/draft.txt", "draft");
    converge();
    a->write("sub/draft.txt", "unsent draft");
    a->write("new.txt", "never uploaded");
    storage().team("team-1", {"bob", "carol"});
    // Leaving is a regular outcome, so `sync_clean` succeeds here although storage turns Alice
    // away.
    const auto r = a->sync_clean();
    EXPECT_TRUE(r.left);
    ASSERT_TRUE(r.report.access_loss);
    EXPECT_TRUE(r.report.access_loss->removed_from_team);
    EXPECT_FALSE(fs::exists(a->root())) << "only clutter was left";
    // kept.txt is absent because it was unchanged since its sync; its text survives on `b`.
    EXPECT_EQ(testing::inventory(a->lost()),
              (std::map<std::string, std::string>{{"new.txt", "never uploaded"}, {"sub/draft.txt", "unsent draft"}}));
    // With both tables empty, no old entry is left that a later pass could take for a deleted
    // file.
    EXPECT_EQ(*a->conn().query_int("SELECT count(*) FROM team_drive_base"), 0);
    EXPECT_EQ(*a->conn().query_int("SELECT count(*) FROM team_drive_local"), 0);

    // A 403 with another code is a plain failure.
    storage().team("team-1", {"alice", "bob", "carol"});
    // Bob is a member throughout, so the failure comes from this fault alone. It shows that the
    // error code, not the status 403, decides whether a device leaves.
    storage().faults(Json::array({{{"match", {{"route", "changes"}}}, {"status", 403}, {"json", {{"error", "read_only"}}}}}));
    auto other = b->sync();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), "read_only");
    nothing_lost({"synced", "unsent draft", "never uploaded"});
}

}  // namespace
}  // namespace quorvy::team_drive
