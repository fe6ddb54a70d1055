// The takeover stash: stash while another cloud scope holds a live row,
// takeover of a tombstoned row, replay after the holder's tombstone or removal.
#include "sync/engine/access_rows.hpp"
#include "sync/engine/scope_takeover.hpp"
#include "sync/records/store.hpp"
#include "sync_apply/support.hpp"

namespace quorvy::sync::apply_testing {
namespace {

constexpr const char* kPersonal = "personal:u1";
constexpr const char* kTeam = "team:t1";

// Builds the wire text of one change. The title is pasted in unescaped, so it must be plain text.
// Version and updated_at are left out and take their defaults of 1 and 0, and a tombstone still
// carries data.
std::string record(std::string_view id, std::int64_t seq, std::string_view title, bool deleted = false) {
    return R"({"entity_type":"extension_documents","entity_id":")" + std::string(id) + R"(","server_seq":)" +
           std::to_string(seq) + (deleted ? R"(,"deleted":true)" : "") +
           R"(,"data":{"extension_id":"board","record_type":"card","title":")" + std::string(title) + R"("}})";
}

class Takeover : public DbFixture {
protected:
    // Each test starts with x1 live in the personal scope at number 10. The base SetUp has to run
    // first, since apply needs its database.
    void SetUp() override {
        DbFixture::SetUp();
        ASSERT_EQ(apply(kPersonal, record("x1", 10, "in personal")), "Applied");
    }
    // The id alone finds the row: x1 has one row whichever scope holds it, and that is why two
    // scopes can compete for it.
    std::string row() {
        return one("SELECT workspace_id || ' ' || deleted || ' ' || IFNULL(server_seq, 'NULL') || ' ' || "
                   "json_extract(data, '$.title') FROM extension_documents WHERE id = 'x1'");
    }
    std::vector<std::string> stash() {
        return column("SELECT workspace_id || ' ' || entity_id || ' ' || IFNULL(server_seq, 'NULL') FROM "
                      "scope_takeover_stash ORDER BY workspace_id, entity_id");
    }
};

// The team's change finds x1 live in another cloud scope, so it is put in the stash and reported
// as "Skipped". The holder's tombstone then releases the row and replays the stashed change within
// the same apply call, so row and stash are both settled when it returns.
TEST_F(Takeover, UpsertWaitsForTheLiveHolderAndMovesOnItsTombstone) {
    EXPECT_EQ(apply(kTeam, record("x1", 20, "in team")), "Skipped");
    EXPECT_EQ(row(), "personal:u1 0 10 in personal");
    EXPECT_EQ(stash(), std::vector<std::string>{"team:t1 x1 20"});
    // The whole change is stored with its defaults written out, so the replay can parse it like a
    // change from the wire.
    EXPECT_EQ(one("SELECT change FROM scope_takeover_stash"),
              R"({"entity_type":"extension_documents","entity_id":"x1","deleted":false,"version":1,"server_seq":20,)"
              R"("updated_at":0,"data":{"extension_id":"board","record_type":"card","title":"in team"}})");

    EXPECT_EQ(apply(kPersonal, record("x1", 11, "", true)), "Applied");
    EXPECT_EQ(row(), "team:t1 0 20 in team");
    EXPECT_TRUE(stash().empty());
}

TEST_F(Takeover, TombstonedHolderWithoutPendingOpIsTakenOverAtOnce) {
    ASSERT_EQ(apply(kPersonal, record("x1", 30, "", true)), "Applied");
    // the holder's order number (30) does not stand in the way of the team's 25
    EXPECT_EQ(apply(kTeam, record("x1", 25, "in team")), "Applied");
    EXPECT_EQ(row(), "team:t1 0 25 in team");
    EXPECT_TRUE(stash().empty());
}

// Calls the step before the upsert on its own to show the state in between: the row already
// belongs to the team, but is still deleted, has no order number and holds the old data. Without
// the cleared number, a team change at 25 would lose against the holder's 30 and be skipped.
TEST_F(Takeover, TakeoverClearsTheOrderNumberBeforeTheUpsert) {
    ASSERT_EQ(apply(kPersonal, record("x1", 30, "", true)), "Applied");
    auto c = change(record("x1", 25, "t"));
    c.server_seq.reset();
    ASSERT_EQ(*scope_takeover::before_upsert(conn, kTeam, c), scope_takeover::Decision::Proceed);
    EXPECT_EQ(row(), "team:t1 1 NULL in personal");
}

// A tombstone alone does not release the row: while the holder has a queued op for it, that local
// edit would lose its row in a takeover, so the team's change waits.
TEST_F(Takeover, TombstonedHolderWithPendingOpStashes) {
    ASSERT_EQ(apply(kPersonal, record("x1", 30, "", true)), "Applied");
    queue(kPersonal, "extension_documents", "x1");
    EXPECT_EQ(apply(kTeam, record("x1", 31, "in team")), "Skipped");
    EXPECT_EQ(row(), "personal:u1 1 30 in personal");
    EXPECT_EQ(stash(), std::vector<std::string>{"team:t1 x1 31"});
}

TEST_F(Takeover, OnlyCloudScopesTakePart) {
    // a device scope's row is nobody's holder; a device scope never stashes
    exec("UPDATE extension_documents SET workspace_id = 'device:u1'");
    // "Applied" here comes without a write: the row belongs to the device scope, and since that is
    // no cloud scope the change is not stashed either.
    EXPECT_EQ(apply(kTeam, record("x1", 20, "in team")), "Applied");
    EXPECT_EQ(row(), "device:u1 0 10 in personal");
    exec("UPDATE extension_documents SET workspace_id = 'personal:u1'");
    EXPECT_EQ(apply("device:u1", record("x1", 20, "on device")), "Applied");
    EXPECT_EQ(row(), "personal:u1 0 10 in personal");
    EXPECT_TRUE(stash().empty());
    EXPECT_TRUE(scope_takeover::is_cloud_scope("personal:local"));
    EXPECT_FALSE(scope_takeover::is_cloud_scope("vault:u1"));
    // The scope prefix is compared with case, so "Team:" does not count as a cloud scope.
    EXPECT_FALSE(scope_takeover::is_cloud_scope("Team:t1"));
}

TEST_F(Takeover, LaterOrEqualOrderNumbersReplaceTheStashedChange) {
    struct Step {
        std::optional<std::int64_t> seq;
        const char* title;
        const char* kept;
    };
    // There is one entry per scope and id, and the steps build on each other. After 20 is stored,
    // 19 loses, a second 20 replaces it, a missing number counts as 0 and loses, and 21 wins.
    const std::vector<Step> steps = {
        {20, "a", "20 a"},
        {19, "b", "20 a"},             // older: kept
        {20, "c", "20 c"},             // equal: replaced
        {std::nullopt, "d", "20 c"},   // none counts as 0
        {21, "e", "21 e"},
    };
    for (const auto& s : steps) {
        auto c = change(record("x1", 0, s.title));
        c.server_seq = s.seq;
        ASSERT_EQ(*scope_takeover::before_upsert(conn, kTeam, c), scope_takeover::Decision::Stashed);
        EXPECT_EQ(one("SELECT IFNULL(server_seq, 'NULL') || ' ' || json_extract(change, '$.data.title') FROM "
                      "scope_takeover_stash"),
                  s.kept)
            << s.title;
    }
    // a stash without order number is replaced by one
    exec("DELETE FROM scope_takeover_stash");
    // Both changes count as 0 and an equal number replaces, so the stored number goes from NULL to
    // 0 and the title to "zero".
    auto none = change(record("x1", 0, "n"));
    none.server_seq.reset();
    ASSERT_TRUE(scope_takeover::before_upsert(conn, kTeam, none));
    ASSERT_TRUE(scope_takeover::before_upsert(conn, kTeam, change(record("x1", 0, "zero"))));
    EXPECT_EQ(one("SELECT server_seq || ' ' || json_extract(change, '$.data.title') FROM scope_takeover_stash"), "0 zero");
}

TEST_F(Takeover, AreaLossOfTheHoldingTeamReplaysThePersonalChange) {
    // The row from SetUp is removed so that the team can become the holder and the roles are
    // reversed.
    exec("DELETE FROM extension_documents");
    ASSERT_EQ(apply(kTeam, record("x1", 10, "in team")), "Applied");
    EXPECT_EQ(apply(kPersonal, record("x1", 40, "in personal")), "Skipped");
    // Removing the row frees the id without any tombstone, so remove_rows has to start the replay
    // itself; otherwise the personal change would stay in the stash.
    auto removed = access_rows::remove_rows(conn, kTeam, {"x1"});
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(row(), "personal:u1 0 40 in personal");
    EXPECT_TRUE(stash().empty());
}

TEST_F(Takeover, OwnTombstoneDropsOwnEntry) {
    ASSERT_TRUE(scope_takeover::before_upsert(conn, kTeam, change(record("x1", 20, "a"))));
    ASSERT_TRUE(scope_takeover::before_upsert(conn, kTeam, change(record("x2", 20, "b"))));
    EXPECT_EQ(apply(kTeam, record("x2", 21, "", true)), "Applied");
    EXPECT_EQ(stash(), std::vector<std::string>{"team:t1 x1 20"});
}

TEST_F(Takeover, ReplayThatCannotPlaceTheRowKeepsTheEntry) {
    EXPECT_EQ(apply(kTeam, record("x1", 20, "in team")), "Skipped");
    // The op is queued for the waiting team, not for the holder, so the holder's tombstone goes
    // through while the replay is deferred. The entry may be dropped only once its change has been
    // placed, or the team's record would be lost.
    queue(kTeam, "extension_documents", "x1");  // the team's replay is deferred
    EXPECT_EQ(apply(kPersonal, record("x1", 11, "", true)), "Applied");
    EXPECT_EQ(row(), "personal:u1 1 11 in personal");
    EXPECT_EQ(stash(), std::vector<std::string>{"team:t1 x1 20"});
}

TEST_F(Takeover, UnreadableStashEntryEndsTheReplayAndStays) {
    // The stored change has no entity_type, so it cannot be parsed. The error surfaces from the
    // personal tombstone that set off the replay, not from a call for the team.
    exec("INSERT INTO scope_takeover_stash (workspace_id, entity_id, server_seq, change, stashed_at) VALUES "
         "('team:t1', 'x1', 20, '{\"entity_id\":\"x1\"}', 1)");
    auto r = remote::apply_remote_change(conn, kPersonal, change(record("x1", 11, "", true)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "missing field `entity_type`");
    EXPECT_EQ(stash(), std::vector<std::string>{"team:t1 x1 20"});
}

TEST_F(Takeover, WipingAScopeWithItsRecordsEmptiesItsStash) {
    ASSERT_TRUE(scope_takeover::before_upsert(conn, kTeam, change(record("x1", 20, "a"))));
    // With false the stash survives the wipe and with true it is emptied. The personal row x1 is
    // untouched by either call, so the same change can be stashed again for drop_scope below.
    ASSERT_TRUE(store::wipe_workspace_rows(conn, kTeam, false));
    EXPECT_EQ(stash().size(), 1u);
    ASSERT_TRUE(store::wipe_workspace_rows(conn, kTeam, true));
    EXPECT_TRUE(stash().empty());
    ASSERT_TRUE(scope_takeover::before_upsert(conn, kTeam, change(record("x1", 20, "a"))));
    ASSERT_TRUE(scope_takeover::drop_scope(conn, kTeam));
    EXPECT_TRUE(stash().empty());
}

}  // namespace
}  // namespace quorvy::sync::apply_testing
