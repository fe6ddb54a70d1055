// Collecting items, the sign-in check, queued-op counts and the moves and
// copies to this device.
#include "sync/moves/item_location.hpp"
#include "sync_moves/support.hpp"

namespace quorvy::sync::moves_testing {
namespace {

namespace il = item_location;

class Items : public MovesFixture {
protected:
    std::vector<std::string> ids(std::string_view scope, std::string_view ext, std::string_view root, bool tomb) {
        auto rows = db->with_conn([&](Connection& c) { return il::collect_item_rows(c, scope, ext, root, tomb); });
        EXPECT_TRUE(rows.has_value()) << rows.error();
        std::vector<std::string> out;
        if (rows)
            for (auto& r : *rows) out.push_back(r.id);
        return out;
    }
    using V = std::vector<std::string>;
};

TEST_F(Items, CollectsTreeAttachedAndBodyRowsRootFirst) {
    const std::string p = "personal:u1";
    board(p);
    // zz is the root so that root-first differs from id order.
    put("zz", p, "documents", "doc", std::nullopt, "{}");
    put("zz::body", p, "documents", "body", std::nullopt, "{}");
    put("zz::BODY", p, "documents", "body", std::nullopt, "{}");
    put("a", p, "documents", "folder", "zz", "{}");
    put("a1", p, "documents", "doc", "a", "{}", 1, true);  // tombstone
    put("a2", p, "documents", "doc", "a1", "{}");          // live child of a tombstone
    put("att", p, "documents", "note", std::nullopt, R"({"scope_id":"a"})");
    put("att-kid", p, "documents", "note", "att", "{}");  // attached rows do not extend the tree
    put("other-scope", "team:x", "documents", "doc", "zz", "{}");
    put("other-ext", p, "task-manager", "doc", "zz", "{}");
    put("cyc1", p, "documents", "doc", "cyc2", "{}");
    put("cyc2", p, "documents", "doc", "cyc1", "{}");

    EXPECT_EQ(ids(p, "task-manager", "B", false), (V{"B", "t1", "t2"}));
    EXPECT_EQ(ids(p, "documents", "zz", true), (V{"zz", "a", "a1", "a2", "att", "zz::BODY", "zz::body"}));
    EXPECT_EQ(ids(p, "documents", "zz", false), (V{"zz", "a", "a2", "att", "zz::BODY", "zz::body"}));
    EXPECT_EQ(ids(p, "documents", "cyc1", false), (V{"cyc1", "cyc2"}));
    EXPECT_EQ(ids("team:x", "documents", "zz", false), V{});
    EXPECT_EQ(ids(p, "task-manager", "zz", false), V{});

    // A tombstoned root: its live descendants come back, but not first.
    EXPECT_EQ(ids(p, "documents", "a1", false), V{"a2"});
    auto rows = db->with_conn([&](Connection& c) { return il::collect_item_rows(c, p, "documents", "a1", false); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(il::require_top_level(*rows, "a1").error(), "not_found");
    rows = db->with_conn([&](Connection& c) { return il::collect_item_rows(c, p, "documents", "a", false); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(il::require_top_level(*rows, "a").error(), "not_top_level");
    EXPECT_EQ(il::require_top_level({}, "a").error(), "not_found");
}

TEST_F(Items, RowFieldsAndRecordInput) {
    put("r", "personal:u1", "documents", "doc", std::nullopt, R"({"x":[1,2]})", 7, false, 40, 1234);
    put("k", "personal:u1", "documents", "doc", "r", R"("text")", 2, true, std::nullopt, 5);
    auto rows = db->with_conn([&](Connection& c) { return il::collect_item_rows(c, "personal:u1", "documents", "r", true); });
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    const auto& r = (*rows)[0];
    EXPECT_EQ(compact(r.data), R"({"x":[1,2]})");
    EXPECT_EQ(r.version, 7);
    EXPECT_EQ(r.updated_at, 1234);
    EXPECT_FALSE(r.deleted);
    EXPECT_FALSE(r.parent_id);
    EXPECT_TRUE((*rows)[1].deleted);
    EXPECT_EQ((*rows)[1].parent_id, "r");
    const auto in = il::record_input((*rows)[1]);
    EXPECT_EQ(in, (records::RecordInput{"k", "doc", "r", "a0", Json("text")}));
}

TEST_F(Items, SignInCheck) {
    EXPECT_EQ(il::signed_in_as(*engine, "U1").error(), "wrong_account");
    EXPECT_EQ(il::signed_in_as(*engine, "u1")->client_id, "client-1");
    engine::AuthCfg anonymous;
    anonymous.base_url = "http://x";
    ASSERT_TRUE(engine->set_auth(anonymous));
    EXPECT_EQ(il::signed_in_as(*engine, "u1").error(), "wrong_account");
    ASSERT_TRUE(engine->set_auth(std::nullopt));
    EXPECT_EQ(il::signed_in_as(*engine, "u1").error(), "signed_out");
    EXPECT_EQ(err("records_item_pending_ops", args({{"userId", "u1"}, {"extensionId", "x"}, {"rootId", "r"}})),
              "signed_out");
}

TEST_F(Items, PendingOpsCountLiveRowsOnly) {
    const std::string p = "personal:u1";
    board(p);
    put("t3", p, "task-manager", "task", std::nullopt, R"({"scope_id":"B"})", 1, true);
    queue(p, "B");
    queue(p, "B");
    queue(p, "t1");
    queue(p, "t3", "delete");
    queue("team:x", "t2");
    EXPECT_EQ(ok("records_item_pending_ops", args({{"userId", "u1"}, {"extensionId", "task-manager"}, {"rootId", "B"}})),
              J(R"({"pending":3})"));
    EXPECT_EQ(ok("records_item_pending_ops", args({{"userId", "u1"}, {"extensionId", "documents"}, {"rootId", "B"}})),
              J(R"({"pending":0})"));
    EXPECT_EQ(err("records_item_pending_ops", args({{"userId", "u2"}, {"extensionId", "x"}, {"rootId", "B"}})),
              "wrong_account");
    EXPECT_NE(err("records_item_pending_ops", args({{"userId", "u1"}, {"rootId", "B"}})).find("extensionId"),
              std::string::npos);
}

TEST_F(Items, MoveToDeviceQueuesOneDeletePerRowAndWakes) {
    const std::string p = "personal:u1";
    board(p);
    put("t3", p, "task-manager", "task", std::nullopt, R"({"scope_id":"B"})", 1, true);
    queue(p, "t1");
    queue(p, "t3", "delete");
    EXPECT_EQ(ok("records_move_to_device", args({{"userId", "u1"}, {"extensionId", "task-manager"}, {"rootId", "B"}})),
              J(R"({"moved":3})"));
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(column("SELECT id || ' ' || workspace_id || ' ' || version || ' ' || IFNULL(server_seq, '-') FROM "
                     "extension_documents ORDER BY id"),
              (V{"B device:u1 1 -", "t1 device:u1 1 -", "t2 device:u1 1 -", "t3 personal:u1 1 40"}));
    // The move is a write of each row, all with one stamp.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT updated_at) FROM extension_documents WHERE workspace_id = 'device:u1'"), 1);
    EXPECT_GT(count("SELECT MIN(updated_at) FROM extension_documents WHERE workspace_id = 'device:u1'"), 1000);
    // The queued upsert of t1 is gone; the deletes carry the versions as collected.
    EXPECT_EQ(column("SELECT workspace_id || ' ' || entity_id || ' ' || op || ' ' || fields || ' ' || "
                     "IFNULL(base_version, '-') FROM outbox ORDER BY seq"),
              (V{"personal:u1 t3 delete {\"set\":{},\"unset\":[]} 3", "personal:u1 B delete null 4",
                 "personal:u1 t1 delete null 2", "personal:u1 t2 delete null 5"}));
}

TEST_F(Items, CopiesQueueNothingAndDropQueuedOps) {
    const std::string p = "personal:u1";
    board(p);
    put("d", p, "documents", "doc", std::nullopt, "{}");
    put("d-gone", p, "documents", "doc", std::nullopt, "{}", 1, true);
    put("other", p, "calendar", "event", std::nullopt, "{}");
    queue(p, "t2");
    EXPECT_EQ(ok("records_copy_to_device", args({{"userId", "u1"}, {"extensionId", "task-manager"}, {"rootId", "B"}})),
              J(R"({"copied":3})"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM extension_documents WHERE workspace_id = 'device:u1' AND version = 1 AND "
                    "server_seq IS NULL"),
              3);
    EXPECT_EQ(woken.load(), 0);
    // Already on the device: not found there any more.
    EXPECT_EQ(err("records_copy_to_device", args({{"userId", "u1"}, {"extensionId", "task-manager"}, {"rootId", "B"}})),
              "not_found");

    EXPECT_EQ(ok("records_copy_cloud_to_device", args({{"userId", "u1"}})), J(R"({"copied":1})"));
    EXPECT_EQ(column("SELECT id FROM extension_documents WHERE workspace_id = 'personal:u1' ORDER BY id"),
              (V{"d-gone", "other"}));
    EXPECT_EQ(ok("records_copy_cloud_to_device", args({{"userId", "u1"}})), J(R"({"copied":0})"));
}

TEST_F(Items, DeviceMoveRefusalsAndAFailureOnTheLastRowChangeNothing) {
    const std::string p = "personal:u1";
    board(p);
    put("child", p, "task-manager", "task", "B", "{}");
    queue(p, "B");
    const auto before = everything();
    struct Case {
        const char* cmd;
        const char* user;
        const char* root;
        const char* error;
    };
    for (const Case& c : {Case{"records_move_to_device", "u2", "B", "wrong_account"},
                          Case{"records_move_to_device", "u1", "child", "not_top_level"},
                          Case{"records_copy_to_device", "u1", "child", "not_top_level"},
                          Case{"records_move_to_device", "u1", "nope", "not_found"}})
        EXPECT_EQ(err(c.cmd, args({{"userId", c.user}, {"extensionId", "task-manager"}, {"rootId", c.root}})), c.error)
            << c.cmd << " " << c.root;
    sql("CREATE TRIGGER fail_t2 BEFORE UPDATE OF workspace_id ON extension_documents WHEN OLD.id = 't2' "
        "BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    EXPECT_EQ(err("records_move_to_device", args({{"userId", "u1"}, {"extensionId", "task-manager"}, {"rootId", "B"}})),
              "disk is full");
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(woken.load(), 0);
}

}  // namespace
}  // namespace quorvy::sync::moves_testing
