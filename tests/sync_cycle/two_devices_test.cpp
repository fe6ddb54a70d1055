// Two devices of one user against the stand-in sync service, several cycles
// with edits, moves, deletes and conflicts on both: both databases end equal
// and nothing a user made is lost.
#include "sync_cycle/support.hpp"

#include "standins/sync_service/standin.hpp"
#include "sync/engine/cloud_target.hpp"
#include "sync/engine/engine_cycle.hpp"
#include "sync/records/store.hpp"

namespace quorvy::sync::cycle_testing {
namespace {

constexpr const char* kScope = "ws1";
constexpr const char* kServer = "srv1";

// One signed-in installation: its own headless app and database, the same user "u1" as any other
// Device, but its own token and client id. No cycle runs by itself in the test's plan; the test
// calls cycle() by hand, so the order in which devices meet the service is fixed.
class Device {
public:
    Device(const quorvy::testing::SyncStandIn& service, std::string token, std::string client)
        : service_(service), token_(std::move(token)), client_(std::move(client)) {
        service.token(token_, "u1");
        state().set_auth(service.auth(token_, client_, "u1"));
    }
    // The body of a destructor runs before the members go, so the engine's tasks are joined while
    // the app and the state they use still exist.
    ~Device() { engine::evict_and_join_all_tasks(state()); }

    engine::EngineState& state() { return *app.app().try_state<engine::EngineState>(); }
    SyncDb& db() { return *app.app().try_state<SyncDb>(); }

    // One cycle as the scope task runs it.
    void cycle() {
        // Read afresh for each cycle, so a uid stored after construction counts from the next
        // cycle on. With no stored uid the target gets an empty one.
        auto uid = engine::read_pref(app.app(), kScope, "cloud_workspace_uid").value_or("");
        CloudTarget target = CloudTarget::new_workspace(*state().auth(), kServer, uid);
        auto r = engine::cycle(app.app(), kScope, target, false);
        // A failed ASSERT returns from cycle() only. The test goes on, and the message names the
        // client so the failing device can be told apart.
        ASSERT_TRUE(r.has_value()) << client_ << ": " << r.error().display();
    }
    // Edits go through snapshot(), a change to the Json, then save(). A failed read is recorded as
    // a failure and gives a null Json, since ASSERT cannot be used in a function that returns a
    // value.
    Json snapshot() {
        auto r = db().with_conn([](Connection& c) { return store::assemble_snapshot(c, kScope); });
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        return r ? *r : Json();
    }
    // Takes the whole workspace, not a patch. Leaving an item out is how the test deletes it, as
    // it does with r3.
    void save(const Json& snap) {
        auto r = db().with_conn([&](Connection& c) { return store::write_snapshot(c, kScope, snap, false, true); });
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // Returns -1 on failure, a value COUNT(*) cannot give; the failure itself is already recorded
    // by the EXPECT.
    std::int64_t query(const std::string& sql) {
        auto r = db().with_conn([&](Connection& c) { return c.query_int(sql); });
        EXPECT_TRUE(r.has_value()) << sql;
        return r ? *r : -1;
    }
    // Only the first column is read, so a query that needs several joins them into one string with
    // ||. A NULL becomes "<null>".
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        (void)db().with_conn([&](Connection& c) -> std::expected<void, std::string> {
            auto s = Statement::prepare(c, sql);
            while (s && s->step().value_or(false)) out.push_back(s->column_is_null(0) ? "<null>" : s->column_text(0));
            return {};
        });
        return out;
    }

    quorvy::testing::HeadlessApp app{{}, engine_builder};

private:
    // Held by reference, so the service must outlive the device. The test declares it first, and
    // it is therefore destroyed last.
    const quorvy::testing::SyncStandIn& service_;
    std::string token_, client_;
};

// Returns a reference into snap, so changes through it land in the snapshot. Adding to or removing
// from "collections" can invalidate it, which is why callers look the collection up again each
// time.
Json& collection(Json& snap, const std::string& id) {
    for (auto& c : snap["collections"])
        if (c["id"] == id) return c;
    throw std::runtime_error("no collection " + id);
}

// Every row the pull reads back, in a form both devices must agree on.
std::vector<std::string> families(Device& d) {
    // Each row starts with a letter for its table, so a mismatch shows where it lies. The deleted
    // column is part of the text: a row marked deleted on one device and live on the other counts
    // as a difference. Sorting by id keeps insertion order out of the comparison.
    std::vector<std::string> all;
    for (auto& r : d.rows("SELECT 'c ' || id || ' ' || sort_key || ' ' || data || ' ' || deleted FROM collections "
                          "WHERE workspace_id = 'ws1' ORDER BY id"))
        all.push_back(r);
    // In SQL, joining a NULL with || makes the whole text NULL. Without IFNULL a request that has
    // no collection would lose its id and data here and show only as "<null>".
    for (auto& r : d.rows("SELECT 'r ' || id || ' ' || IFNULL(collection_id, '-') || ' ' || sort_key || ' ' || data || "
                          "' ' || deleted FROM requests WHERE workspace_id = 'ws1' ORDER BY id"))
        all.push_back(r);
    for (auto& r : d.rows("SELECT 'v ' || id || ' ' || scope || ' ' || data || ' ' || deleted FROM variable_scopes "
                          "WHERE workspace_id = 'ws1' ORDER BY id"))
        all.push_back(r);
    for (auto& r : d.rows("SELECT 'e ' || id || ' ' || data || ' ' || deleted FROM environments WHERE workspace_id = 'ws1' "
                          "ORDER BY id"))
        all.push_back(r);
    // ORDER BY 1 sorts the combined result by the built text, so folders ("f f1 ...") come before
    // items ("s i1 ...").
    for (auto& r : d.rows("SELECT 's ' || id || ' ' || data || ' ' || deleted FROM schema_items WHERE workspace_id = 'ws1' "
                          "UNION ALL SELECT 'f ' || id || ' ' || data || ' ' || deleted FROM schema_folders "
                          "WHERE workspace_id = 'ws1' ORDER BY 1"))
        all.push_back(r);
    return all;
}

TEST(TwoDevices, EditsMovesDeletesAndConflictsOnBothEndEqualWithNothingLost) {
    quorvy::testing::SyncStandIn service;
    // The uid given here must match the one device A stores as its preference below, since cycle()
    // builds its target from that preference.
    service.control("POST", "workspace", {{"id", kServer}, {"uid", "uid-srv1"}, {"name", "Team work"}});
    Device a(service, "tok-a", "client-a");
    Device b(service, "tok-b", "client-b");

    // Device A makes the workspace and links it to the server's.
    ASSERT_TRUE(a.db().with_conn([](Connection& c) {
        return store::set_device_pref(c, kScope, "cloud_workspace_uid", std::string("uid-srv1"));
    }).has_value());
    a.save(Json::parse(R"({
      "workspaceName": "Team work",
      "collections": [
        {"id": "c1", "name": "Users", "requests": [{"id": "r1", "url": "/users"}, {"id": "r2", "url": "/users/1"}]},
        {"id": "c2", "name": "Orders", "requests": [{"id": "r3", "url": "/orders"}]}
      ],
      "environments": [{"id": "e1", "name": "dev", "vars": {"host": "a"}}],
      "globalVariables": [{"k": "g", "v": 1}],
      "workspaceVariables": [{"k": "w", "v": 2}],
      "schemas": {"folders": [{"id": "f1"}], "items": [{"id": "i1", "folder": "f1"}]}
    })"));
    a.cycle();
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox"), 0);

    // Device B starts from the cloud copy.
    auto boot = b.app.invoke("sync_bootstrap_cloud", {{"workspaceId", kScope}, {"serverWorkspaceId", kServer}});
    ASSERT_TRUE(boot.ok) << boot.value.dump();
    // Joined first, so that no engine task of B runs beside the cycles the test drives by hand.
    engine::evict_and_join_all_tasks(b.state());
    b.cycle();
    EXPECT_EQ(families(b), families(a));

    // Round 1: both edit at once. A renames c1 and moves r1 to the head of c2; B edits r2,
    // deletes r3 and changes the environment.
    Json sa = a.snapshot();
    collection(sa, "c1")["name"] = "People";
    // A copy, not a reference: the erase on the next line would leave a reference pointing at the
    // wrong element or at none.
    Json r1 = collection(sa, "c1")["requests"][0];
    collection(sa, "c1")["requests"].erase(0);
    // A's c2 is now [r1, r3] and its c1 is [r2].
    collection(sa, "c2")["requests"].insert(collection(sa, "c2")["requests"].begin(), r1);
    a.save(sa);
    Json sb = b.snapshot();
    // B has not seen A's move yet, so its c1 is still [r1, r2] and index 1 is r2.
    collection(sb, "c1")["requests"][1]["url"] = "/users/2";
    // B's copy of c2 holds only r3, so this deletes r3 and says nothing about r1, which A is
    // moving in.
    collection(sb, "c2")["requests"].clear();
    sb["environments"][0]["vars"]["host"] = "b";
    b.save(sb);
    // One pass is not enough: A's first cycle runs before B has run any, so B's edits can reach A
    // in the second pass at the earliest.
    for (int i = 0; i < 3; ++i) {
        a.cycle();
        b.cycle();
    }
    EXPECT_EQ(families(a), families(b));

    // Round 2: a conflict on one request (both edit r2), a new collection on A, a variable edit on B.
    Json ta = a.snapshot();
    // Found by id, because the move in round 1 shifted the positions. A changes the url and B,
    // below, the method, so the merge has to keep both fields of one request.
    for (auto& r : collection(ta, "c1")["requests"])
        if (r["id"] == "r2") r["url"] = "/people/a";
    ta["collections"].push_back(Json::parse(R"({"id": "c3", "name": "New on A", "requests": [{"id": "r9", "url": "/new"}]})"));
    a.save(ta);
    Json tb = b.snapshot();
    for (auto& r : collection(tb, "c1")["requests"])
        if (r["id"] == "r2") r["method"] = "POST";
    tb["workspaceVariables"] = Json::parse(R"([{"k": "w", "v": 3}])");
    b.save(tb);
    // B goes first this time, so the other device is the one that meets changes already on the
    // server.
    for (int i = 0; i < 3; ++i) {
        b.cycle();
        a.cycle();
    }
    EXPECT_EQ(families(a), families(b));
    EXPECT_EQ(a.snapshot(), b.snapshot());
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox") + b.query("SELECT COUNT(*) FROM outbox"), 0);
    // Counted apart from outbox, because an empty outbox alone would not show rows sitting in
    // outbox_parked.
    EXPECT_EQ(a.query("SELECT COUNT(*) FROM outbox_parked") + b.query("SELECT COUNT(*) FROM outbox_parked"), 0);

    // Nothing either user made is lost: the move, the order, the edits of both sides.
    const Json final = b.snapshot();
    Json& c2 = collection(const_cast<Json&>(final), "c2");
    // A's [r1, r3] without the r3 that B deleted leaves [r1]. The ASSERT also guards the index 0
    // below.
    ASSERT_EQ(c2["requests"].size(), 1u) << final.dump();
    EXPECT_EQ(c2["requests"][0]["id"], "r1");
    Json& c1 = collection(const_cast<Json&>(final), "c1");
    EXPECT_EQ(c1["name"], "People");
    ASSERT_EQ(c1["requests"].size(), 1u) << final.dump();
    // The url went from "/users/1" to "/users/2" (B, round 1) to "/people/a" (A, round 2); the
    // method comes from B's round 2 edit of the same request.
    EXPECT_EQ(c1["requests"][0]["url"], "/people/a");
    EXPECT_EQ(c1["requests"][0]["method"], "POST");
    EXPECT_EQ(collection(const_cast<Json&>(final), "c3")["requests"][0]["id"], "r9");
    EXPECT_EQ(final["environments"][0]["vars"]["host"], "b");
    EXPECT_EQ(final["workspaceVariables"], Json::parse(R"([{"k": "w", "v": 3}])"));
    EXPECT_EQ(final["globalVariables"], Json::parse(R"([{"k": "g", "v": 1}])"));
    // Checks the stored row on A itself, so the move is seen in the table as well as in B's
    // assembled snapshot.
    EXPECT_EQ(a.rows("SELECT collection_id FROM requests WHERE id = 'r1'"), (std::vector<std::string>{"c2"}));
}

}  // namespace
}  // namespace quorvy::sync::cycle_testing
