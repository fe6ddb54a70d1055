// Moving the signed-out scope's records into a signed-in personal scope, and
// the id re-keying toolkit behind it.
#include <regex>

#include "sync/moves/id_remap.hpp"
#include "sync/records/store.hpp"
#include "sync_ext/support.hpp"

namespace quorvy::sync::ext_testing {
namespace {

using records::IdRemap;

// A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8, 9,
// a or b.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(IdRemapToolkit, CompanionsPlanningAndRewrites) {
    IdRemap remap;
    // Asking for the companion first also plans an id for its owner "X". Either order must give
    // the same pair, since records can be met in any order.
    const auto body = records::allocate_migrated_id("X::body", remap);
    ASSERT_TRUE(body);
    const auto owner = records::allocate_migrated_id("X", remap);
    ASSERT_TRUE(owner);
    EXPECT_TRUE(std::regex_match(*owner, kUuid)) << *owner;
    EXPECT_EQ(*body, *owner + "::body");
    // A repeated request returns the planned id, so that all references to one record agree.
    EXPECT_EQ(*records::allocate_migrated_id("X", remap), *owner);

    // With nothing before the suffix the owner is the empty string, which is planned like any
    // other id.
    const auto bare = records::allocate_migrated_id("::body", remap);
    ASSERT_TRUE(bare);
    ASSERT_TRUE(remap.planned.contains(""));
    EXPECT_EQ(*bare, remap.planned.at("") + "::body");
    EXPECT_TRUE(std::regex_match(remap.planned.at(""), kUuid));

    // Y::body moves, Y is only planned.
    const auto ybody = records::allocate_migrated_id("Y::body", remap);
    ASSERT_TRUE(ybody);
    // Filled in after planning because the two sets differ: "Y" has a planned id through its
    // companion but no record of its own that moves.
    remap.migrating = {"X", "X::body", "Y::body"};
    const std::string v = remap.planned.at("Y");
    // A reference changes only if its target is moving. "Y" is planned but stays behind, so a
    // parent link to it is left as it was.
    EXPECT_EQ(remap.remap_ref(std::string("Y")), "Y");
    EXPECT_EQ(remap.remap_ref(std::string("X")), *owner);
    EXPECT_EQ(remap.remap_ref(std::nullopt), std::nullopt);
    EXPECT_EQ(remap.remap_ref(std::string("unplanned")), "unplanned");
    // Inside data the rule is wider: a string value equal to a planned id is replaced, even "Y",
    // which is not migrating. Object keys, numbers, nulls and unplanned strings stay as they are.
    EXPECT_EQ(compact(records::rewrite_json_ids(J(R"({"a":"Y","Y":["Y",1,"x",{"k":"X::body"}],"n":null})"), remap)),
              R"({"a":")" + v + R"(","Y":[")" + v + R"(",1,"x",{"k":")" + *body + R"("}],"n":null})");
}

// Seeds records in the signed-out scope, moves them in one transaction, and reads back rows whose
// ids cannot be known beforehand.
class Migration : public DbFixture {
protected:
    void put(const RecordInput& r, std::string_view scope = "personal:local") {
        ASSERT_EQ(upsert_json(scope, "e", r).find("error"), std::string::npos) << r.id;
    }
    // Commits only on success. On an error the transaction goes out of scope uncommitted, and the
    // refused targets below rely on that leaving the database as it was.
    std::expected<std::uint64_t, std::string> migrate(std::string_view to) {
        auto tx = store::Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        auto n = records::personal_migrate_local_scope_in(conn, to);
        if (n) {
            if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        }
        return n;
    }
    // New ids are random, so a moved record is found by content that the move keeps. The condition
    // must match exactly one row, or the test would follow the wrong record.
    std::string id_where(const std::string& condition) {
        auto ids = column("SELECT id FROM extension_documents WHERE " + condition);
        EXPECT_EQ(ids.size(), 1u) << condition;
        return ids.empty() ? "" : ids[0];
    }
    // One row as text, with "-" for a missing parent and "NULL" for a missing server_seq, since a
    // bare NULL would blank the whole line.
    std::string row(const std::string& id) {
        auto r = column("SELECT workspace_id || ' ' || IFNULL(parent_id, '-') || ' ' || data || ' ' || version || ' ' || "
                        "deleted || ' ' || IFNULL(server_seq, 'NULL') FROM extension_documents WHERE id = '" + id + "'");
        return r.empty() ? "<none>" : r[0];
    }
};

TEST_F(Migration, RecordsAndTheirQueuedOpsMoveUnderNewIds) {
    put(rec("X", "doc", R"({"title":"x"})"));
    put(rec("X::body", "body", R"({"scope_id":"X"})", "X"));
    put(rec("B", "task", R"({"scope_id":"A","n":1})", "A"));  // queued before its parent
    put(rec("A", "board", "{}"));
    // Neither reference may change: "outside" is no record here, and the scope_id is a number, not
    // a string.
    put(rec("C", "task", R"({"scope_id":5})", "outside"));
    // A companion whose owner "Y" has no record. It still gets the form of a new UUID plus
    // "::body".
    put(rec("Y::body", "body", "{}"));
    put(rec("T", "task", "{}"));
    ASSERT_TRUE(records::tombstone_extension_record(conn, "personal:local", "e", "T"));
    // Refers to "A" from a scope that is not moving, so both its row and its queued operation must
    // keep the old id.
    put(rec("keep", "task", R"({"scope_id":"A"})"), "personal:other");
    // Gives "A" a server history that the move must reset, and queues two unusual operations: one
    // for another entity type, and one for "B" whose fields are not JSON.
    exec("UPDATE extension_documents SET server_seq = 9, version = 4 WHERE id = 'A';"
         "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES "
         "('personal:local', 'collections', 'c1', 'upsert', '{}', NULL, 1),"
         "('personal:local', 'extension_documents', 'B', 'upsert', 'not json A', 3, 1)");

    auto moved = migrate("personal:u1");
    ASSERT_TRUE(moved) << moved.error();
    // Seven records: X, X::body, B, A, C, Y::body and T. The tombstone counts too.
    EXPECT_EQ(*moved, 7u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM extension_documents WHERE workspace_id = 'personal:local'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'personal:local'"), 0);

    const std::string u = id_where("record_type = 'doc'");
    const std::string a = id_where("record_type = 'board'");
    const std::string b = id_where("data LIKE '%\"n\":1%'");
    const std::string c = id_where("parent_id = 'outside'");
    const std::string t = id_where("deleted = 1");
    // Both companions have this type, but X::body has a parent, which leaves Y::body.
    const std::string ybody = id_where("record_type = 'body' AND parent_id IS NULL");
    for (const auto& id : {u, a, b, c, t}) EXPECT_TRUE(std::regex_match(id, kUuid)) << id;
    ASSERT_TRUE(ybody.ends_with("::body"));
    EXPECT_TRUE(std::regex_match(ybody.substr(0, 36), kUuid));
    EXPECT_EQ(row(u + "::body"), "personal:u1 " + u + R"( {"scope_id":")" + u + R"("} 1 0 NULL)");
    EXPECT_EQ(row(b), "personal:u1 " + a + R"( {"scope_id":")" + a + R"(","n":1} 1 0 NULL)");
    // "A" had version 4 and server_seq 9. Under its new id it starts again at version 1 with no
    // server_seq.
    EXPECT_EQ(row(a), "personal:u1 - {} 1 0 NULL");
    EXPECT_EQ(row(c), R"(personal:u1 outside {"scope_id":5} 1 0 NULL)");
    EXPECT_EQ(row(t), "personal:u1 - {} 1 1 NULL");
    EXPECT_EQ(row("keep"), R"(personal:other - {"scope_id":"A"} 1 0 NULL)");

    // Operations keep their place in the queue while scope and ids change. "B" still precedes its
    // parent "A", but names its new id. The "collections" row changes scope and keeps its own id.
    // For the unreadable row the entity id is replaced, and its fields and base version 3 stay.
    EXPECT_EQ(outbox(), (std::vector<std::string>{
        "personal:u1 " + u + R"( upsert {"set":{"title":"x","extension_id":"e","record_type":"doc"},"unset":[]} NULL)",
        "personal:u1 " + u + R"(::body upsert {"set":{"scope_id":")" + u + R"(","extension_id":"e","record_type":"body","parent_uid":")" + u + R"("},"unset":[]} NULL)",
        "personal:u1 " + b + R"( upsert {"set":{"scope_id":")" + a + R"(","n":1,"extension_id":"e","record_type":"task","parent_uid":")" + a + R"("},"unset":[]} NULL)",
        "personal:u1 " + a + R"( upsert {"set":{"extension_id":"e","record_type":"board"},"unset":[]} NULL)",
        "personal:u1 " + c + R"( upsert {"set":{"scope_id":5,"extension_id":"e","record_type":"task","parent_uid":"outside"},"unset":[]} NULL)",
        "personal:u1 " + ybody + R"( upsert {"set":{"extension_id":"e","record_type":"body"},"unset":[]} NULL)",
        "personal:u1 " + t + R"( upsert {"set":{"extension_id":"e","record_type":"task"},"unset":[]} NULL)",
        "personal:u1 " + t + " delete null 1",
        R"(personal:other keep upsert {"set":{"scope_id":"A","extension_id":"e","record_type":"task"},"unset":[]} NULL)",
        "personal:u1 c1 upsert {} NULL",
        "personal:u1 " + b + " upsert not json A 3",
    }));
}

TEST_F(Migration, TargetsThatMoveNothing) {
    put(rec("a", "t", "{}"));
    const auto before = everything();
    // The prefix is matched with its case, so "Personal:u" fails, and "personal:" fails for having
    // no id. The snapshot is compared after each target to show that a refusal leaves nothing
    // behind.
    for (const char* target : {"team:t", "personal:", "device:d", "", "Personal:u", "workspace"}) {
        auto r = migrate(target);
        ASSERT_FALSE(r) << target;
        EXPECT_EQ(r.error(), "invalid_target_scope: signed-out records move only into a personal:<id> scope");
        EXPECT_EQ(everything(), before) << target;
    }
    EXPECT_EQ(migrate("personal:local"), 0u);
    EXPECT_EQ(everything(), before);

    // An empty signed-out scope still hands its other queued ops over.
    ASSERT_EQ(migrate("personal:u1"), 1u);
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES "
         "('personal:local', 'requests', 'r', 'delete', 'null', 1)");
    // The result counts records, so it is 0 even though a queued operation changes scope.
    EXPECT_EQ(migrate("personal:u2"), 0u);
    EXPECT_EQ(column("SELECT workspace_id FROM outbox WHERE entity_id = 'r'"), std::vector<std::string>{"personal:u2"});
}

}  // namespace
}  // namespace quorvy::sync::ext_testing
