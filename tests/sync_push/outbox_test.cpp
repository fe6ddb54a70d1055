/*
 * Drives the push side of sync against a fresh database: rows go into the outbox, come back as a
 * batch, and the batch is then completed from the entity tables, parked, or settled from a push
 * answer. A batch is a snapshot in memory, so a test can change the tables after read() and see
 * how the engine copes with the difference. Insert order matters, because the expectations name
 * rows by the seq they received. Failure classification needs no database and is checked from a
 * table of errors.
 */
#include <gtest/gtest.h>

#include "support.hpp"
#include "sync/engine/push_drain.hpp"
#include "sync/engine/remote_outbox.hpp"

namespace quorvy::sync {
namespace {

using namespace push_testing;
using engine::PushFailure;

// The helpers share the default workspace w, so rows queued and read without naming one meet in
// the same scope.
class Outbox : public DbFixture {
protected:
    // Each row gets base_version 1 and created_at 7, which later expectations rely on. The fields
    // argument is bound as text, so passing null stores the JSON word and not an SQL NULL. The
    // result is the highest seq in the whole table, which is the new row as long as seq rises with
    // each insert.
    std::int64_t queue(const std::string& type, const std::string& id, const std::string& fields,
                       const std::string& ws = "w", const std::string& op = "upsert") {
        auto stmt = Statement::prepare(conn,
                                       "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, "
                                       "base_version, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, 7)");
        EXPECT_TRUE(stmt.has_value());
        (void)stmt->bind(1, ws), (void)stmt->bind(2, type), (void)stmt->bind(3, id), (void)stmt->bind(4, op);
        (void)stmt->bind(5, fields);
        EXPECT_TRUE(stmt->step().has_value());
        return count("SELECT MAX(seq) FROM outbox");
    }
    // A failed read is recorded as a test failure and then yields an empty vector, so the calling
    // test goes on to its own checks. The excluded argument is the text of a JSON array of entity
    // ids.
    std::vector<Mutation> read(std::uint32_t limit, std::string_view excluded = "[]", std::string_view ws = "w") {
        auto r = remote::pending_outbox_except(conn, ws, limit, excluded);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(std::vector<Mutation>{});
    }
    // Keeps order and duplicates: two queued rows for one entity give its id twice.
    static std::vector<std::string> ids(const std::vector<Mutation>& batch) {
        std::vector<std::string> out;
        for (const auto& m : batch) out.push_back(m.entity_id);
        return out;
    }
    // The JSON around the filler takes 27 characters and the filler is bytes - 20, so the text is
    // 7 longer than asked: 1'000'000 gives 1,000,007. The argument must be at least 20, because
    // the unsigned subtraction would otherwise wrap.
    std::string big(std::size_t bytes) { return R"({"set":{"b":")" + std::string(bytes - 20, 'x') + R"("},"unset":[]})"; }
};

// Two rows of about 1 MB fit and the third does not, although the row limit of 200 is far off. The
// budget therefore lies between roughly 2 MB and 3 MB.
TEST_F(Outbox, BatchesStopAtTheByteBudgetButNeverEmpty) {
    for (auto id : {"a", "b", "c"}) queue("collections", id, big(1'000'000));
    EXPECT_EQ(ids(read(200)), (std::vector<std::string>{"a", "b"}));
    exec("DELETE FROM outbox");
    // A first row that is over the budget by itself is still returned, alone. An empty batch here
    // would leave it at the head of the queue with nothing behind it ever read.
    queue("collections", "huge", big(5'000'000));
    queue("collections", "small", "{}");
    EXPECT_EQ(ids(read(200)), (std::vector<std::string>{"huge"}));
}

TEST_F(Outbox, ReadsTheScopeInQueueOrderSkippingExcludedIds) {
    queue("collections", "a", R"({"set":{},"unset":[]})");
    // Unreadable fields do not fail the read; the row keeps its place and its fields come back as
    // JSON null.
    queue("collections", "b", "not json");
    queue("collections", "a", "null", "w", "delete");
    queue("collections", "z", "{}", "other");
    auto batch = read(200);
    ASSERT_EQ(ids(batch), (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_TRUE(batch[1].fields.is_null());
    EXPECT_EQ(batch[0].base_version, 1);
    EXPECT_EQ(batch[0].created_at, 7);
    EXPECT_EQ(ids(read(2)), (std::vector<std::string>{"a", "b"}));
    // Exclusion goes by entity id, so both the upsert and the delete of a drop out.
    EXPECT_EQ(ids(read(200, R"(["a"])")), (std::vector<std::string>{"b"}));
}

// carry_pull_members completes queued upserts from the current entity row, with the members
// depending on the entity type. For extension documents the parent_id column travels under the
// name parent_uid.
TEST_F(Outbox, UpsertsCarryWhatThePullReadsBack) {
    exec("INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at) VALUES ('r1', 'w', 'c9', "
         "'{}', 'a5', 0)");
    exec("INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at) VALUES ('vs', 'w', 'global', '[]', 0)");
    exec("INSERT INTO collections (id, workspace_id, data, sort_key, updated_at) VALUES ('c1', 'w', '{}', 'b2', 0)");
    exec("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, "
         "updated_at) VALUES ('e1', 'w', 'ext', 'note', 'p1', '{}', 'c3', 0)");
    queue("requests", "r1", R"({"set":{"name":"n"},"unset":[]})");
    queue("variable_scopes", "vs", R"({"set":{"variables":[]},"unset":[]})");
    // A member already present in set wins: keep survives although the stored sort_key is b2.
    queue("collections", "c1", R"({"set":{"sort_key":"keep"},"unset":[]})");
    queue("extension_documents", "e1", R"({"set":{"t":1},"unset":[]})");
    queue("collections", "c1", "null", "w", "delete");
    // No collections row has this id, so there is nothing to copy and the upsert passes through
    // unchanged.
    queue("collections", "gone", R"({"set":{},"unset":[]})");
    auto batch = read(200);
    ASSERT_TRUE(remote::carry_pull_members(conn, batch).has_value());
    std::vector<std::string> fields;
    for (const auto& m : batch) fields.push_back(*common::json::write_compact(m.fields));
    // The comparison is on compact text, so member order counts: queued members come first and the
    // added ones follow.
    EXPECT_EQ(fields, (std::vector<std::string>{
                          R"({"set":{"name":"n","sort_key":"a5","collection_id":"c9"},"unset":[]})",
                          R"({"set":{"variables":[],"scope":"global"},"unset":[]})",
                          R"({"set":{"sort_key":"keep"},"unset":[]})",
                          R"({"set":{"t":1,"extension_id":"ext","record_type":"note","parent_uid":"p1","sort_key":"c3"},"unset":[]})",
                          "null",
                          R"({"set":{},"unset":[]})",
                      }));
}

// Parking works per row but reports per entity: three rows are moved, while the two for a collapse
// into one refusal, in order of first appearance.
TEST_F(Outbox, ParkMovesTheBatchAndReportsEachEntityOnce) {
    queue("schema_items", "a", "{}");
    queue("schema_items", "a", "{}");
    queue("collections", "b", "{}");
    auto batch = read(200);
    auto refused = remote::park_outbox_batch(conn, batch, 404, "404 Not Found: {}");
    ASSERT_TRUE(refused.has_value()) << refused.error();
    EXPECT_EQ(*refused, (std::vector<rejection::RejectedOp>{{"a", "schema_items", "404 Not Found: {}"},
                                                             {"b", "collections", "404 Not Found: {}"}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    // Parked rows keep their outbox seq, and each one stores the status and reason of the refusal.
    EXPECT_EQ(column("SELECT seq || ' ' || entity_id || ' ' || http_status || ' ' || reason FROM outbox_parked ORDER BY seq"),
              (std::vector<std::string>{"1 a 404 404 Not Found: {}", "2 a 404 404 Not Found: {}",
                                        "3 b 404 404 Not Found: {}"}));
}

// Parking is all or nothing. Row 1 is still present and could be moved, but the missing row 2
// makes the call fail and leaves row 1 queued.
TEST_F(Outbox, ParkOfAVanishedRowChangesNothing) {
    queue("collections", "a", "{}");
    queue("collections", "b", "{}");
    auto batch = read(200);
    // Runs after read(), so the batch still holds b while the table no longer does.
    exec("DELETE FROM outbox WHERE entity_id = 'b'");
    auto refused = remote::park_outbox_batch(conn, batch, 413, "too big");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "park: outbox row seq 2 vanished before parking");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox_parked"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(Outbox, LastAckedNeverMovesBack) {
    ASSERT_TRUE(remote::set_last_acked(conn, "w", "cloud", 9).has_value());
    // The lower value is accepted without an error but leaves the stored 9 in place.
    ASSERT_TRUE(remote::set_last_acked(conn, "w", "cloud", 4).has_value());
    EXPECT_EQ(one("SELECT last_acked_outbox_seq || ' ' || (last_push_at > 0) FROM sync_state"), "9 1");
    // The outbox is empty here, so deleting seq numbers that match no row counts as success.
    ASSERT_TRUE(remote::delete_outbox_rows(conn, {1, 2, 3}).has_value());
}

// The outcome depends on the error, on whether the scope is a vault, and on the number of rows
// sent.
TEST(PushClassify, FailureClasses) {
    using K = PushFailure::Kind;
    struct Case {
        TargetError error;
        bool vault;
        std::size_t rows;
        K kind;
        // Set for Split cases alone; the loop does not compare it for the other kinds.
        std::size_t new_size = 0;
    };
    // For 413 and 422 a batch is halved, rounding down: 200 rows become 100 and 3 become 1. A
    // single row cannot be split, so it is parked, or fails in a vault. A 404 is not split even
    // with 30 rows. Conflicts and vault_epoch_jump hold a vault's queue, while a 409 outside a
    // vault fails.
    const Case cases[] = {
        {TargetError::rejected(403, "403 Forbidden: x"), false, 10, K::Hold},
        {TargetError::rejected(403, "403 Forbidden: x"), true, 10, K::Hold},
        {TargetError::rejected(413, "m"), false, 200, K::Split, 100},
        {TargetError::rejected(422, "m"), true, 3, K::Split, 1},
        {TargetError::rejected(413, "m"), false, 1, K::Park},
        {TargetError::rejected(413, "m"), true, 1, K::Fail},
        {TargetError::rejected(404, "m"), false, 30, K::Park},
        {TargetError::rejected(404, "m"), true, 30, K::Fail},
        {TargetError::server("409 Conflict: {}"), true, 5, K::Hold},
        {TargetError::server("409 Conflict: {}"), false, 5, K::Fail},
        {TargetError::server("500 Internal Server Error: vault_epoch_jump"), true, 5, K::Hold},
        {TargetError::server("500 Internal Server Error: other"), true, 5, K::Fail},
        {TargetError::offline("no route"), false, 5, K::Fail},
        {TargetError::auth(), true, 5, K::Fail},
    };
    for (const auto& c : cases) {
        auto f = engine::classify_push_failure(c.error, c.vault, c.rows);
        EXPECT_EQ(f.kind, c.kind) << c.error.display() << " vault=" << c.vault << " rows=" << c.rows;
        if (c.kind == K::Split) {
            EXPECT_EQ(f.new_size, c.new_size);
        }
        // A parked failure must carry the status and text on, since parking stores both with the
        // rows.
        if (c.kind == K::Park) {
            EXPECT_EQ(f.status, c.error.status);
            EXPECT_EQ(f.message, c.error.text);
        }
    }
}

// Adds what apply_push_answer needs besides a batch: a push answer built from a list of results,
// and a target.
class AckTransaction : public Outbox {
protected:
    PushResponse answer(std::vector<PushAckWire> results) { return PushResponse{std::move(results), 0, std::nullopt}; }
    CloudTarget target = CloudTarget::new_personal(engine::AuthCfg{});
};

// Results pair with rows by entity id, in queue order within one entity. Rows 1 to 4 find a
// result, the third result for a has no row left to match, and left gets no result.
TEST_F(AckTransaction, ResultsMatchRowsOfTheirEntityInOrder) {
    exec("INSERT INTO collections (id, workspace_id, data, updated_at, version, server_seq) VALUES ('a', 'w', '{}', 0, "
         "1, 120), ('r', 'w', '{}', 0, 1, 50)");
    exec("INSERT INTO sync_state (workspace_id, target, pull_cursor) VALUES ('w', 'cloud', '150')");
    queue("collections", "a", "{}");
    queue("collections", "a", "{}");
    queue("collections", "r", "{}");
    queue("collections", "ro", "{}");
    queue("collections", "left", "{}");
    // Gives the second row for a the base version that the first result acknowledges.
    exec("UPDATE outbox SET base_version = 2 WHERE seq = 2");
    auto batch = read(200);
    auto out = engine::apply_push_answer(
        conn, "w", target, batch,
        answer({{"a", "ok", 2, 130, std::nullopt, std::nullopt, std::nullopt},
                {"a", "ok", 3, 131, std::nullopt, std::nullopt, std::nullopt},
                {"a", "ok", 4, 132, std::nullopt, std::nullopt, std::nullopt},
                {"r", "error", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                {"ro", "error", std::nullopt, std::nullopt, std::nullopt, "read_only", std::nullopt}}));
    ASSERT_TRUE(out.has_value()) << out.error();
    // Five results arrive, but the surplus one for a is not counted.
    EXPECT_EQ(out->matched, 4u);
    EXPECT_EQ(out->refused, (std::vector<rejection::RejectedOp>{{"r", "collections", std::string(rejection::kNoReason)},
                                                                 {"ro", "collections", "read_only"}}));
    // Refused rows leave the outbox along with accepted ones; a row without a result stays queued.
    EXPECT_EQ(column("SELECT entity_id FROM outbox"), (std::vector<std::string>{"left"}));
    // The last matched result for a sets version 3 and server_seq 131, so the surplus 4 and 132
    // have no effect. The refused r keeps its version, but its server_seq drops to 0.
    EXPECT_EQ(column("SELECT id || ' ' || version || ' ' || server_seq FROM collections ORDER BY id"),
              (std::vector<std::string>{"a 3 131", "r 1 0"}));
    // The cursor goes back from 150 to 49, one below the server_seq of 50 that r had. The
    // acknowledged seq is 4, the last matched row.
    EXPECT_EQ(one("SELECT pull_cursor || ' ' || last_acked_outbox_seq FROM sync_state"), "49 4");
}

// The whole answer is applied in one transaction, so an error on b must also undo what was done
// for a.
TEST_F(AckTransaction, AFailureMidwayLeavesTheBatchQueued) {
    exec("INSERT INTO collections (id, workspace_id, data, updated_at) VALUES ('a', 'w', '{}', 0), ('b', 'w', '{}', 0)");
    // Lets the update of a through and aborts the one of b, which puts the failure in the middle
    // of the batch.
    exec("CREATE TRIGGER refuse_b BEFORE UPDATE ON collections WHEN NEW.id = 'b' BEGIN SELECT RAISE(ABORT, 'boom'); END");
    queue("collections", "a", "{}");
    queue("collections", "b", "{}");
    auto batch = read(200);
    auto out = engine::apply_push_answer(conn, "w", target, batch,
                                         answer({{"a", "ok", 2, 5, std::nullopt, std::nullopt, std::nullopt},
                                                 {"b", "ok", 2, 6, std::nullopt, std::nullopt, std::nullopt}}));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), "boom");
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
    // Version 1 and a NULL server_seq are the values from before the answer, so the acknowledged 2
    // and 5 were rolled back.
    EXPECT_EQ(one("SELECT version || ' ' || IFNULL(server_seq, 'NULL') FROM collections WHERE id = 'a'"), "1 NULL");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0);
}

}  // namespace
}  // namespace quorvy::sync
