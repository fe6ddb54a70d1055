// The atomic move of a device item into the personal cloud scope, against the
// stand-in sync service.
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "standins/sync_service/standin.hpp"
#include "sync/engine/push_drain.hpp"
#include "sync/records/store.hpp"
#include "sync_moves/support.hpp"

namespace quorvy::sync::moves_testing {
namespace {

using V = std::vector<std::string>;
using namespace std::chrono_literals;
constexpr std::string_view kD = "device:u1";

class CloudMove : public MovesFixture {
protected:
    void SetUp() override {
        MovesFixture::SetUp();
        svc.token("tok-1", "u1");
        sign_in("u1", svc.base());
    }
    Json item(std::string_view root = "B", std::string_view user = "u1") {
        return args({{"userId", user}, {"extensionId", "task-manager"}, {"rootId", root}});
    }
    std::vector<Json> pushes() {
        std::vector<Json> out;
        for (const auto& e : svc.journal())
            if (e.value("route", "") == "push") out.push_back(e);
        return out;
    }
    std::vector<std::string> rows() {
        return column("SELECT id || ' ' || workspace_id || ' ' || version || ' ' || IFNULL(server_seq, '-') FROM "
                      "extension_documents ORDER BY id");
    }
    std::vector<std::string> ops() {
        return column("SELECT workspace_id || ' ' || entity_id || ' ' || op || ' ' || IFNULL(base_version, '-') FROM "
                      "outbox ORDER BY seq");
    }
    // "id version server_seq deleted" of every entity the service holds for the user.
    std::vector<std::string> cloud() {
        std::vector<std::string> out;
        const Json state = svc.state("personal:u1");
        for (const auto& e : state["entities"])
            out.push_back(e["entity_id"].get<std::string>() + " " + std::to_string(e["version"].get<int>()) + " " +
                          std::to_string(e["server_seq"].get<int>()) + (e["deleted"].get<bool>() ? " deleted" : ""));
        return out;
    }

    quorvy::testing::SyncStandIn svc;
};

TEST_F(CloudMove, ABoardWithTwoTasksGoesInOneAtomicPush) {
    board(kD);
    EXPECT_EQ(ok("records_move_to_cloud", item()), J(R"({"moved":3})"));
    EXPECT_EQ(rows(), (V{"B personal:u1 1 1", "t1 personal:u1 1 2", "t2 personal:u1 1 3"}));
    EXPECT_EQ(ops(), V{});
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(cloud(), (V{"B 1 1", "t1 1 2", "t2 1 3"}));

    const auto sent = pushes();
    ASSERT_EQ(sent.size(), 1u);
    const Json& body = sent[0]["body"];
    std::vector<std::string> keys;
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (V{"client_id", "ops", "atomic"}));
    EXPECT_EQ(body["atomic"], true);
    EXPECT_EQ(body["client_id"], "client-1");
    ASSERT_EQ(body["ops"].size(), 3u);
    const Json& op = body["ops"][1];
    EXPECT_EQ(op["entity_type"], "extension_documents");
    EXPECT_EQ(op["entity_id"], "t1");
    EXPECT_EQ(op["op"], "upsert");
    EXPECT_TRUE(op["base_version"].is_null());
    EXPECT_EQ(compact(op["fields"]),
              R"({"set":{"scope_id":"B","title":"one","extension_id":"task-manager","record_type":"task","sort_key":"a0"},"unset":[]})");
    EXPECT_EQ(op["updated_at"], body["ops"][0]["updated_at"]);
}

TEST_F(CloudMove, EditsDeletesAndCreatesDuringThePushBecomeFollowUps) {
    board(kD);
    put("t0", kD, "task-manager", "task", std::nullopt, R"({"scope_id":"B"})", 6, true);  // old tombstone
    svc.faults(J(R"([{"match":{"route":"push"},"delay_ms":1500}])"));
    auto call = std::async(std::launch::async, [&] { return app.invoke("records_move_to_cloud", item()); });
    // The service has applied the batch and holds its answer back: edit meanwhile.
    for (int i = 0; i < 200 && pushes().empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(pushes().size(), 1u);
    sql("UPDATE extension_documents SET data = '{\"scope_id\":\"B\",\"title\":\"edited\"}', updated_at = 2000 "
        "WHERE id = 't1'");
    sql("UPDATE extension_documents SET deleted = 1, updated_at = 2000 WHERE id = 't2'");
    put("t4", kD, "task-manager", "task", std::nullopt, R"({"scope_id":"B","title":"new"})", 1, false, std::nullopt);
    auto answer = call.get();
    ASSERT_TRUE(answer.ok) << compact(answer.value);
    EXPECT_EQ(answer.value, J(R"({"moved":5})"));
    EXPECT_EQ(rows(), (V{"B personal:u1 1 1", "t0 personal:u1 1 -", "t1 personal:u1 1 -", "t2 personal:u1 1 -",
                         "t4 personal:u1 1 -"}));
    EXPECT_EQ(ops(), (V{"personal:u1 t1 upsert 1", "personal:u1 t2 delete 1", "personal:u1 t4 upsert -"}));
    EXPECT_EQ(column("SELECT fields FROM outbox WHERE entity_id = 't1'"),
              V{R"({"set":{"scope_id":"B","title":"edited","extension_id":"task-manager","record_type":"task","sort_key":"a0"},"unset":[]})"});
    EXPECT_EQ(woken.load(), 1);
}

// The move to this device deletes the cloud's copy and the move back writes this device's copy as of then,
// so a rename another device made in the cloud before them loses to both. The outcome must not depend on
// whether the deletes reached the service before the move back.
TEST_F(CloudMove, ARoundTripWritesThisDevicesCopyWhetherOrNotItsDeletesWentOut) {
    for (const bool deletes_first : {false, true}) {
        SCOPED_TRACE(deletes_first ? "deletes pushed before the move back" : "deletes still queued");
        svc.control("POST", "reset");
        svc.token("tok-1", "u1");
        sql("DELETE FROM extension_documents");
        sql("DELETE FROM outbox");
        board(kD);
        ASSERT_EQ(ok("records_move_to_cloud", item()), J(R"({"moved":3})"));

        engine::AuthCfg other;
        other.token = common::SecretBytes(std::string_view("tok-1"));
        other.base_url = svc.base();
        other.client_id = "client-2";
        other.user_id = "u1";
        const CloudTarget elsewhere = CloudTarget::new_personal(std::move(other));
        const Mutation rename{1, "personal:u1", "extension_documents", "t1", "upsert",
                              J(R"({"set":{"title":"other"},"unset":[]})"), 0, store::now_ms()};
        auto renamed = elsewhere.push_atomic({elsewhere.to_wire_op(rename)}, false);
        ASSERT_TRUE(renamed.has_value());
        ASSERT_EQ(renamed->results.at(0).status, "ok");

        ASSERT_EQ(ok("records_move_to_device", item()), J(R"({"moved":3})"));
        if (deletes_first) {
            const CloudTarget own = CloudTarget::new_personal(*engine->auth());
            ASSERT_TRUE(engine::drain_outbox(app.app(), own, "personal:u1", engine::kPushBatchLimit, false));
            EXPECT_EQ(ops(), V{});
        }
        svc.clear_journal();
        EXPECT_EQ(ok("records_move_to_cloud", item()), J(R"({"moved":3})"));
        const auto sent = pushes();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_GT(sent[0]["body"]["ops"][1]["updated_at"].get<std::int64_t>(), rename.created_at - 1);

        std::map<std::string, std::string> titles;
        const Json state = svc.state("personal:u1");
        for (const auto& e : state["entities"])
            if (!e["deleted"].get<bool>()) titles[e["entity_id"].get<std::string>()] = e["data"].value("title", "");
        EXPECT_EQ(titles, (std::map<std::string, std::string>{{"B", "Plan"}, {"t1", "one"}, {"t2", "two"}}));
        EXPECT_EQ(column("SELECT workspace_id || ' ' || json_extract(data, '$.title') FROM extension_documents "
                         "WHERE id = 't1'"),
                  V{"personal:u1 one"});
        EXPECT_EQ(ops(), V{});
    }
}

TEST_F(CloudMove, RefusalsAndAnswersWithoutProofLeaveTheItemOnTheDevice) {
    board(kD);
    struct Case {
        const char* name;
        std::string setup;  // faults, or "read_only" / "old_server"
        std::string failure;  // empty: a refused answer
        std::string refused;
    };
    const Case cases[] = {
        {"read-only scope", "read_only", "", "read_only"},
        {"all atomic_batch_rejected",
         R"([{"match":{"route":"push"},"json":{"results":[{"entity_id":"B","status":"error","error":"atomic_batch_rejected"},{"entity_id":"t1","status":"error"}],"atomic_rejected":true}}])",
         "", "rejected"},
        {"one real reason",
         R"([{"match":{"route":"push"},"json":{"results":[{"entity_id":"B","status":"error","error":"atomic_batch_rejected"},{"entity_id":"t1","status":"error","error":"refused:quota"}],"atomic_rejected":true}}])",
         "", "quota"},
        {"old server", "old_server", "server_without_atomic", ""},
        {"a missing ack", R"([{"match":{"route":"push"},"results_limit":2}])", "missing_ack:t2", ""},
        {"a refused ack",
         R"([{"match":{"route":"push"},"json":{"results":[{"entity_id":"B","status":"ok"},{"entity_id":"t1","status":"nope"},{"entity_id":"t2","status":"ok"}],"atomic_rejected":false}}])",
         "", "rejected"},
        {"500", R"([{"match":{"route":"push"},"status":500,"json":{"error":"boom"}}])",
         R"(server:Server("500 Internal Server Error: {\"error\": \"boom\"}"))", ""},
        {"422", R"([{"match":{"route":"push"},"status":422,"body":"bad\nop"}])",
         R"(server:Rejected { status: 422, message: "422 Unprocessable Entity: bad\nop" })", ""},
        {"401", R"([{"match":{"route":"push"},"status":401}])", "server:Auth", ""},
        {"dropped", R"([{"match":{"route":"push"},"drop":true}])", "offline", ""},
    };
    const auto before = everything();
    for (const auto& c : cases) {
        svc.control("POST", "reset");
        svc.token("tok-1", "u1");
        if (c.setup == "read_only")
            svc.config(J(R"({"read_only_scopes":["personal:u1"]})"));
        else if (c.setup == "old_server")
            svc.config(J(R"({"atomic_supported":false})"));
        else
            svc.faults(J(c.setup));
        auto r = app.invoke("records_move_to_cloud", item());
        if (c.failure.empty()) {
            EXPECT_TRUE(r.ok) << c.name;
            Json expected = Json::object();
            expected["moved"] = 0;
            expected["refused"] = c.refused;
            EXPECT_EQ(r.value, expected) << c.name;
        } else {
            EXPECT_FALSE(r.ok) << c.name;
            EXPECT_EQ(r.value, Json(c.failure)) << c.name;
        }
        EXPECT_EQ(everything(), before) << c.name;
        EXPECT_EQ(pushes().size(), 1u) << c.name;
    }
    EXPECT_EQ(woken.load(), 0);
}

TEST_F(CloudMove, BackToTheCloudBeforeTheDeviceMovesDeletesWentOutDropsThem) {
    board(kD);
    ASSERT_EQ(ok("records_move_to_cloud", item()), J(R"({"moved":3})"));
    // To the device (a delete queued per row for the cloud copy) and back before the personal task pushed:
    // those deletes address the copy the move just replaced and must not follow it.
    ASSERT_EQ(ok("records_move_to_device", item()), J(R"({"moved":3})"));
    EXPECT_EQ(ops(), (V{"personal:u1 B delete 1", "personal:u1 t1 delete 1", "personal:u1 t2 delete 1"}));
    EXPECT_EQ(ok("records_move_to_cloud", item()), J(R"({"moved":3})"));
    EXPECT_EQ(ops(), V{});
    EXPECT_EQ(rows(), (V{"B personal:u1 2 4", "t1 personal:u1 2 5", "t2 personal:u1 2 6"}));
    EXPECT_EQ(cloud(), (V{"B 2 4", "t1 2 5", "t2 2 6"}));
}

TEST_F(CloudMove, OfflineThenARetryMovesIt) {
    board(kD);
    sign_in("u1", "http://127.0.0.1:1");
    EXPECT_EQ(err("records_move_to_cloud", item()), "offline");
    sign_in("u1", svc.base());
    EXPECT_EQ(rows(), (V{"B device:u1 4 40", "t1 device:u1 2 40", "t2 device:u1 5 40"}));
    EXPECT_EQ(ok("records_move_to_cloud", item()), J(R"({"moved":3})"));
    EXPECT_EQ(rows(), (V{"B personal:u1 1 1", "t1 personal:u1 1 2", "t2 personal:u1 1 3"}));
}

TEST_F(CloudMove, BadInputSendsNothingAndMovesNothing) {
    board(kD);
    put("child", kD, "task-manager", "task", "B", "{}");
    put("gone", kD, "task-manager", "board", std::nullopt, "{}", 1, true);
    put("big", kD, "task-manager", "board", std::nullopt, R"({"blob":")" + std::string(250000, 'x') + R"("})");
    put("many", kD, "task-manager", "board", std::nullopt, "{}");
    for (int i = 0; i < 500; ++i)
        put("many-" + std::to_string(1000 + i), kD, "task-manager", "task", "many", "{}");
    put("P", "personal:u1", "task-manager", "board", std::nullopt, "{}");
    const auto before = everything();
    const std::pair<Json, std::string> cases[] = {
        {item("B", "u2"), "wrong_account"},
        {item("nope"), "not_found"},
        {item("gone"), "not_found"},
        {item("P"), "not_found"},
        {item("child"), "not_top_level"},
        {item("many"), "too_many_records:501:500"},
        {item("big"), "too_large:big"},
    };
    for (const auto& [a, text] : cases) EXPECT_EQ(err("records_move_to_cloud", a), text) << compact(a);
    ASSERT_TRUE(engine->set_auth(std::nullopt));
    EXPECT_EQ(err("records_move_to_cloud", item()), "signed_out");
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(pushes().size(), 0u);
    EXPECT_EQ(svc.state("personal:u1")["entities"].size(), 0u);

    // 500 rows and a field set of exactly 250,000 bytes are within the limits.
    sign_in("u1", svc.base());
    sql("DELETE FROM extension_documents WHERE id = 'many-1000'");
    EXPECT_EQ(ok("records_move_to_cloud", item("many")), J(R"({"moved":500})"));
    const std::string fill(250000 - std::string(R"({"set":{"blob":"","extension_id":"task-manager","record_type":"board","sort_key":"a0"},"unset":[]})").size(), 'y');
    sql("UPDATE extension_documents SET data = '{\"blob\":\"" + fill + "\"}' WHERE id = 'big'");
    EXPECT_EQ(ok("records_move_to_cloud", item("big")), J(R"({"moved":1})"));
}

TEST_F(CloudMove, ALocalCommitFailureAfterTheServiceAppliedSaysSoAndARetryConverges) {
    board(kD);
    sql("CREATE TRIGGER fail_rehome BEFORE UPDATE OF workspace_id ON extension_documents WHEN OLD.id = 't2' "
        "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    const auto before = everything();
    const std::string e = err("records_move_to_cloud", item());
    EXPECT_EQ(e,
              "cloud_holds_item: the cloud now holds the item, but this device could not record the move (disk I/O "
              "error); repeat the move to finish it");
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(woken.load(), 0);
    EXPECT_EQ(cloud(), (V{"B 1 1", "t1 1 2", "t2 1 3"}));
    // The versions the service applied are kept in the account database, so a restart does not lose them.
    EXPECT_EQ(column("SELECT workspace_id || ' ' || entity_id || ' ' || version FROM applied_moves ORDER BY entity_id"),
              (V{"personal:u1 B 1", "personal:u1 t1 1", "personal:u1 t2 1"}));

    sql("DROP TRIGGER fail_rehome");
    EXPECT_EQ(ok("records_move_to_cloud", item()), J(R"({"moved":3})"));
    // The retry updated the records the service already held, over their versions.
    const auto sent = pushes();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& op : sent[1]["body"]["ops"]) EXPECT_EQ(op["base_version"], 1) << compact(op);
    EXPECT_EQ(cloud(), (V{"B 2 4", "t1 2 5", "t2 2 6"}));
    EXPECT_EQ(rows(), (V{"B personal:u1 2 4", "t1 personal:u1 2 5", "t2 personal:u1 2 6"}));
    EXPECT_EQ(ops(), V{});
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(column("SELECT COUNT(*) FROM applied_moves"), V{"0"});
}

}  // namespace
}  // namespace quorvy::sync::moves_testing
