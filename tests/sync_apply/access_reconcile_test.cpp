// Team access areas against the stand-in sync service: the reconcile after a
// team pull, area backfill, removal of lost areas and the events.
#include <algorithm>

#include "framework/framework.hpp"
#include "lib/run.hpp"
#include "standins/sync_service/standin.hpp"
#include "support/headless_app.hpp"
#include "support/sync_engine_app.hpp"
#include "sync/engine/access_reconcile.hpp"
#include "sync/db/db.hpp"
#include "sync/engine/engine.hpp"
#include "sync/engine/pull.hpp"
#include "sync_apply/support.hpp"

namespace quorvy::sync::apply_testing {
namespace {

using access_reconcile::ReconcileOutcome;
using quorvy::testing::SyncStandIn;

// Has to name the same team as the "t1" in team() and target(), because the local rows and the
// events carry this string as their workspace.
constexpr const char* kScope = "team:t1";

// Joins a scripted sync service to a headless shell with a real account database. The helpers turn
// rows, events and requests into strings, so that a test compares whole lists and a mismatch
// prints readably.
class Reconcile : public ::testing::Test {
protected:
    // The common starting point: u1 sees areas 1 and 2 but not 3, at access revision 5. The first
    // expected state, "5 [1,2]", follows from this.
    void SetUp() override {
        svc.token("tok", "u1");
        team(R"({"1":["u1"],"2":["u1"],"3":["u2"]})", 5);
        db = app.app().try_state<SyncDb>();
        ASSERT_TRUE(db->switch_to(DbTarget::user("u1"), app.app().paths().app_data / "users/u1/quorvy.db"));
    }
    // `areas` maps an area id to the users who see it, and `rev` is the revision that later pulls
    // report. A test raises it with each change of areas, since a reconcile at the stored revision
    // asks for nothing.
    void team(const char* areas, std::int64_t rev) {
        svc.control("POST", "team", {{"team_id", "t1"}, {"members", {{"u1", "member"}}}, {"areas", J(areas)},
                                     {"access_rev", rev}});
    }
    // Without an area the record is sent with a null access_area_id and stays visible whatever
    // areas u1 loses.
    void record(const std::string& id, std::optional<std::int64_t> area) {
        svc.control("POST", "inject",
                    {{"scope", kScope},
                     {"change", {{"entity_type", "extension_documents"}, {"entity_id", id},
                                 {"data", {{"extension_id", "board"}, {"record_type", "card"}, {"title", id}}},
                                 {"access_area_id", area ? Json(*area) : Json()}}}});
    }
    CloudTarget target() const { return CloudTarget::new_team(svc.auth("tok", "c1", "u1"), "t1"); }
    // A failed pull marks the test as failed and gives an empty outcome; tests that expect a
    // failure call pull_to_head themselves.
    engine::PullOutcome pull() {
        auto r = engine::pull_to_head(app.app(), kScope, target());
        EXPECT_TRUE(r.has_value()) << r.error().display();
        return r ? *r : engine::PullOutcome{};
    }
    // Outcome and error share one string, so a single comparison covers both and shows the error's
    // text when an outcome was expected.
    std::string reconcile(const engine::PullOutcome& pulled) {
        auto r = access_reconcile::reconcile(app.app(), kScope, target(), pulled);
        if (!r) return "error: " + r.error().display();
        switch (*r) {
            case ReconcileOutcome::Unchanged: return "Unchanged";
            case ReconcileOutcome::Changed: return "Changed";
            case ReconcileOutcome::Repull: return "Repull";
        }
        return "?";
    }
    std::vector<std::string> rows(const std::string& sql) {
        auto r = db->with_conn([&](Connection& c) -> std::expected<std::vector<std::string>, std::string> {
            return sync::testing::column(c, sql);
        });
        // A failed query gives a row that no test expects, so it cannot pass for an empty result.
        return r ? *r : std::vector<std::string>{"<failed>"};
    }
    void exec(const std::string& sql) {
        auto r = db->with_conn([&](Connection& c) { return c.exec(sql); });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    std::vector<std::string> areas() {
        return rows("SELECT id || ' ' || IFNULL(access_area_id, 'NULL') FROM extension_documents ORDER BY id");
    }
    // at(0) throws when no state is stored, so tests that expect none query the table through
    // rows() instead.
    std::string state() { return rows("SELECT access_rev || ' ' || areas FROM team_access_state").at(0); }
    // The sync:access-lost and sync:remote-applied payloads, in order.
    std::vector<std::string> events() {
        // The shell's event log keeps growing through a test, so later checks look at its last
        // entries or search it.
        std::vector<std::string> out;
        for (auto& [name, payload] : app.events())
            if (name == "sync:access-lost" || name == "sync:remote-applied") out.push_back(name + " " + payload.dump());
        return out;
    }
    // Reading also empties the journal, so each call covers the requests since the last one, and a
    // bare call discards them. The pull's own requests are filtered out.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& e : svc.journal())
            if (e["route"] == "access" || e["route"] == "area_bootstrap")
                out.push_back(e["path"].get<std::string>() + " " + e["query"].dump());
        svc.clear_journal();
        return out;
    }

    // Members are destroyed in reverse order, so the service outlives the application that talks
    // to it. `db` points into the application's state and is not owned here.
    SyncStandIn svc;
    quorvy::testing::HeadlessApp app{{}, quorvy::testing::sync_engine_builder};
    SyncDb* db = nullptr;
};

TEST_F(Reconcile, FollowsTheAreasAsTheyAreGrantedAndLost) {
    record("a1", 1);
    record("a2", 2);
    record("h3", 3);  // an area u1 does not see: pulled as a lost tombstone
    record("open", std::nullopt);

    // First pull and reconcile: areas stamped, nothing reported lost, both areas backfilled
    auto pulled = pull();
    EXPECT_EQ(pulled.access_rev, 5);
    EXPECT_EQ(areas(), (std::vector<std::string>{"a1 1", "a2 2", "open NULL"}));
    svc.clear_journal();
    EXPECT_EQ(reconcile(pulled), "Unchanged");  // the area pages hold rows this device already has
    EXPECT_EQ(requests(), (std::vector<std::string>{"/teams/t1/access []",
                                                    R"(/sync/team/t1/areas/1/bootstrap [["after","0"],["limit","1000"]])",
                                                    R"(/sync/team/t1/areas/2/bootstrap [["after","0"],["limit","1000"]])"}));
    EXPECT_EQ(state(), "5 [1,2]");
    // h3 is listed although no row was stored for it: the pull names lost records too. The
    // backfill adds no second event because it changed nothing.
    EXPECT_EQ(events(), (std::vector<std::string>{R"(sync:remote-applied {"workspaceId":"team:t1","entityIds":["a1","a2","h3","open"]})"}));

    // Same revision: no request at all
    EXPECT_EQ(reconcile(pull()), "Unchanged");
    EXPECT_TRUE(requests().empty());

    // Area 2 lost: its row and the row's unsent child go, with the edit
    exec("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, updated_at) "
         "VALUES ('kid', 'team:t1', 'board', 'card', 'a2', 1);"
         "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) "
         "VALUES ('team:t1', 'extension_documents', 'kid', 'upsert', '{}', 1)");
    // kid has no area of its own, so it goes through its parent a2; the row "open" shows that a
    // null area alone is no reason for removal. Its outbox entry is what makes droppedEdits true
    // below.
    team(R"({"1":["u1"],"2":[],"3":["u2"]})", 6);
    EXPECT_EQ(reconcile(pull()), "Changed");
    EXPECT_EQ(areas(), (std::vector<std::string>{"a1 1", "open NULL"}));
    EXPECT_EQ(rows("SELECT count(*) FROM outbox").at(0), "0");
    EXPECT_EQ(state(), "6 [1]");
    auto seen = events();
    // One event from the first pull and two from this loss; the check also keeps seen.end() - 2
    // within the vector.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
              (std::vector<std::string>{
                  R"(sync:access-lost {"workspaceId":"team:t1","entityIds":["a2","kid"],"droppedEdits":true})",
                  R"(sync:remote-applied {"workspaceId":"team:t1","entityIds":["a2","kid"]})"}));

    // Area 3 granted: its record arrives through the area's bootstrap
    requests();
    team(R"({"1":["u1"],"3":["u1","u2"]})", 7);
    EXPECT_EQ(reconcile(pull()), "Changed");
    // The stored list was [1], so area 3 alone is new and gets a bootstrap; area 1 is not fetched
    // again. The first pull already went past h3, so this page is what brings it in.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/teams/t1/access []",
                                                    R"(/sync/team/t1/areas/3/bootstrap [["after","0"],["limit","1000"]])"}));
    EXPECT_EQ(areas(), (std::vector<std::string>{"a1 1", "h3 3", "open NULL"}));
    EXPECT_EQ(events().back(), R"(sync:remote-applied {"workspaceId":"team:t1","entityIds":["h3"]})");
    EXPECT_EQ(state(), "7 [1,3]");
}

TEST_F(Reconcile, AccessAnswersAndPullOutcomesThatChangeNothing) {
    record("a1", 1);
    auto pulled = pull();
    ASSERT_EQ(reconcile(pulled), "Unchanged");
    ASSERT_EQ(state(), "5 [1,2]");
    requests();

    // A newer revision from a pull that has not reached the head is left for later: no request,
    // even though 9 differs from the stored 5.
    engine::PullOutcome behind = pulled;
    behind.access_rev = 9;
    behind.caught_up = false;
    EXPECT_EQ(reconcile(behind), "Unchanged");
    EXPECT_TRUE(requests().empty());

    // The pull reported revision 9 but the answer describes 8, so it is too old to act on. Its
    // empty area list would otherwise have removed a1.
    svc.faults(J(R"([{"match":{"route":"access"},"json":{"access_rev":8,"areas":[]}}])"));
    behind.caught_up = true;
    EXPECT_EQ(reconcile(behind), "Repull");
    EXPECT_EQ(state(), "5 [1,2]");
    EXPECT_EQ(areas(), std::vector<std::string>{"a1 1"});

    // A missing revision and a string that is not wholly a number give the same error, and neither
    // touches the stored state.
    for (const char* answer : {R"({"areas":[{"id":1}]})", R"({"access_rev":"9a","areas":[]})"}) {
        svc.faults(Json::array({Json{{"match", {{"route", "access"}}}, {"json", J(answer)}}}));
        EXPECT_EQ(reconcile(behind), "error: server: access: no access_rev") << answer;
    }
    svc.faults(J(R"([{"match":{"route":"access"},"status":503,"body":"later"}])"));
    EXPECT_EQ(reconcile(behind), "error: server: 503 Service Unavailable: later");
    EXPECT_EQ(state(), "5 [1,2]");

    // A team pull without access_rev: areas forgotten, no row removed
    behind.access_rev.reset();
    EXPECT_EQ(reconcile(behind), "Unchanged");
    // The row stays and loses its stamp, unlike a lost area, which takes its rows along.
    EXPECT_EQ(areas(), std::vector<std::string>{"a1 NULL"});
    EXPECT_TRUE(rows("SELECT * FROM team_access_state").empty());

    // Not a team target: nothing asked
    requests();
    // The stored state is gone and `pulled` still carries revision 5, so it is the personal target
    // that prevents the request, not a matching revision.
    auto personal = access_reconcile::reconcile(app.app(), "personal:u1",
                                                CloudTarget::new_personal(svc.auth("tok", "c1", "u1")), pulled);
    EXPECT_EQ(personal, ReconcileOutcome::Unchanged);
    EXPECT_TRUE(requests().empty());
}

TEST_F(Reconcile, AreasMissingFromTheAnswerRemoveEveryAreaBoundRow) {
    record("a1", 1);
    record("open", std::nullopt);
    auto pulled = pull();
    // An `areas` that is not a list counts as no areas at all: a1 goes, "open" stays, and the
    // empty list is stored with revision 5.
    svc.faults(J(R"([{"match":{"route":"access"},"json":{"access_rev":5,"areas":"all"}}])"));
    EXPECT_EQ(reconcile(pulled), "Changed");
    EXPECT_EQ(areas(), std::vector<std::string>{"open NULL"});
    EXPECT_EQ(state(), "5 []");
    // ids as strings count, bare numbers and bad ids are skipped
    exec("DELETE FROM team_access_state");
    // The state was deleted first because a stored revision 5 would match the pull and end the
    // reconcile before it asked. Of the four entries only "12" yields an area, and its empty page
    // leaves the outcome at Unchanged.
    svc.faults(J(R"([{"match":{"route":"access"},"json":{"access_rev":5,"areas":[{"id":"12"},7,{"id":"12a"},{"no":1}]}},
                     {"match":{"route":"area_bootstrap"},"json":{"extension_documents":[]}}])"));
    EXPECT_EQ(reconcile(pulled), "Unchanged");
    EXPECT_EQ(state(), "5 [12]");
}

TEST_F(Reconcile, AreaPagesFollowNextAndFailuresKeepTheOldState) {
    auto pulled = pull();
    const Json row = J(R"({"entity_type":"extension_documents","entity_id":"p1","server_seq":3,"data":{"title":"p1"}})");
    Json row2 = row;
    row2["entity_id"] = "p2";
    row2["server_seq"] = 5;
    // The answers are used up in order, one per request: two pages for area 1, then the failure
    // for area 2. The second page repeats next 5, which was already its own `after`.
    svc.faults(Json::array({
        Json{{"match", {{"route", "area_bootstrap"}}}, {"json", {{"extension_documents", {row}}, {"next", 5}}}},
        Json{{"match", {{"route", "area_bootstrap"}}}, {"json", {{"extension_documents", {row2}}, {"next", 5}}}},
        Json{{"match", {{"route", "area_bootstrap"}}}, {"status", 500}},
    }));
    EXPECT_EQ(reconcile(pulled), R"(error: server: 500 Internal Server Error: {"error": "scripted"})");
    // area 1 paged from after 0 to after 5 and stopped at a next that did not move; area 2 failed
    EXPECT_EQ(requests(), (std::vector<std::string>{"/teams/t1/access []",
                                                    R"(/sync/team/t1/areas/1/bootstrap [["after","0"],["limit","1000"]])",
                                                    R"(/sync/team/t1/areas/1/bootstrap [["after","5"],["limit","1000"]])",
                                                    R"(/sync/team/t1/areas/2/bootstrap [["after","0"],["limit","1000"]])"}));
    // The page rows name no area; the stamp 1 comes from the area whose bootstrap was asked for.
    EXPECT_EQ(areas(), (std::vector<std::string>{"p1 1", "p2 1"}));
    EXPECT_EQ(events().back(), R"(sync:remote-applied {"workspaceId":"team:t1","entityIds":["p1","p2"]})");
    // Rows that arrived before the failure are kept and announced, but no revision is stored, so
    // the next reconcile asks again.
    EXPECT_TRUE(rows("SELECT * FROM team_access_state").empty());

    // An area that answers 404 is left out of the stored list
    svc.faults(J(R"([{"match":{"route":"area_bootstrap"},"status":404}])"));
    // The single scripted 404 goes to area 1, asked first; area 2 gets the service's usual answer
    // and stays in the list.
    EXPECT_EQ(reconcile(pulled), "Unchanged");
    EXPECT_EQ(state(), "5 [2]");
}

TEST_F(Reconcile, LostMarksInAPullRemoveRowsAndTellTheFrontEnd) {
    record("a2", 2);
    record("x", std::nullopt);
    pull();
    team(R"({"1":["u1"],"2":["u2"]})", 6);
    // Assigning writes a new change, so the next pull meets a2 in an area u1 has lost and x in one
    // u1 still sees. No reconcile runs in this test: the pull alone removes a2 and stamps x.
    svc.control("POST", "assign", {{"scope", kScope}, {"entity_id", "a2"}, {"area", 2}});  // a new change of a2
    svc.control("POST", "assign", {{"scope", kScope}, {"entity_id", "x"}, {"area", 1}});
    auto pulled = pull();
    EXPECT_EQ(areas(), std::vector<std::string>{"x 1"});
    auto seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        R"(sync:access-lost {"workspaceId":"team:t1","entityIds":["a2"],"droppedEdits":false})"),
              seen.end());
    EXPECT_EQ(pulled.access_rev, 6);
}

TEST_F(Reconcile, RowsLostInAPageWhoseApplyFailsAreStillAnnounced) {
    record("a2", 2);
    pull();
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES "
         "('team:t1', 'extension_documents', 'a2', 'upsert', '{\"set\":{},\"unset\":[]}', 1, 0)");
    team(R"({"1":["u1"],"2":["u2"]})", 6);
    svc.control("POST", "assign", {{"scope", kScope}, {"entity_id", "a2"}, {"area", 2}});
    svc.control("POST", "inject",
                {{"scope", kScope}, {"change", {{"entity_type", "bogus"}, {"entity_id", "b1"}, {"data", J("{}")}}}});
    // Called directly because an error is expected here. The unknown entity type follows a2's lost
    // mark, so the removal is done by the time the apply fails.
    auto r = engine::pull_to_head(app.app(), kScope, target());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "server: local db: unknown entity type from wire: bogus");
    // The removal (and the unsent edit with it) is final, so the front end hears of it now.
    EXPECT_EQ(areas(), std::vector<std::string>{});
    auto seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        R"(sync:access-lost {"workspaceId":"team:t1","entityIds":["a2"],"droppedEdits":true})"),
              seen.end());
}

TEST_F(Reconcile, ChangesWrittenBeforeTheAccessStampFailsAreStillAnnounced) {
    record("c1", 1);
    // The trigger aborts updates that set access_area_id and lets inserts through, so c1 is stored
    // first and the separate stamping step fails.
    exec("CREATE TRIGGER fail_stamp BEFORE UPDATE OF access_area_id ON extension_documents "
         "BEGIN SELECT RAISE(ABORT, 'stamp failed'); END");
    auto r = engine::pull_to_head(app.app(), kScope, target());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "server: local db: stamp failed");
    // The row and the cursor past it are stored, so the front end hears of it now.
    EXPECT_EQ(areas(), std::vector<std::string>{"c1 NULL"});
    // Exactly one event is expected: the failure neither repeats the announcement nor reports c1
    // as lost.
    EXPECT_EQ(events(), std::vector<std::string>{R"(sync:remote-applied {"workspaceId":"team:t1","entityIds":["c1"]})"});
}

}  // namespace
}  // namespace quorvy::sync::apply_testing
