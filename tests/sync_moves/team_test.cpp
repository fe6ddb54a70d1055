// Items between the personal scope and a team scope.
#include "sync_moves/support.hpp"

namespace quorvy::sync::moves_testing {
namespace {

using V = std::vector<std::string>;

// Moves a single item, given by its root, together with what hangs on it, in contrast to the whole
// projects of ProjectMoves.
class TeamMoves : public MovesFixture {
protected:
    // The same arguments serve the moves in both directions and the count of pending ops.
    Json item(std::string_view root, std::string_view team = "T") {
        return args({{"userId", "u1"}, {"extensionId", "task-manager"}, {"rootId", root}, {"teamId", team}});
    }
    std::vector<std::string> rows() {
        return column("SELECT id || ' ' || workspace_id || ' ' || version || ' ' || IFNULL(server_seq, '-') || ' ' || "
                      "data FROM extension_documents ORDER BY id");
    }
    std::vector<std::string> ops() {
        return column("SELECT seq || ' ' || workspace_id || ' ' || entity_id || ' ' || op || ' ' || "
                      "IFNULL(base_version, '-') FROM outbox ORDER BY seq");
    }
};

// Four rows move: B, then sub through its parent_id, and t1 and t2 through scope_id. The tombstone
// t3 stays in the personal scope, and so does its queued delete.
TEST_F(TeamMoves, ThereAndBackWithQueuedOps) {
    const std::string p = "personal:u1";
    board(p);
    put("t3", p, "task-manager", "task", std::nullopt, R"({"scope_id":"B"})", 1, true);
    put("sub", p, "task-manager", "task", "B", "{}", 1);
    queue(p, "B");
    queue(p, "t3", "delete");
    // An op of the same row under a foreign scope, which neither move may pick up.
    queue("team:other", "t1");
    queue(p, "t1");

    EXPECT_EQ(ok("records_move_to_team_local", item("B")), J(R"({"moved":4})"));
    // Only the root's data gets the marks; versions and server_seq stay as they were on each row.
    EXPECT_EQ(rows(), (V{R"(B team:T 4 40 {"title":"Plan","visibility":"team","teamId":"T"})",
                         R"(sub team:T 1 40 {})", R"(t1 team:T 2 40 {"scope_id":"B","title":"one"})",
                         R"(t2 team:T 5 40 {"scope_id":"B","title":"two"})",
                         R"(t3 personal:u1 1 40 {"scope_id":"B"})"}));
    // Only the personal scope's ops of moved rows follow, in their places.
    EXPECT_EQ(ops(), (V{"1 team:T B upsert 3", "2 personal:u1 t3 delete 3", "3 team:other t1 upsert 3",
                        "4 team:T t1 upsert 3"}));
    // The moved rows share one updated_at.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM extension_documents WHERE workspace_id = 'team:T'"), 1);
    // B and t1 have one op each in the team's queue. For the team "other" the answer is 0,
    // although an op of t1 is queued there.
    EXPECT_EQ(ok("records_team_item_pending_ops", item("B")), J(R"({"pending":2})"));
    EXPECT_EQ(ok("records_team_item_pending_ops", item("B", "other")), J(R"({"pending":0})"));
    // The counter listens to the personal outbox, and moving into a team must not wake it.
    EXPECT_EQ(woken.load(), 0);

    // B now lives in team:T, so asking for it in another team fails, and the next call still finds
    // it in place.
    EXPECT_EQ(err("records_move_to_personal_local", item("B", "other")), "not_found");
    EXPECT_EQ(ok("records_move_to_personal_local", item("B")), J(R"({"moved":4})"));
    // The marks are rewritten and not removed: the original data had neither field, yet both are
    // present after the round trip.
    EXPECT_EQ(rows()[0], R"(B personal:u1 4 40 {"title":"Plan","visibility":"private","teamId":null})");
    EXPECT_EQ(ops(), (V{"1 personal:u1 B upsert 3", "2 personal:u1 t3 delete 3", "3 team:other t1 upsert 3",
                        "4 personal:u1 t1 upsert 3"}));
}

TEST_F(TeamMoves, RefusalsChangeNothing) {
    const std::string p = "personal:u1";
    board(p);
    // A deleted root counts as not found. Its live child kid exists but has a parent, so it is
    // refused for that reason instead.
    put("gone", p, "task-manager", "board", std::nullopt, "{}", 1, true);
    put("kid", p, "task-manager", "task", "gone", "{}");
    const auto before = everything();
    EXPECT_EQ(err("records_move_to_team_local", item("t1x")), "not_found");
    EXPECT_EQ(err("records_move_to_team_local", item("gone")), "not_found");
    EXPECT_EQ(err("records_move_to_team_local", item("kid")), "not_top_level");
    // B is still in the personal scope, so there is nothing to bring back from the team.
    EXPECT_EQ(err("records_move_to_personal_local", item("B")), "not_found");
    EXPECT_EQ(err("records_move_to_team_local",
                  args({{"userId", "u2"}, {"extensionId", "task-manager"}, {"rootId", "B"}, {"teamId", "T"}})),
              "wrong_account");
    // The trigger fires only on an update that names the data column, which is the marking of the
    // root. Any change made earlier in the same move must be undone with it.
    sql("CREATE TRIGGER fail_mark BEFORE UPDATE OF data ON extension_documents BEGIN SELECT RAISE(ABORT, 'no mark'); END");
    EXPECT_EQ(err("records_move_to_team_local", item("B")), "no mark");
    EXPECT_EQ(everything(), before);
}

TEST_F(TeamMoves, ARootWithDataThatIsNotAnObjectMovesUnmarked) {
    // An array has no place for visibility or teamId, so the move leaves the data as it is and
    // still succeeds.
    put("R", "personal:u1", "task-manager", "board", std::nullopt, "[1,2]");
    EXPECT_EQ(ok("records_move_to_team_local", item("R")), J(R"({"moved":1})"));
    EXPECT_EQ(rows(), V{"R team:T 3 40 [1,2]"});
}

}  // namespace
}  // namespace quorvy::sync::moves_testing
