// The hand-off commands' answers and refusals as the front end sees them.
#include "device_migration/support.hpp"

namespace quorvy::device_migration::testing {
namespace {

using HandoffCommands = HandoffFixture;

// The report for a hand-over that moved nothing. It is compared as text, so the member order
// counts as well as the values. The tests below expect it as a successful answer, not as an error.
constexpr const char* kZero =
    R"({"workspace_rows_merged":0,"personal_docs_merged":0,"id_collisions_rekeyed":0,"vault_left_orphaned_in_local":false})";

TEST_F(HandoffCommands, SignedOutRefusesAndChangesNothing) {
    sign_out();
    {
        auto l = local();
        populate_local(l);
    }
    // Status answers here although populate_local left ten live rows: being signed out is reported
    // as a state, while the commands that would write refuse with an error.
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"NotSignedIn"})");
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"local_handoff_accept", Json::object(), "local_handoff_accept called while not signed in"},
        {"local_handoff_decline", Json::object(), "local_handoff_decline called while not signed in"},
        {"local_handoff_note_js_adoption", args({{"localWorkspaceId", "w1"}, {"adoptedAs", "a1"}}),
         "local_handoff_note_js_adoption called while not signed in"},
    };
    for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.error) << c.cmd;
    auto l = local();
    // The refused claim named both ids, so an empty table shows that it was turned away before
    // writing. The two workspaces are w1 and the tombstone w2.
    EXPECT_EQ(rows(l, "SELECT COUNT(*) FROM device_prefs"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows(l, "SELECT COUNT(*) FROM workspaces"), std::vector<std::string>{"2"});
    // Signed out without a signed-out file: nothing to hand over.
    sync_db()->close_current();
    // The application had this file open as its current database, so it is closed before the file
    // goes.
    remove_local();
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())), kZero);
}

TEST_F(HandoffCommands, ClaimNeedsBothIdsAndIsReplacedByASecondClaim) {
    sign_in("u1");
    {
        auto l = local();
        populate_local(l);
    }
    // Each pair leaves one id empty, so neither check can stand in for the other.
    for (auto [local_id, adopted_as] : {std::pair{"", "a1"}, std::pair{"w1", ""}})
        EXPECT_EQ(err("local_handoff_note_js_adoption", args({{"localWorkspaceId", local_id}, {"adoptedAs", adopted_as}})),
                  "local_handoff_note_js_adoption needs both ids");
    ok("local_handoff_note_js_adoption", args({{"localWorkspaceId", "w1"}, {"adoptedAs", "a1"}}));
    ok("local_handoff_note_js_adoption", args({{"localWorkspaceId", "w1"}, {"adoptedAs", "a2"}}));
    auto l = local();
    // The signed-out workspace id is part of the key and the adopted id is the value. The second
    // claim for w1 therefore overwrites a1 with a2 instead of adding a row.
    EXPECT_EQ(rows(l, "SELECT workspace_id || '|' || key || '|' || value FROM device_prefs"),
              std::vector<std::string>{"personal:u1|local_handoff_js_claimed:w1|a2"});
    // Without a signed-out file the claim is answered and nothing is written.
    l = sync::Connection();
    remove_local();
    ok("local_handoff_note_js_adoption", args({{"localWorkspaceId", "w1"}, {"adoptedAs", "a1"}}));
    EXPECT_FALSE(fs::exists(local_path));
}

TEST_F(HandoffCommands, DeclineIsRememberedAndAcceptStillHandsOver) {
    sign_in("u1");
    sql("INSERT INTO workspaces (id, name, updated_at) VALUES ('a1', 'Mine', 1)");
    {
        auto l = local();
        populate_local(l);
    }
    // Ten live rows: w1, c1, r1, e1, v1, f1, s1, d1, d1::body and d2. The tombstone w2 is not
    // counted.
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"Offered","local_only_count":10})");
    ok("local_handoff_decline", Json::object());
    ok("local_handoff_decline", Json::object());
    EXPECT_EQ(column("SELECT value FROM device_prefs WHERE workspace_id = 'personal:u1' AND key = "
                     "'local_handoff_declined'"),
              std::vector<std::string>{"1"});
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"Declined"})");
    // Declining changes what status says but does not block accept. The eight include the
    // tombstone: w1, w2, c1, r1, e1, v1, f1 and s1; the three extension records are counted apart.
    EXPECT_EQ(ok("local_handoff_accept", Json::object())["workspace_rows_merged"], 8);
}

TEST_F(HandoffCommands, NothingToOfferWithoutAFileOrWithOnlyTombstones) {
    sign_in("u1");
    remove_local();
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"NothingToOffer"})");
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())), kZero);
    {
        // Opening creates the file again with its tables, so this half has a signed-out database
        // that holds nothing but a deleted workspace.
        auto l = local();
        run(l, "INSERT INTO workspaces (id, name, updated_at, deleted) VALUES ('w2', 'Gone', 1, 1)");
    }
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"NothingToOffer"})");
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())), kZero);
    EXPECT_TRUE(fs::exists(local_path));
    // The tombstone alone is not carried over, and the file it sits in stays.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 0);
}

}  // namespace
}  // namespace quorvy::device_migration::testing
