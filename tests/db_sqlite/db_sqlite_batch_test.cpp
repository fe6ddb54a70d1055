// SQLite batches through the real command: one transaction for the whole
// list, the failing statement named by its position, the confinement check of
// every text before the connection is looked up, and the record's bad-input texts.
#include <gtest/gtest.h>

#include "db_sqlite/db_sqlite.hpp"
#include "support/headless_app.hpp"

namespace {

using namespace quorvy;
using Json = db_common::Json;

// Each test starts with a fresh in-memory database under the connection id "c" and sends its
// statements through app.invoke as JSON, so argument parsing is tested along with execution. The
// two tables fail at different moments: a duplicate id in p fails at its own INSERT, while a row
// in k that points at no parent is accepted and refused only at the commit.
class SqliteBatch : public ::testing::Test {
protected:
    quorvy::testing::HeadlessApp app;

    void SetUp() override {
        auto r = app.invoke("db_sqlite_connect",
                            {{"extensionId", "ext"}, {"connId", "c"}, {"config", {{"path", ":memory:"}}}});
        ASSERT_TRUE(r.ok) << r.value;
        r = query("CREATE TABLE p(id INTEGER PRIMARY KEY, t TEXT, bl BLOB); "
                  "CREATE TABLE k(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
        ASSERT_TRUE(r.ok) << r.value;
    }
    void TearDown() override { app.invoke("db_sqlite_disconnect_all", {{"extensionId", "ext"}}); }

    quorvy::testing::HeadlessApp::Answer batch(Json statements, const std::string& conn_id = "c") {
        return app.invoke("db_sqlite_execute_batch",
                          {{"extensionId", "ext"}, {"connId", conn_id}, {"statements", std::move(statements)}});
    }
    // Scripts are allowed here so that SetUp can create both tables in one call. The command
    // refuses bound parameters together with multiStatement, so values have to stand in the SQL
    // text.
    quorvy::testing::HeadlessApp::Answer query(const std::string& sql) {
        return app.invoke("db_sqlite_query", {{"extensionId", "ext"},
                                              {"connId", "c"},
                                              {"sql", sql},
                                              {"params", Json::array()},
                                              {"multiStatement", true}});
    }
    // The check is an EXPECT because GoogleTest's fatal assertions only compile in functions
    // returning void.
    Json rows(const std::string& sql) {
        auto a = query(sql);
        EXPECT_TRUE(a.ok) << a.value;
        return a.value["rows"];
    }
};

Json stmt(const std::string& sql, Json params = Json::array()) { return {{"sql", sql}, {"params", std::move(params)}}; }

TEST_F(SqliteBatch, RunsEveryStatementAndAnswersOneResultEach) {
    // The two bytes are 00 and FF, as the hex() check below shows. A blob handled as text would be
    // damaged, since 00 ends a C string and FF is not valid UTF-8.
    const Json bytes = {{"__type", "bytes"}, {"len", 2}, {"b64", "AP8="}};
    // Later statements see the effects of earlier ones: the UPDATE turns the inserted "hé" into
    // "hé!", which the SELECT then reads. The SELECT leaves out `params`, so that key is optional.
    auto a = batch(Json::array({stmt("INSERT INTO p VALUES (?, ?, ?)", Json::array({1, "hé", bytes})),
                                stmt("UPDATE p SET t = t || ? WHERE id = ?", Json::array({"!", 1})),
                                Json{{"sql", "SELECT id, t, bl FROM p"}}}));
    ASSERT_TRUE(a.ok) << a.value;
    // Comparing the dumped text also fixes the order of the keys. lastInsertId stays 1 after the
    // UPDATE and the SELECT because SQLite remembers the last rowid per connection, whereas
    // affectedRows belongs to the statement and is 0 for the SELECT.
    EXPECT_EQ(a.value.dump(),
              R"([{"columns":[],"rows":[],"affectedRows":1,"lastInsertId":1,"truncated":false},)"
              R"({"columns":[],"rows":[],"affectedRows":1,"lastInsertId":1,"truncated":false},)"
              R"({"columns":["id","t","bl"],"rows":[[1,"hé!",{"__type":"bytes","len":2,"b64":"AP8="}]],)"
              R"("affectedRows":0,"lastInsertId":1,"truncated":false}])");
    EXPECT_EQ(rows("SELECT hex(bl) FROM p"), Json::parse(R"([["00FF"]])"));

    auto empty = batch(Json::array());
    ASSERT_TRUE(empty.ok) << empty.value;
    EXPECT_EQ(empty.value, Json::array());
}

// Every case first inserts id 7, which succeeds by itself, so a count of 0 afterwards can only
// come from a rollback. The cases share one connection, and a row left behind by one would make
// the next fail at statement 1.
TEST_F(SqliteBatch, AFailureRollsBackTheWholeBatch) {
    struct Case {
        const char* name;
        Json statements;
        std::string error;
    };
    // Positions count from 1. The commit error carries no position because it belongs to no single
    // statement.
    const Case cases[] = {
        {"server error",
         Json::array({stmt("INSERT INTO p(id) VALUES (7)"), stmt("INSERT INTO p(id) VALUES (7)")}),
         "statement 2: error returned from database: (code: 1555) UNIQUE constraint failed: p.id"},
        {"several statements in one",
         Json::array({stmt("INSERT INTO p(id) VALUES (7)"), stmt("SELECT 1"), stmt("SELECT 1; SELECT 2")}),
         "statement 3: Multiple SQL statements are not allowed here"},
        {"unbindable parameter",
         Json::array({stmt("INSERT INTO p(id) VALUES (7)"), stmt("SELECT ?", Json::array({1, 2}))}),
         "statement 2: error returned from database: (code: 25) column index out of range"},
        // A deferred constraint fails only at the commit.
        {"commit", Json::array({stmt("INSERT INTO p(id) VALUES (7)"), stmt("INSERT INTO k VALUES (99)")}),
         "error returned from database: (code: 787) FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = batch(c.statements);
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.error);
        // Nothing was kept, and the connection went back outside any transaction.
        EXPECT_EQ(rows("SELECT count(*) FROM p"), Json::parse("[[0]]"));
        // This batch opens a transaction of its own, which SQLite would refuse if the failed one
        // were still open.
        auto next = batch(Json::array({stmt("SELECT 1")}));
        EXPECT_TRUE(next.ok) << next.value;
    }
}

TEST_F(SqliteBatch, ConfinementIsCheckedOnEveryTextBeforeThePool) {
    const Json escapes = Json::array({stmt("INSERT INTO p(id) VALUES (1)"), stmt("VACUUM INTO '/tmp/copy.db'"),
                                      stmt("ATTACH 'other.db' AS o")});
    // No connection "none" exists, yet the answer is the refusal and not "Not connected", so the
    // texts are checked before the lookup. VACUUM stands before ATTACH in the list and decides
    // which refusal is given.
    EXPECT_EQ(batch(escapes, "none").value, std::string(db_sqlite::kVacuumIntoRefused));
    EXPECT_EQ(batch(escapes).value, std::string(db_sqlite::kVacuumIntoRefused));
    EXPECT_EQ(rows("SELECT count(*) FROM p"), Json::parse("[[0]]"));
    // With a harmless text the same id does reach the lookup and fails there.
    EXPECT_EQ(batch(Json::array({stmt("SELECT 1")}), "none").value, "Not connected");
}

TEST_F(SqliteBatch, RefusesMalformedStatements) {
    struct Case {
        Json statements;
        std::string reason;
    };
    // The cases go from the outside in: the list, its element, a missing key, then the type of
    // `params`. An explicit null is refused although leaving the key out is allowed.
    const Case cases[] = {
        {"SELECT 1", "invalid type: string \"SELECT 1\", expected a sequence"},
        {Json::array({"SELECT 1"}), "invalid type: string \"SELECT 1\", expected struct BatchStatement"},
        {Json::array({{{"params", Json::array()}}}), "missing field `sql`"},
        {Json::array({{{"sql", "SELECT 1"}, {"params", nullptr}}}), "invalid type: null, expected a sequence"},
        {Json::array({{{"sql", "SELECT ?"}, {"params", Json::object()}}}), "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statements.dump());
        auto a = batch(c.statements);
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value, "invalid args `statements` for command `db_sqlite_execute_batch`: " + c.reason);
    }
}

}  // namespace
