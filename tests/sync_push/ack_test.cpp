/*
 * Checks what a push answer does to the local row and to ops still queued for it. An ack is clean
 * when the new version is the base plus one and no merged fields came back; only then may its
 * order number be stored. Otherwise an ordinary row gets server_seq 0, which marks it stale until
 * a pull brings the service's copy. The Ack tests drive apply_ack, and the Stale tests build on
 * the same fixture to drive mark_stale_and_rewind for refused ops and then follow a row through a
 * later ack.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "sync/engine/remote_ack.hpp"

namespace quorvy::sync {
namespace {

using namespace push_testing;

// Starts each test with one row, c1, at version 3 and order number 17, so a changed, kept or
// zeroed number can be told apart.
class Ack : public DbFixture {
protected:
    void SetUp() override {
        DbFixture::SetUp();
        exec("INSERT INTO collections (id, workspace_id, data, updated_at, version, server_seq) VALUES "
             "('c1', 'w', '{\"name\":\"a\",\"x\":1}', 1, 3, 17)");
    }
    std::string row(const std::string& table = "collections", const std::string& id = "c1") {
        return one("SELECT data || ' v' || version || ' s' || IFNULL(server_seq, 'NULL') FROM " + table +
                   " WHERE id = '" + id + "'");
    }
    void queue(const std::string& entity_type, const std::string& id, std::int64_t base) {
        exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, base_version, created_at) VALUES "
             "('w', '" + entity_type + "', '" + id + "', 'upsert', '{}', " + std::to_string(base) + ", 0)");
    }
    // Returns true only when merged fields changed the row's data. An error from apply_ack fails
    // the test and comes back as false.
    bool ack(std::optional<std::int64_t> base, std::int64_t version, std::optional<std::int64_t> seq,
             std::optional<Json> merged, const std::string& type = "collections", const std::string& id = "c1",
             const std::string& scope = "w") {
        auto r = remote::apply_ack(conn, scope, type, id, base, version, seq, merged);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(false);
    }
};

// A missing base counts as 0, so version 1 is clean for a new row. With base 3, version 4 is clean
// and stores its number, while version 5 means other writes came between and gives 0. A clean ack
// without a number leaves the 17. A merge that equals the local data still makes the row stale,
// though nothing is rewritten.
TEST_F(Ack, VersionAndOrderNumberByCleanness) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> base;
        std::int64_t version;
        std::optional<std::int64_t> seq;
        std::optional<Json> merged;
        bool changed;
        const char* after;
    };
    const Case cases[] = {
        {"new row", std::nullopt, 1, 40, std::nullopt, false, R"({"name":"a","x":1} v1 s40)"},
        {"next version", 3, 4, 41, std::nullopt, false, R"({"name":"a","x":1} v4 s41)"},
        {"clean without seq", 3, 4, std::nullopt, std::nullopt, false, R"({"name":"a","x":1} v4 s17)"},
        {"version jumped", 3, 5, 90, std::nullopt, false, R"({"name":"a","x":1} v5 s0)"},
        {"empty merge is no merge", 3, 4, 42, J("{}"), false, R"({"name":"a","x":1} v4 s42)"},
        {"non-object merge", 3, 4, 43, J("[1]"), false, R"({"name":"a","x":1} v4 s43)"},
        {"equal merge", 3, 4, 44, J(R"({"x":1})"), false, R"({"name":"a","x":1} v4 s0)"},
        {"merge written", 3, 4, 45, J(R"({"x":2,"y":true})"), true, R"({"name":"a","x":2,"y":true} v4 s0)"},
    };
    for (const auto& c : cases) {
        // Puts the row back before each case, because a 0 left by one case would keep the next
        // from storing its number.
        exec("UPDATE collections SET data = '{\"name\":\"a\",\"x\":1}', version = 3, server_seq = 17");
        EXPECT_EQ(ack(c.base, c.version, c.seq, c.merged), c.changed) << c.name;
        EXPECT_EQ(row(), c.after) << c.name;
    }
}

// While a later local op waits, writing x = 9 would overwrite an edit not yet sent, so the merge
// is dropped and the row becomes stale. The waiting op moves from base 3 to the acknowledged
// version 4; the op of another entity keeps its base.
TEST_F(Ack, PendingOpDropsTheMergeAndIsRebased) {
    queue("collections", "c1", 3);
    queue("collections", "other", 1);
    EXPECT_FALSE(ack(3, 4, 50, J(R"({"x":9})")));
    EXPECT_EQ(row(), R"({"name":"a","x":1} v4 s0)");
    EXPECT_EQ(column("SELECT entity_id || ':' || base_version FROM outbox ORDER BY seq"),
              (std::vector<std::string>{"c1:4", "other:1"}));
}

TEST_F(Ack, AStaleRowStaysStaleThroughALaterCleanAck) {
    // The service merged other writes into this op (version jumped); before a pull brought that copy, the next
    // op went out and came back clean: its order number would make the pull skip the merged copy.
    exec("UPDATE collections SET version = 2, server_seq = 17");
    // From 2 to 4 is a jump, so the 17 becomes 0.
    EXPECT_FALSE(ack(2, 4, 60, std::nullopt));
    // From 4 to 5 is clean by itself, but a row already at 0 must not take the 61.
    EXPECT_FALSE(ack(4, 5, 61, std::nullopt));
    EXPECT_EQ(row(), R"({"name":"a","x":1} v5 s0)");
}

// Fields cannot be merged into an array, so the data stays, yet the row is marked stale because a
// merge did arrive. An ack for a row that does not exist changes nothing and is no error.
TEST_F(Ack, ArrayDataAndMissingRowsTakeNoMerge) {
    exec("INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at) VALUES ('vs', 'w', 'global', "
         "'[1]', 0)");
    EXPECT_FALSE(ack(1, 2, 5, J(R"({"variables":[2]})"), "variable_scopes", "vs"));
    EXPECT_EQ(row("variable_scopes", "vs"), "[1] v2 s0");
    EXPECT_FALSE(ack(1, 2, 5, J(R"({"x":1})"), "collections", "absent"));
    // An unknown type falls back to collections.
    EXPECT_FALSE(ack(3, 4, 60, std::nullopt, "wigets", "c1"));
    EXPECT_EQ(row(), R"({"name":"a","x":1} v4 s60)");
}

// The same id under another scope must not match: the first ack leaves version and data alone, and
// the second, with the right scope, writes the merge.
TEST_F(Ack, ExtensionRecordsAreKeyedByScope) {
    exec("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, sort_key, updated_at, "
         "version, deleted, server_seq) VALUES ('e1', 'personal:u1', 'x', 'note', '{\"t\":1}', 'V', 0, 1, 0, NULL)");
    EXPECT_FALSE(ack(1, 2, 8, J(R"({"t":2})"), "extension_documents", "e1", "team:t"));
    EXPECT_EQ(row("extension_documents", "e1"), R"({"t":1} v1 sNULL)");
    EXPECT_TRUE(ack(1, 2, 8, J(R"({"t":2})"), "extension_documents", "e1", "personal:u1"));
    EXPECT_EQ(row("extension_documents", "e1"), R"({"t":2} v2 s0)");
}

// A merged payload for a vault row goes to vault_incoming and not into the item, so the ack
// reports no change. The item takes the new version but keeps its order number 5, neither adopting
// the 9 nor dropping to 0.
TEST_F(Ack, VaultRowsStageMergedPayloadsAndMetaAdoptsBookkeeping) {
    exec("INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at, version_ctr, server_seq) VALUES "
         "('vault:u1', 'v1', 1, 0, 3, 70)");
    exec("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, version, "
         "server_seq) VALUES ('__meta__', 'vault:u1', 'v1', 'x', 'n', 'c', 0, 3, 70), ('i1', 'vault:u1', 'v1', 'login', "
         "'n', 'c', 0, 1, 5)");
    // An empty payload is not staged.
    EXPECT_FALSE(ack(1, 2, 9, J(R"({"payload":""})"), "vault_records", "i1", "vault:u1"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_incoming"), 0);
    EXPECT_FALSE(ack(1, 2, 9, J(R"({"payload":"sealed"})"), "vault_records", "i1", "vault:u1"));
    // The staged copy carries the acknowledged version 2, while its vault id and order number stay
    // null.
    EXPECT_EQ(one("SELECT item_id || ' ' || source || ' ' || deleted || ' ' || data || ' ' || IFNULL(vault_id, 'NULL') "
                  "|| ' ' || version || ' ' || IFNULL(server_seq, 'NULL') FROM vault_incoming"),
              "i1 ack 0 sealed NULL 2 NULL");
    EXPECT_EQ(one("SELECT version || ' ' || server_seq FROM vault_items WHERE id = 'i1'"), "2 5");

    // From 3 to 4 is clean, so the bookkeeping goes to vault_meta alone. The item row with the
    // same id stays at 3, and the 70 stays because no number came.
    EXPECT_FALSE(ack(3, 4, std::nullopt, std::nullopt, "vault_records", "__meta__", "vault:u1"));
    EXPECT_EQ(one("SELECT version_ctr || ' ' || server_seq FROM vault_meta"), "4 70");
    EXPECT_EQ(one("SELECT version || ' ' || server_seq FROM vault_items WHERE id = '__meta__'"), "3 70");
    // Not clean: the meta row is an ordinary vault row.
    EXPECT_FALSE(ack(3, 9, 80, std::nullopt, "vault_records", "__meta__", "vault:u1"));
    EXPECT_EQ(one("SELECT version || ' ' || server_seq FROM vault_items WHERE id = '__meta__'"), "9 70");
    EXPECT_EQ(one("SELECT version_ctr FROM vault_meta"), "4");
}

class Stale : public Ack {
protected:
    // The text goes into the statement as it is, so a caller passes its own quotes. The upsert
    // lets one test set the cursor twice.
    void cursor(const std::string& text) {
        exec("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('w', 'cloud', " + text +
             ") ON CONFLICT(workspace_id, target) DO UPDATE SET pull_cursor = excluded.pull_cursor");
    }
    // The base is the one the refused op was sent with; it becomes the base of any op still queued
    // for the row.
    void refuse(const std::string& id = "c1", std::optional<std::int64_t> base = 3) {
        auto r = remote::mark_stale_and_rewind(conn, "w", "collections", id, base);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
};

// With the cursor at 150 the pull has already passed the row's number 120, so it goes back to 119
// and the row is fetched again. A cursor at 100 will still reach 120 and stays. The row becomes
// stale either way.
TEST_F(Stale, RefusalMarksStaleAndRewindsOnlyAPassingCursor) {
    exec("UPDATE collections SET server_seq = 120");
    cursor("'150'");
    refuse();
    EXPECT_EQ(row(), R"({"name":"a","x":1} v3 s0)");
    EXPECT_EQ(one("SELECT pull_cursor FROM sync_state"), "119");

    // The first refusal left the number at 0, so it has to be set again before the second case.
    exec("UPDATE collections SET server_seq = 120");
    cursor("'100'");
    refuse();
    EXPECT_EQ(row(), R"({"name":"a","x":1} v3 s0)");
    EXPECT_EQ(one("SELECT pull_cursor FROM sync_state"), "100");
}

// A row without an order number gives no position to rewind to, and its null is not turned into 0.
// An absent row is passed over too.
TEST_F(Stale, NothingChangesWithoutAnOrderNumber) {
    cursor("'150'");
    exec("UPDATE collections SET server_seq = NULL");
    refuse();
    refuse("absent");
    EXPECT_EQ(row(), R"({"name":"a","x":1} v3 sNULL)");
    EXPECT_EQ(one("SELECT pull_cursor FROM sync_state"), "150");
}

// A refused op with a later op of the entity still queued: that op was based on the refused write's version,
// which the service never gave. It goes out on the refused op's base, and the row stays stale through its ack
// so that the pull brings the service's copy.
TEST_F(Stale, AQueuedLaterOpIsRebasedAndTheRowStaysStaleThroughItsAck) {
    exec("UPDATE collections SET server_seq = 120");
    cursor("'150'");
    queue("collections", "c1", 4);
    refuse("c1", 3);
    EXPECT_EQ(row(), R"({"name":"a","x":1} v3 s0)");
    EXPECT_EQ(one("SELECT pull_cursor FROM sync_state"), "119");
    EXPECT_EQ(one("SELECT base_version FROM outbox"), "3");
    // The row is already stale by now, but the queued op is still rebased, here to no base at all.
    refuse("c1", std::nullopt);
    EXPECT_EQ(one("SELECT IFNULL(base_version, 'NULL') FROM outbox"), "NULL");

    // With the queue empty the ack from 3 to 4 is otherwise clean, so only the stale mark can be
    // what keeps 160 from being stored.
    exec("DELETE FROM outbox");
    EXPECT_FALSE(ack(3, 4, 160, std::nullopt));
    EXPECT_EQ(row(), R"({"name":"a","x":1} v4 s0)");
}

}  // namespace
}  // namespace quorvy::sync
