#include <gtest/gtest.h>

#include "support.hpp"
#include "sync/engine/push_drain.hpp"

namespace quorvy::sync {
namespace {

using namespace push_testing;

// What the drain reported, in order.
class RecordingEvents final : public engine::PushEvents {
public:
    // Flattened to one text such as "personal:u1 pushing 200", so a whole run can be compared as a
    // list.
    void status(std::string_view scope, std::string_view state, std::int64_t pending) override {
        statuses.push_back(std::string(scope) + " " + std::string(state) + " " + std::to_string(pending));
    }
    void emit(const std::string& event, const Json& payload) override { events.emplace_back(event, payload); }
    // Keeps the order in which the events of that name were emitted.
    std::vector<Json> named(const std::string& name) const {
        std::vector<Json> out;
        for (const auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
    std::vector<std::string> statuses;
    std::vector<std::pair<std::string, Json>> events;
};

class Drain : public ::testing::Test {
protected:
    // The drain works on a SyncDb and not on a bare connection, so the opened connection is moved
    // into one together with its path and user.
    void SetUp() override {
        auto conn = testing::open_ok(dir.path() / "users" / "u1" / "quorvy.db");
        db.emplace(OpenDb{dir.path() / "users" / "u1" / "quorvy.db", DbTarget::user("u1"), std::move(conn)});
    }
    // Runs the body on the database's own connection. The body returns nothing; the result tells
    // only whether the connection could be used.
    template <class F>
    auto sql(F&& body) {
        return db->with_conn([&](Connection& c) -> std::expected<void, std::string> {
            body(c);
            return {};
        });
    }
    void exec(const std::string& text) {
        ASSERT_TRUE(sql([&](Connection& c) { testing::exec(c, text); }).has_value());
    }
    std::int64_t count(const std::string& text) {
        // Starts at -1, so a query that never ran cannot pass for an expected count of 0.
        std::int64_t n = -1;
        (void)sql([&](Connection& c) { n = testing::count(c, text); });
        return n;
    }
    std::vector<std::string> column(const std::string& text) {
        std::vector<std::string> out;
        (void)sql([&](Connection& c) { out = testing::column(c, text); });
        return out;
    }
    // n collection upserts of scope `ws`, each with its local row.
    void queue_collections(int n, const std::string& ws = "personal:u1", std::size_t pad = 0,
                           const std::string& prefix = "c") {
        (void)sql([&](Connection& c) {
            // One transaction for the whole batch, so that hundreds of inserts do not each commit
            // on their own.
            testing::exec(c, "BEGIN");
            for (int i = 0; i < n; ++i) {
                const std::string id = prefix + std::to_string(i);
                testing::exec(c, "INSERT INTO collections (id, workspace_id, data, sort_key, updated_at) VALUES ('" + id +
                                     "', '" + ws + "', '{}', 'k" + std::to_string(i) + "', 0)");
                testing::exec(c, "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, "
                                 "created_at) VALUES ('" + ws + "', 'collections', '" + id +
                                     "', 'upsert', '{\"set\":{\"name\":\"" + std::string(pad, 'p') +
                                     "\"},\"unset\":[]}', NULL, 1)");
            }
            testing::exec(c, "COMMIT");
        });
    }
    // The vault flag picks the batch limit and is also passed on, since the drain treats some
    // failures differently there.
    TargetResult<engine::DrainOutcome> drain(const CloudTarget& target, const std::string& scope, bool vault = false) {
        engine::SyncDbAccess access(*db);
        return engine::drain_outbox(access, target, scope, events,
                                    vault ? engine::kVaultPushBatchLimit : engine::kPushBatchLimit, vault);
    }
    CloudTarget personal() { return CloudTarget::new_personal(service.auth()); }
    CloudTarget vault() { return CloudTarget::new_vault(service.auth()); }

    // Members are destroyed in reverse order, so the database goes before the directory that holds
    // its file.
    testing::TempDir dir;
    std::optional<SyncDb> db;
    StandIn service;
    RecordingEvents events;
};

// With nothing queued there must be no request and no status event, not even one with a count of
// 0.
TEST_F(Drain, EmptyOutboxSendsNothing) {
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_FALSE(r->pushed);
    EXPECT_TRUE(events.statuses.empty());
    EXPECT_TRUE(service.push_sizes().empty());
}

// The limit is 200 ops a push, and one drain goes on until the queue is empty.
TEST_F(Drain, FourHundredFiftyOpsGoAsTwoHundredTwoHundredFifty) {
    queue_collections(450);
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_TRUE(r->pushed);
    EXPECT_FALSE(r->deferred);
    EXPECT_EQ(service.push_sizes(), (std::vector<std::size_t>{200, 200, 50}));
    // The number in a status is the size of the batch being sent, not what is left in the queue.
    EXPECT_EQ(events.statuses, (std::vector<std::string>{"personal:u1 pushing 200", "personal:u1 pushing 200",
                                                         "personal:u1 pushing 50"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    // A missing base and an answer of version 1 make a clean ack, so the order number is stored as
    // well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE version = 1 AND server_seq > 0"), 450);
    // The ops were numbered from 1, so the last of 450 leaves 450 here.
    EXPECT_EQ(column("SELECT last_acked_outbox_seq FROM sync_state WHERE workspace_id = 'personal:u1'"),
              (std::vector<std::string>{"450"}));
    // The sort key travels with the op, so the service's copy keeps the order.
    auto state = service.control("GET", "state?scope=personal:u1");
    // The queued fields set only the name, so the sort key has to come from the local row.
    EXPECT_EQ(state.dump().find("\"sort_key\":\"k7\"") != std::string::npos, true) << state.dump().substr(0, 300);
}

// Each name is a million bytes long. Two such ops fit into one push and a third does not, although
// the count is far below 200.
TEST_F(Drain, LargeOpsShareTheByteBudget) {
    queue_collections(3, "personal:u1", 1'000'000);
    ASSERT_TRUE(drain(personal(), "personal:u1").has_value());
    EXPECT_EQ(service.push_sizes(), (std::vector<std::size_t>{2, 1}));
}

// Each refusal halves the batch, rounding down: 200, 100, 50, 25, 12, 6, 3, 1. That uses up the
// eight scripted answers. A single op cannot be split, so c0 is parked and the other 199 go out
// together, back under the normal limit.
TEST_F(Drain, TooLargeSplitsDownToOneAndThenParks) {
    queue_collections(200);
    service.faults(J(R"([{"match":{"route":"push"},"status":413,"times":8}])"));
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(service.push_sizes(), (std::vector<std::size_t>{200, 100, 50, 25, 12, 6, 3, 1, 199}));
    EXPECT_EQ(column("SELECT entity_id || ' ' || http_status FROM outbox_parked"),
              (std::vector<std::string>{"c0 413"}));
    auto rejected = events.named("sync:rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["httpStatus"], 413);
    EXPECT_EQ(rejected[0]["rejected"].size(), 1u);
    EXPECT_EQ(rejected[0]["rejected"][0]["entityId"], "c0");
    EXPECT_TRUE(rejected[0]["rejected"][0]["error"].get<std::string>().starts_with("413 Payload Too Large: "))
        << rejected[0].dump();
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

// Outside the vault a 404 parks the whole batch at once and reports it in a single event. In the
// vault it is an error of the drain, and the ops stay queued.
TEST_F(Drain, NotFoundParksOutsideTheVaultAndFailsInIt) {
    queue_collections(30);
    service.faults(J(R"([{"match":{"route":"push"},"status":404,"json":{"error":"gone"}}])"));
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_parked WHERE http_status = 404 AND reason = "
                    "'404 Not Found: {\"error\": \"gone\"}'"),
              30);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    auto rejected = events.named("sync:rejected");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]["rejected"].size(), 30u);
    EXPECT_EQ(rejected[0]["workspaceId"], "personal:u1");

    queue_collections(5, "vault:u1", 0, "v");
    service.faults(J(R"([{"match":{"route":"push"},"status":404}])"));
    auto v = drain(vault(), "vault:u1", true);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'vault:u1'"), 5);
    // Still the 30 of the personal scope, so none of the vault's ops were parked.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_parked"), 30);
}

// The drain itself succeeds and hands the error over in deferred. The ops are neither parked nor
// removed, so they can be sent again later.
TEST_F(Drain, ForbiddenHoldsTheOpsAndDefersTheError) {
    queue_collections(3);
    service.faults(J(R"([{"match":{"route":"push"},"status":403}])"));
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->pushed);
    ASSERT_TRUE(r->deferred.has_value());
    EXPECT_EQ(r->deferred->display(), "server: 403 Forbidden: {\"error\": \"scripted\"}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_parked"), 0);
}

// The same 409 is held and deferred for the vault but ends the drain of the personal scope with an
// error. Neither case loses an op.
TEST_F(Drain, ConflictHoldsTheVaultAndFailsOtherScopes) {
    queue_collections(2, "vault:u1", 0, "v");
    queue_collections(2, "personal:u1");
    // Two times, one for each drain below.
    service.faults(J(R"([{"match":{"route":"push"},"status":409,"times":2}])"));
    auto v = drain(vault(), "vault:u1", true);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->deferred.has_value());
    auto p = drain(personal(), "personal:u1");
    ASSERT_FALSE(p.has_value());
    EXPECT_TRUE(p.error().display().starts_with("server: 409 Conflict: ")) << p.error().display();
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 4);
}

// Without this stop the drain would send the same four ops over and over, as none of them ever
// leaves the queue.
TEST_F(Drain, AnAnswerThatSettlesNothingEndsTheDrain) {
    queue_collections(4);
    service.faults(J(R"([{"match":{"route":"push"},"json":{"results":[],"max_seq":0}}])"));
    auto r = drain(personal(), "personal:u1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "server: push answer acknowledged none of 4 ops");
    EXPECT_EQ(service.push_sizes(), (std::vector<std::size_t>{4}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 4);
}

// The first answer covers two of five ops. The other three stay queued and go out in a second
// push; the limit applies to one answer only, so that push is settled in full.
TEST_F(Drain, PartialAnswersResendTheRestInTheSameDrain) {
    queue_collections(5);
    service.faults(J(R"([{"match":{"route":"push"},"results_limit":2}])"));
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(service.push_sizes(), (std::vector<std::size_t>{5, 3}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

// A failed connection is told apart from an answer with an error status: it counts as offline, and
// nothing is removed from the queue.
TEST_F(Drain, UnreachableServiceLeavesTheOutboxAlone) {
    queue_collections(2);
    engine::AuthCfg auth = service.auth();
    auth.base_url = "http://127.0.0.1:1";
    auto r = drain(CloudTarget::new_personal(auth), "personal:u1");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_offline());
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
}

TEST_F(Drain, RefusedOpsAreReportedAndTheirRowsMarkedStale) {
    service.control("POST", "config", J(R"({"read_only_scopes":["personal:u1"]})"));
    queue_collections(2);
    exec("UPDATE collections SET server_seq = 40");
    // The cursor 60 lies past the rows' number 40, so a rewind would show up as 39.
    exec("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('personal:u1', 'cloud', '60')");
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto rejected = events.named("sync:rejected");
    ASSERT_EQ(rejected.size(), 1u);
    // The service answered the push and refused each op in it, so the event has no httpStatus,
    // unlike those for a 413 or a 404.
    EXPECT_EQ(rejected[0].dump(),
              R"({"workspaceId":"personal:u1","rejected":[{"entityId":"c0","entityType":"collections","error":"read_only"},{"entityId":"c1","entityType":"collections","error":"read_only"}]})");
    // read_only leaves the rows as they were.
    EXPECT_EQ(count("SELECT COUNT(*) FROM collections WHERE server_seq = 40"), 2);
    EXPECT_EQ(column("SELECT pull_cursor FROM sync_state WHERE target = 'cloud'"), (std::vector<std::string>{"60"}));
    // Refused ops leave the queue, so they are not sent again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

// Numbers are compared with their sign, so 1500 wins over -4000. The 90000 belongs to an op that
// ended in an error and is left out.
TEST_F(Drain, ClockSkewReportsTheLargestOfTheAcceptedOps) {
    queue_collections(3);
    service.faults(J(R"([{"match":{"route":"push"},"json":{"results":[
        {"entity_id":"c0","status":"ok","version":1,"server_seq":1,"clock_skew_ms":1500},
        {"entity_id":"c1","status":"ok","version":1,"server_seq":2,"clock_skew_ms":-4000},
        {"entity_id":"c2","status":"error","error":"x","clock_skew_ms":90000}]}}])"));
    ASSERT_TRUE(drain(personal(), "personal:u1").has_value());
    auto skew = events.named("sync:clock-skew");
    ASSERT_EQ(skew.size(), 1u);
    EXPECT_EQ(skew[0].dump(), R"({"workspaceId":"personal:u1","clockSkewMs":1500})");
}

TEST_F(Drain, MergedFieldsRewriteTheRowAndAreAnnounced) {
    // A later write of the name reaches the service first; this device's older edit then conflicts.
    exec("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('m0', 'personal:u1', '{}', 0)");
    // The base is inserted as SQL text, so a caller can pass NULL as well as a number.
    auto queue = [&](const std::string& name, const std::string& base, const std::string& created) {
        exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES "
             "('personal:u1', 'collections', 'm0', 'upsert', '{\"set\":{\"name\":\"" + name +
             "\"},\"unset\":[]}', " + base + ", " + created + ")");
    };
    // The far larger created_at makes this write win over the one queued second. Its ack brings
    // the service's copy to version 1.
    queue("newer", "NULL", "99999999999999");
    ASSERT_TRUE(drain(personal(), "personal:u1").has_value());
    // Base 0 is behind version 1, so the service merges and answers with version 2 and the newer
    // name.
    queue("old", "0", "2");
    auto r = drain(personal(), "personal:u1");
    ASSERT_TRUE(r.has_value()) << r.error().display();
    auto applied = events.named("sync:remote-applied");
    // Only the second drain rewrites a row, so there is one event although two drains ran.
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].dump(), R"({"workspaceId":"personal:u1","entityIds":["m0"]})");
    // Merged: the row waits, marked stale, for the pull to bring the service's copy.
    EXPECT_EQ(column("SELECT data || ' ' || version || ' ' || server_seq FROM collections WHERE id = 'm0'"),
              (std::vector<std::string>{R"({"name":"newer"} 2 0)"}));
}

}  // namespace
}  // namespace quorvy::sync
