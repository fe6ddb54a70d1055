// Whole projects between the personal scope and a team.
#include "sync/moves/project_team_move.hpp"
#include "sync_moves/support.hpp"

namespace quorvy::sync::moves_testing {
namespace {

using V = std::vector<std::string>;
// The helpers default to this scope, which belongs to the user that the base fixture signs in, so
// a test names a scope only where it wants team rows.
constexpr std::string_view kP = "personal:u1";

class ProjectMoves : public MovesFixture {
protected:
    // Records made here start with version 2 and server_seq 50, apart from the 3 and 40 that put
    // gives by default, so the two sorts can be told apart in a result.
    void side(std::string_view id, std::string_view type, std::string_view data, std::string_view scope = kP,
              bool deleted = false) {
        put(id, scope, "projects", type, std::nullopt, data, 2, deleted, 50);
    }
    // A link says what it points at in its id alone: the target board:B gives
    // project:proj|contains|board:B, with empty data. Malformed targets can be planted the same
    // way.
    void link(std::string_view target, std::string_view scope = kP) {
        side(project_team_move::link_prefix("proj") + std::string(target), "link", "{}", scope);
    }
    // Without a value for rewind the key is left out, so the command runs on its own default
    // instead of an explicit false.
    Json to_team(Json members, std::optional<bool> rewind = std::nullopt) {
        Json a = args({{"userId", "u1"}, {"teamId", "T"}, {"projectId", "proj"}, {"memberIds", std::move(members)}});
        if (rewind) a["rewindTeam"] = *rewind;
        return a;
    }
    // Carries no member ids, because the way back finds the members through the project's own
    // links.
    Json back(std::optional<bool> rewind = std::nullopt) {
        Json a = args({{"userId", "u1"}, {"teamId", "T"}, {"projectId", "proj"}});
        if (rewind) a["rewindPersonal"] = *rewind;
        return a;
    }
    // Tombstones are listed too, since nothing filters on deleted. Capitals sort before small
    // letters, which is why B stands before proj in the expected lists.
    V in(std::string_view scope) {
        return column("SELECT id FROM extension_documents WHERE workspace_id = '" + std::string(scope) + "' ORDER BY id");
    }
    // Shows the parent and the data together, with a dash for no parent. IFNULL is needed because
    // joining a null with || would make the whole text null.
    std::string data(std::string_view id) {
        auto c = column("SELECT IFNULL(parent_id, '-') || ' ' || data FROM extension_documents WHERE id = '" +
                        std::string(id) + "'");
        return c.empty() ? "<none>" : c[0];
    }
};

// The six are proj, its link, B, and t1, t2 and t3, which follow the board through scope_id.
TEST_F(ProjectMoves, TheProjectWithOneLinkAndOneBoardMovesSixIdsAndComesBack) {
    side("proj", "project", R"({"name":"P"})", kP, true);  // a tombstoned project still moves
    link("board:B");
    board(kP);
    // A deleted task goes along with its board here, whereas the move of a single item in
    // TeamMoves leaves its tombstones behind.
    put("t3", kP, "task-manager", "task", std::nullopt, R"({"scope_id":"B"})", 1, true);
    queue(kP, "t1");
    EXPECT_EQ(ok("records_move_project_to_team_local", to_team(J(R"(["B"])"))), J(R"({"moved":6})"));
    EXPECT_EQ(in("team:T"), (V{"B", "proj", "project:proj|contains|board:B", "t1", "t2", "t3"}));
    // Tombstones lose their server_seq in the move (50 for proj, 40 for t3), while the live t1
    // keeps its 40.
    EXPECT_EQ(column("SELECT id || ' ' || IFNULL(server_seq, '-') FROM extension_documents WHERE deleted = 1 OR "
                     "id = 't1' ORDER BY id"),
              (V{"proj -", "t1 40", "t3 -"}));
    EXPECT_EQ(data("B"), R"(- {"title":"Plan","visibility":"team","teamId":"T"})");
    // The queued op of t1 must change scope with its row, in both directions.
    EXPECT_EQ(column("SELECT workspace_id FROM outbox"), V{"team:T"});

    EXPECT_EQ(ok("records_move_project_to_personal_local", back()), J(R"({"moved":6})"));
    EXPECT_EQ(in("team:T"), V{});
    EXPECT_EQ(data("B"), R"(- {"title":"Plan","visibility":"private","teamId":null})");
    EXPECT_EQ(column("SELECT workspace_id FROM outbox"), V{"personal:u1"});
}

// Of the 18 ids found in the team afterwards, Z was there before, which leaves the 17 that are
// reported as moved.
TEST_F(ProjectMoves, WhatFollowsToATeamAndWhatStaysBehind) {
    side("proj", "project", "{}");
    side("other-proj", "project", "{}");
    link("board:B");
    link("board:X");        // neither moved nor in the team
    link("board:Z");        // already live in the team
    link("task:Y");         // task kind, not moved
    link("bogus:B");        // unknown kind
    link("board:");         // empty id
    link("nocolon");
    link("git_repo:R1");
    link("git_repo:R2");
    link("git_repo:R3");
    // A repository follows only if it is linked and has a remote that is not blank: R1 qualifies,
    // R2 has only white space, R3 has no remote and R4 has no link. The links of R2 and R3 stay
    // behind with them.
    side("R1", "repo", R"({"remote":"git@host:r1","path":"/home/me/r1"})");
    side("R2", "repo", R"({"remote":"  \t"})");
    side("R3", "repo", R"({"path":"/x"})");
    side("R4", "repo", R"({"remote":"git@host:r4"})");  // not linked
    // Only the boolean true holds a memory back. The text "yes" in m-odd does not count as
    // private, so that record moves.
    side("m-private", "agent_memory", R"({"project_id":"proj","private":true})");
    side("m-open", "agent_memory", R"({"project_id":"proj","private":false})");
    side("m-odd", "agent_memory", R"({"project_id":"proj","private":"yes"})");
    side("m-else", "agent_memory", R"({"project_id":"other-proj"})");
    side("ds", "docspace", R"({"projectId":"proj"})");
    side("wl", "work_log", R"({"project_id":"proj"})");
    side("sk", "agent_skill", R"({"project_id":"proj"})");
    // A member record follows when its id starts with proj| and its target moves too: D is in the
    // member list, Q is not, and the third record belongs to another project.
    side("proj|document:D", "docspace_member", "{}");
    side("proj|board:Q", "docspace_member", "{}");
    side("other-proj|board:B", "docspace_member", "{}");
    board(kP);
    put("Z", "team:T", "task-manager", "board", std::nullopt, "{}");
    put("F", kP, "documents", "doc_folder", std::nullopt, "{}");
    put("F2", kP, "documents", "doc_folder", std::nullopt, "{}");
    put("D", kP, "documents", "document", "F", R"({"scopeId":"s","t":1})");
    put("D2", kP, "documents", "document", "F2", R"({"scopeId":"s"})");
    sql("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('team:T', 'cloud', '77'), "
        "('personal:u1', 'cloud', '12')");

    // The id "missing" matches no row and is passed over without an error.
    EXPECT_EQ(ok("records_move_project_to_team_local", to_team(J(R"(["B","D","F2","D2","missing"])"), true)),
              J(R"({"moved":17})"));
    EXPECT_EQ(in("team:T"), (V{"B", "D", "D2", "F2", "R1", "Z", "ds", "m-odd", "m-open", "proj",
                               "project:proj|contains|board:B", "project:proj|contains|board:Z",
                               "project:proj|contains|git_repo:R1", "proj|document:D", "sk", "t1", "t2", "wl"}));
    EXPECT_EQ(data("D"), R"(- {"t":1})");      // detached: F stays behind
    // The parent is kept because folder and document arrive together; scopeId is dropped from the
    // data of both documents.
    EXPECT_EQ(data("D2"), R"(F2 {})");         // F2 moved along
    // The local path is stripped on the way to the team, and only the remote remains.
    EXPECT_EQ(data("R1"), R"(- {"remote":"git@host:r1"})");
    // Rewinding clears the cursor of the receiving scope alone: 77 becomes null and the personal
    // 12 stays.
    EXPECT_EQ(column("SELECT workspace_id || ' ' || IFNULL(pull_cursor, '-') FROM sync_state ORDER BY 1"),
              (V{"personal:u1 12", "team:T -"}));
}

TEST_F(ProjectMoves, NoProjectMovesNothingAndAFailingStatementUndoesEverything) {
    // The id matches but the type is not project, so neither command may touch a row, nor a
    // cursor, although both ask for a rewind.
    side("proj", "link", "{}");  // a record of another type
    board(kP);
    sql("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('team:T', 'cloud', '77')");
    auto before = everything();
    EXPECT_EQ(ok("records_move_project_to_team_local", to_team(J(R"(["B"])"), true)), J(R"({"moved":0})"));
    EXPECT_EQ(ok("records_move_project_to_personal_local", back(true)), J(R"({"moved":0})"));
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(err("records_move_project_to_team_local",
                  args({{"userId", "u1"}, {"teamId", "T"}, {"projectId", "proj"}, {"memberIds", "B"}}))
                  .find("memberIds") != std::string::npos,
              true);

    sql("DELETE FROM extension_documents WHERE id = 'proj'");
    side("proj", "project", "{}");
    link("board:B");
    link("git_repo:R1");
    side("R1", "repo", R"({"remote":"git@host:r1","path":"/p"})");
    // Taken before the trigger exists and after the rows are in place, so it is the state that a
    // rollback has to restore.
    before = everything();
    // Moving R1 rewrites its data to strip the path, and that update sets off the trigger in the
    // middle of the move.
    sql("CREATE TRIGGER fail_repo BEFORE UPDATE OF data ON extension_documents WHEN OLD.id = 'R1' "
        "BEGIN SELECT RAISE(ABORT, 'repo update failed'); END");
    EXPECT_EQ(err("records_move_project_to_team_local", to_team(J(R"(["B"])"), true)), "repo update failed");
    // Rows, queue and cursor must match the snapshot, so the steps made before the failure have to
    // be rolled back with it.
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(err("records_move_project_to_team_local",
                  args({{"userId", "x"}, {"teamId", "T"}, {"projectId", "proj"}, {"memberIds", J("[]")}})),
              "wrong_account");
}

// The filters of the other direction do not apply here. The twelve are proj, four links, R2 with
// its blank remote, the private memory, the member record without a board, B, t1, t2 and D.
TEST_F(ProjectMoves, BackToPersonalTakesEverySideRecordAndEveryLinkedRepository) {
    const std::string t = "team:T";
    side("proj", "project", "{}", t);
    link("board:B", t);
    link("document:D", t);
    // Nothing with the id gone exists, yet the link itself still moves and is counted.
    link("board:gone", t);
    link("git_repo:R2", t);
    side("R2", "repo", R"({"remote":" ","path":"/keep"})", t);
    side("m-private", "agent_memory", R"({"project_id":"proj","private":true})", t);
    side("proj|board:none", "docspace_member", "{}", t);
    board(t);
    put("F", t, "documents", "doc_folder", std::nullopt, "{}");
    put("D", t, "documents", "document", "F", R"({"scopeId":"s"})");
    sql("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('personal:u1', 'cloud', '12')");
    EXPECT_EQ(ok("records_move_project_to_personal_local", back(true)), J(R"({"moved":12})"));
    EXPECT_EQ(in(t), V{"F"});
    // The folder F is not linked and stays in the team, so D loses its parent; its scopeId
    // survives in this direction.
    EXPECT_EQ(data("D"), R"(- {"scopeId":"s"})");
    EXPECT_EQ(data("R2"), R"(- {"remote":" ","path":"/keep"})");
    EXPECT_EQ(column("SELECT IFNULL(pull_cursor, '-') FROM sync_state"), V{"-"});
}

}  // namespace
}  // namespace quorvy::sync::moves_testing
