/*
 * Checks how vault changes are queued for push, how pulled changes wait in staging, and how a
 * vault scope is cleaned up or moved to another id. Queueing shares the outbox table with other
 * entities, so several tests mix in foreign rows or scopes to show what must stay untouched. Facts
 * about the device, among them the record of oversized items, live as key and value rows in
 * vault_device. Most checks read the tables directly after a call, so they cover the stored form
 * as well as the returned one.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "sync/engine/vault_records.hpp"
#include "common/json_canonical.hpp"
#include "vault_core/keyblock.hpp"

namespace quorvy::sync {
namespace {

using namespace push_testing;
namespace vr = vault_records;

// The SQL text in this file spells the same scope out literally, so the two must change together.
constexpr std::string_view kScope = "vault:u1";

class VaultRecords : public DbFixture {
protected:
    // The vault id is fixed to v1. A failing ASSERT leaves this helper alone, and the calling test
    // continues.
    void enqueue(std::string_view item, std::string_view op, std::string_view payload,
                 std::optional<std::int64_t> base) {
        auto r = vr::enqueue(conn, kScope, item, op, "v1", payload, base);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // "op fields base" per queued row of the scope, in queue order.
    std::vector<std::string> queued() {
        // Concatenating an SQL NULL makes the whole string NULL in SQLite, hence the IFNULL around
        // the base. An upper-case NULL in the results is thus a missing base, while lower-case
        // null is the JSON text stored for a delete.
        return column("SELECT entity_id || ' ' || op || ' ' || fields || ' ' || IFNULL(base_version, 'NULL') "
                      "FROM outbox WHERE workspace_id = 'vault:u1' ORDER BY seq");
    }
    std::string oversize() {
        auto m = vr::oversize_map(conn);
        EXPECT_TRUE(m.has_value());
        return m ? *common::json::write_compact(*m) : "";
    }
    // Takes arrival time as an argument so that it can disagree with insert order. The item id is
    // pasted into the SQL and must not contain a quote.
    void stage(std::string_view item, std::int64_t received_at) {
        exec("INSERT INTO vault_incoming (item_id, source, deleted, data, vault_id, version, server_seq, updated_at, "
             "received_at) VALUES ('" + std::string(item) + "', 'pull', 0, 'p', NULL, 1, NULL, 5, " +
             std::to_string(received_at) + ")");
    }
};

// The limit is 90000 bytes inclusive: 90001 is kept out of the outbox and 90000 is queued. Going
// over is no error for the caller; the size is noted under the item id, and the earlier small
// payload stays queued with its base 1.
TEST_F(VaultRecords, PayloadCapRecordsOversizeAndKeepsEarlierRows) {
    enqueue("a", "upsert", "small", 1);
    enqueue("a", "upsert", std::string(90001, 'x'), 2);
    EXPECT_EQ(queued(), (std::vector<std::string>{R"(a upsert {"set":{"payload":"small","vault_id":"v1","key_epoch":1},"unset":[]} 1)"}));
    EXPECT_EQ(oversize(), R"({"a":90001})");

    enqueue("b", "upsert", std::string(90000, 'y'), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = 'b'"), 1);

    // A fitting payload clears the member and is queued (folded over the earlier upsert).
    enqueue("a", "upsert", std::string(1000, 'z'), 3);
    EXPECT_EQ(oversize(), "{}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id = 'a' AND base_version = 1"), 1);
}

TEST_F(VaultRecords, OversizeRecordRemovalMovesLastMemberIntoPlace) {
    for (auto id : {"a", "b", "c"}) enqueue(id, "upsert", std::string(90001, 'x'), std::nullopt);
    EXPECT_EQ(oversize(), R"({"a":90001,"b":90001,"c":90001})");
    enqueue("a", "upsert", "ok", std::nullopt);
    // Removing a puts the last member, c, in its slot instead of shifting the rest, so the order
    // becomes c, b. The comparison is on text and depends on this.
    EXPECT_EQ(oversize(), R"({"c":90001,"b":90001})");
    // A stored record that does not parse reads as an empty map, not as an error.
    exec("UPDATE vault_device SET value = 'not json' WHERE key = 'oversize_items'");
    EXPECT_EQ(oversize(), "{}");
}

// A fold replaces the payload but keeps the base of the first queued upsert: p3 goes out with base
// 7, not 9. A missing base is kept in the same way, so the later 3 does not fill it in.
TEST_F(VaultRecords, UpsertsFoldOntoTheFirstBaseVersion) {
    enqueue("a", "upsert", "p1", 7);
    enqueue("a", "upsert", "p2", 8);
    enqueue("a", "upsert", "p3", 9);
    enqueue("n", "upsert", "q1", std::nullopt);
    enqueue("n", "upsert", "q2", 3);
    EXPECT_EQ(queued(),
              (std::vector<std::string>{
                  R"(a upsert {"set":{"payload":"p3","vault_id":"v1","key_epoch":1},"unset":[]} 7)",
                  R"(n upsert {"set":{"payload":"q2","vault_id":"v1","key_epoch":1},"unset":[]} NULL)"}));
}

// Once a delete is queued for an item, later upserts no longer fold, not even with each other: p2
// and p3 get a row each, with bases 3 and 4. The row from before the delete is not touched either.
TEST_F(VaultRecords, DeletesNeverFoldAndUpsertsAfterThemQueueBehind) {
    enqueue("a", "upsert", "p1", 1);
    // The payload of a delete is discarded; its fields are stored as null.
    enqueue("a", "delete", "ignored", 2);
    enqueue("a", "upsert", "p2", 3);
    enqueue("a", "upsert", "p3", 4);
    EXPECT_EQ(queued(),
              (std::vector<std::string>{R"(a upsert {"set":{"payload":"p1","vault_id":"v1","key_epoch":1},"unset":[]} 1)",
                                        "a delete null 2",
                                        R"(a upsert {"set":{"payload":"p2","vault_id":"v1","key_epoch":1},"unset":[]} 3)",
                                        R"(a upsert {"set":{"payload":"p3","vault_id":"v1","key_epoch":1},"unset":[]} 4)"}));
}

TEST_F(VaultRecords, MetaRowCarriesNoKeyEpochAndUnreadableKeyBlocksReadAsEpochOne) {
    enqueue("__meta__", "upsert", "m", 1);
    EXPECT_EQ(queued(), (std::vector<std::string>{R"(__meta__ upsert {"set":{"payload":"m","vault_id":"v1"},"unset":[]} 1)"}));
    // A missing block, broken JSON, an unknown version and a block with too few members all give
    // epoch 1. The 7 in the last one is not used.
    for (std::string kdf : {"NULL", "'not json'", "'{\"v\":99}'", "'{\"v\":1,\"epoch\":7}'"}) {
        exec("DELETE FROM vault_meta");
        exec("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, updated_at) VALUES ('vault:u1', 'v1', 1, " +
             kdf + ", 0)");
        auto epoch = vr::current_key_epoch(conn, kScope);
        ASSERT_TRUE(epoch.has_value());
        EXPECT_EQ(*epoch, 1u) << kdf;
    }
    // Key blocks that parse: a v1 block is epoch 1 whatever it says, a v2 block gives its epoch.
    for (const auto& [v, epoch] : {std::pair<std::uint32_t, std::uint64_t>{1, 1}, {2, 5}}) {
        quorvy::vault_core::keyblock::VaultKdf block;
        block.v = v;
        block.key_check = "kc";
        block.epoch = 5;
        block.updated_at = "2026-12-01T10:00:00Z";
        const auto text = quorvy::common::json::write_compact(block.to_value().value()).value();
        // Proves that the block parses. Otherwise the v1 case could reach epoch 1 through the
        // fallback for unreadable blocks and show nothing.
        ASSERT_TRUE(quorvy::vault_core::keyblock::VaultKdf::parse_text(text).value()) << text;
        exec("DELETE FROM vault_meta");
        exec("INSERT INTO vault_meta (workspace_id, vault_id, version, kdf, updated_at) VALUES ('vault:u1', 'v1', 1, '" +
             text + "', 0)");
        auto read = vr::current_key_epoch(conn, kScope);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, epoch) << text;
    }
}

// Item ids are listed once each, by first insert: b precedes a although a has the earlier
// received_at. The oldest time is the minimum over all rows, here 10, and has no value while
// staging is empty.
TEST_F(VaultRecords, StagedRowsReadInArrivalOrder) {
    EXPECT_EQ(*vr::staged_count(conn), 0);
    EXPECT_FALSE(vr::staged_oldest_received_at(conn)->has_value());
    stage("b", 30);
    stage("a", 10);
    stage("b", 20);
    EXPECT_EQ(*vr::staged_item_ids(conn), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*vr::staged_oldest_received_at(conn), 10);
    auto b = vr::staged_for(conn, "b");
    ASSERT_TRUE(b.has_value());
    ASSERT_EQ(b->size(), 2u);
    EXPECT_EQ((*b)[0], (vr::StagedChange{1, "b", "pull", false, "p", std::nullopt, 1, std::nullopt, 5}));
    EXPECT_LT((*b)[0].seq, (*b)[1].seq);
    // Seq 999 does not exist and is passed over without an error; both rows of b still go.
    ASSERT_TRUE(vr::clear_staged(conn, {(*b)[0].seq, 999, (*b)[1].seq}).has_value());
    EXPECT_EQ(*vr::staged_item_ids(conn), (std::vector<std::string>{"a"}));
}

// A row goes when it is deleted, has a server_seq, is older than the cutoff and has nothing
// queued. Each of the other four items breaks exactly one of these conditions.
TEST_F(VaultRecords, SweepRemovesOnlyOldAcknowledgedUnqueuedTombstones) {
    auto item = [&](std::string id, int deleted, std::int64_t updated, std::string seq) {
        exec("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at, deleted, "
             "server_seq) VALUES ('" + id + "', 'vault:u1', 'v1', 'login', 'n', 'c', " + std::to_string(updated) + ", " +
             std::to_string(deleted) + ", " + seq + ")");
    };
    item("old", 1, 100, "5");
    item("queued", 1, 100, "6");
    item("unacked", 1, 100, "NULL");
    // The cutoff is exclusive: updated_at 500 is not below 500, so the row stays.
    item("at_cutoff", 1, 500, "7");
    item("live", 0, 100, "8");
    enqueue("queued", "delete", "", 1);
    auto n = vr::sweep_tombstones(conn, kScope, 500);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(column("SELECT id FROM vault_items ORDER BY id"),
              (std::vector<std::string>{"at_cutoff", "live", "queued", "unacked"}));
    // Four rows remain, but the three tombstones among them are not counted.
    EXPECT_EQ(*vr::mirror_count(conn, kScope), 1);
}

// Each kind of state gets a neighbour that must survive: another scope's outbox row and cursor, a
// collections row in the same scope, and an unrelated device key.
TEST_F(VaultRecords, InvalidateDropsTheScopesSyncStateOnly) {
    enqueue("a", "upsert", "p", 1);
    ASSERT_TRUE(vr::enqueue(conn, "vault:other", "b", "upsert", "v", "p", 1).has_value());
    exec("INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES ('vault:u1', "
         "'collections', 'c', 'upsert', '{}', 0)");
    stage("x", 1);
    exec("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('vault:u1', 'cloud', '9'), "
         "('vault:other', 'cloud', '3')");
    for (auto key : {"migrated_from", "migrated_at", "scope_id"})
        ASSERT_TRUE(vr::device_set(conn, key, "v").has_value());
    ASSERT_TRUE(vr::invalidate(conn, kScope).has_value());
    EXPECT_EQ(column("SELECT workspace_id || ' ' || entity_id FROM outbox ORDER BY seq"),
              (std::vector<std::string>{"vault:other b", "vault:u1 c"}));
    // Staged rows are inserted without a scope, and the table is emptied as a whole.
    EXPECT_EQ(*vr::staged_count(conn), 0);
    EXPECT_EQ(column("SELECT workspace_id FROM sync_state"), (std::vector<std::string>{"vault:other"}));
    // Both migration keys are gone, while scope_id outlives the reset.
    EXPECT_EQ(column("SELECT key FROM vault_device ORDER BY key"), (std::vector<std::string>{"scope_id"}));
}

TEST_F(VaultRecords, RestampMovesEveryVaultTableButStaging) {
    exec("INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:local', 'v1', 1, 0)");
    exec("INSERT INTO vault_items (id, workspace_id, vault_id, item_type, name, created_at, updated_at) VALUES ('i', "
         "'vault:local', 'v1', 'login', 'n', 'c', 0)");
    exec("INSERT INTO sync_state (workspace_id, target) VALUES ('vault:local', 'cloud')");
    ASSERT_TRUE(vr::enqueue(conn, "vault:local", "i", "upsert", "v1", "p", std::nullopt).has_value());
    // Moving a scope onto itself must succeed and keep its rows.
    ASSERT_TRUE(vr::restamp_scope_in(conn, "vault:local", "vault:local").has_value());
    EXPECT_EQ(count("SELECT COUNT(*) FROM vault_items WHERE workspace_id = 'vault:local'"), 1);
    ASSERT_TRUE(vr::restamp_scope_in(conn, "vault:local", "vault:u1").has_value());
    for (std::string t : {"vault_meta", "vault_items", "outbox", "sync_state"})
        EXPECT_EQ(one("SELECT group_concat(workspace_id) FROM " + t), "vault:u1") << t;
}

// A key that was never set and a key stored with an SQL NULL both read as no value. Setting a key
// twice keeps the second value.
TEST_F(VaultRecords, DeviceFactsReadBackAndReplace) {
    EXPECT_FALSE(vr::device_get(conn, "k")->has_value());
    ASSERT_TRUE(vr::device_set(conn, "k", "1").has_value());
    ASSERT_TRUE(vr::device_set(conn, "k", "2").has_value());
    EXPECT_EQ(vr::device_get(conn, "k")->value_or(""), "2");
    exec("INSERT INTO vault_device (key, value) VALUES ('n', NULL)");
    EXPECT_FALSE(vr::device_get(conn, "n")->has_value());
}

}  // namespace
}  // namespace quorvy::sync
