// CSV import into real PostgreSQL and MariaDB servers: failed rows retried
// one by one, a stop in the third batch rolled back, PostgreSQL casts and
// schemas, and MyISAM tables whose rows stay after a rollback and are each
// written once.
#include <gtest/gtest.h>

#include "db_csv_import/import_fixture.hpp"
#include "support/sql_peers.hpp"

namespace {

using namespace quorvy;
using quorvy::testing::ImportFixture;
using quorvy::testing::mapping;
using quorvy::testing::SqlEngine;
using quorvy::testing::SqlPeers;
using Json = common::json::Json;

// Runs the import command end to end against one server object per engine, built once for the
// program and reached through these pointers. Each test gets a fresh app and scratch directory
// from its fixture, but the servers and their tables are shared. A test first calls one of the
// connect helpers, which set the engine and command prefix that later queries and imports use.
// Tables named t or made are dropped after each test; a test using other names has to clean up
// itself.
SqlPeers* postgres = nullptr;
SqlPeers* mariadb = nullptr;

class PeersEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        postgres = new SqlPeers(SqlEngine::postgres);
        mariadb = new SqlPeers(SqlEngine::mariadb);
    }
    void TearDown() override {
        delete postgres;
        delete mariadb;
    }
};
// The variable exists for its initializer, which registers the environment before the tests run.
// GoogleTest takes ownership of the object and deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// GoogleTest builds a new object for each test, so progress events and picked files do not carry
// over from one to the next.
class PeerImport : public ::testing::Test, public ImportFixture {
protected:
    std::string engine;  // the import's engine name
    std::string prefix;  // of the query commands

    void connect_postgres() {
        engine = "postgres";
        prefix = "db_postgres";
        auto r = app.invoke("db_postgres_connect",
                            {{"extensionId", "ext"},
                             {"connId", "c"},
                             {"config", {{"host", "127.0.0.1"}, {"port", postgres->port("none")}, {"user", "quorvy"},
                                         {"password", "secret"}, {"database", "postgres"}}}});
        ASSERT_TRUE(r.ok) << r.value;
    }
    void connect_mariadb() {
        // MariaDB goes by the engine name "mysql", and its commands by the matching prefix.
        engine = "mysql";
        prefix = "db_mysql";
        auto r = app.invoke("db_mysql_connect",
                            {{"extensionId", "ext"},
                             {"connId", "c"},
                             {"config", {{"host", "127.0.0.1"}, {"port", mariadb->port("none")}, {"user", "quorvy"},
                                         {"password", "secret"}, {"database", "quorvy"}}}});
        ASSERT_TRUE(r.ok) << r.value;
    }
    void TearDown() override {
        // Runs after failed tests too, so the next one can create t again. The drop needs the
        // connection and therefore comes before the disconnect; its answer is ignored.
        app.invoke(prefix + "_query", {{"extensionId", "ext"}, {"connId", "c"}, {"sql", "DROP TABLE IF EXISTS t, made"},
                                       {"params", Json::array()}});
        app.invoke(prefix + "_disconnect_all", {{"extensionId", "ext"}});
    }
    Json query(const std::string& sql) {
        auto a = app.invoke(prefix + "_query",
                            {{"extensionId", "ext"}, {"connId", "c"}, {"sql", sql}, {"params", Json::array()}});
        EXPECT_TRUE(a.ok) << sql << ": " << a.value;
        return a.value;
    }
    long long count(const std::string& table) {
        const Json n = query("SELECT count(*) FROM " + table)["rows"][0][0];
        // Integer cells can arrive as numbers or as strings, so both are read.
        return n.is_string() ? std::stoll(n.get<std::string>()) : n.get<long long>();
    }
};

TEST_F(PeerImport, PostgresFailedRowsAreRetriedAndListed) {
    connect_postgres();
    query("CREATE TABLE t(id integer PRIMARY KEY, v integer CHECK (v >= 0))");
    quorvy::testing::expect_failed_rows_are_listed(*this, engine, "c", {{"table", "t"}}, [this] { return count("t"); });
    auto events = progress();
    // The scenario uses batches of 50, and row i passes the check when i % 5 is 3 or 4. That is 20
    // of the first 50 rows, so the first event must already include the rows saved by retrying.
    EXPECT_EQ(events.front()["imported"], 20);
}

TEST_F(PeerImport, PostgresStopInTheThirdBatchRollsBack) {
    connect_postgres();
    // The import creates the table itself. The scenario counts its rows after the rollback, so the
    // table has to remain while the rows go.
    quorvy::testing::expect_stop_in_third_batch_rolls_back(
        *this, engine, "c", {{"table", "made"}, {"createSql", "CREATE TABLE made(id integer, v integer)"}},
        [this] { return count("made"); });
}

TEST_F(PeerImport, PostgresCastsSchemasAndFailureMessages) {
    connect_postgres();
    query("CREATE SCHEMA IF NOT EXISTS sales");
    // In SQL the embedded quotes are doubled; the table's real name is Odd "name". It is outside
    // what TearDown drops, hence this drop and the one of the schema at the end.
    query("DROP TABLE IF EXISTS sales.\"Odd \"\"name\"\"\"");
    query("CREATE TABLE sales.\"Odd \"\"name\"\"\"(amount numeric(10,2), at timestamptz, tags integer[], "
          "note text CHECK (note <> 'bad'))");
    // The array is quoted because it contains a comma. The second row is well formed but breaks
    // the check on note.
    const std::string csv =
        "amount,at,tags,note\n1.5,2024-01-02T03:04:05Z,\"{1,2}\",ok\n2,2024-01-03T00:00:00Z,{},bad\n";
    // Each pgType names the type its text is converted to. The blank one for note is accepted and
    // leaves the column without a named type.
    Json columns = Json::array({{{"column", "amount"}, {"csvIndex", 0}, {"pgType", "numeric(10,2)"}},
                                {{"column", "at"}, {"csvIndex", 1}, {"pgType", "timestamptz"}},
                                {{"column", "tags"}, {"csvIndex", 2}, {"pgType", "integer[]"}},
                                {{"column", "note"}, {"csvIndex", 3}, {"pgType", "  "}}});
    // For PostgreSQL dbName carries the schema. The table name is passed raw, so quoting it is the
    // import's task.
    auto a = import(engine, "c", pick_text(csv), {{"dbName", "sales"}, {"table", "Odd \"name\""}, {"columns", columns}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["imported"], 1);
    ASSERT_EQ(a.value["failures"].size(), 1u);
    // Rows are numbered from the first data row, so the header does not count and the bad row is
    // 2.
    EXPECT_EQ(a.value["failures"][0].dump(),
              R"({"row":2,"message":"new row for relation \"Odd \"name\"\" violates check constraint \"Odd \"name\"_note_check\""})");
    // The value 1.5 comes back as 1.50 from the column's two decimals. Comparing the instant as
    // epoch seconds keeps the session's time zone out of the result.
    EXPECT_EQ(query("SELECT amount::text, extract(epoch from at)::bigint, tags::text, note FROM sales.\"Odd \"\"name\"\"\"")["rows"],
              Json::parse(R"([["1.50",1704164645,"{1,2}","ok"]])"));

    columns[0]["pgType"] = "int; DROP TABLE t";
    auto refused = import(engine, "c", pick_text(csv), {{"dbName", "sales"}, {"table", "Odd \"name\""}, {"columns", columns}});
    EXPECT_FALSE(refused.ok);
    // A type that is not recognised fails the whole command, instead of being listed as a failure
    // of each row.
    EXPECT_EQ(refused.value, "Unsupported column type: int; DROP TABLE t");
    query("DROP SCHEMA sales CASCADE");
}

TEST_F(PeerImport, PostgresRefusesARowHoldingANulInsteadOfCuttingIt) {
    connect_postgres();
    query("CREATE TABLE t(id integer, v text)");
    using namespace std::string_literals;
    // The s suffix keeps the NUL in the string; without it the CSV would end after "x".
    const std::string csv = "id,v\n1,ok\n2,x\0y\n3,fine\n"s;
    auto a = import(engine, "c", pick_text(csv), {{"table", "t"}, {"columns", mapping({"id", "v"})}});
    ASSERT_TRUE(a.ok) << a.value;
    // All three rows share a batch, yet the refusal costs only row 2: its neighbours are still
    // written.
    EXPECT_EQ(a.value["imported"], 2);
    EXPECT_EQ(a.value["failed"], 1);
    ASSERT_EQ(a.value["failures"].size(), 1u);
    EXPECT_EQ(a.value["failures"][0].dump(),
              R"({"row":2,"message":"column \"v\" holds a NUL character, which PostgreSQL text cannot store"})");
    EXPECT_EQ(query("SELECT id, v FROM t ORDER BY id")["rows"], Json::parse(R"([[1,"ok"],[3,"fine"]])"));
}

TEST_F(PeerImport, MariadbFailedRowsAreRetriedAndListed) {
    connect_mariadb();
    query("CREATE TABLE t(id int PRIMARY KEY, v int CHECK (v >= 0)) ENGINE=InnoDB");
    // For MariaDB dbName is the database, not a schema.
    quorvy::testing::expect_failed_rows_are_listed(*this, engine, "c", {{"table", "t"}, {"dbName", "quorvy"}},
                                                   [this] { return count("t"); });
    auto a = query("SELECT 1");  // the pooled connections are usable afterwards
    EXPECT_EQ(a["rows"].size(), 1u);
}

TEST_F(PeerImport, MariadbStopInTheThirdBatchRollsBack) {
    connect_mariadb();
    // InnoDB is named because the scenario expects zero rows after the rollback, which takes a
    // transactional engine.
    quorvy::testing::expect_stop_in_third_batch_rolls_back(
        *this, engine, "c", {{"table", "made"}, {"createSql", "CREATE TABLE made(id int, v int) ENGINE=InnoDB"}},
        [this] { return count("made"); });
}

TEST_F(PeerImport, MariadbRowsOfTablesWithoutTransactionsStayAfterARollback) {
    connect_mariadb();
    query("CREATE TABLE t(id int, v int) ENGINE=MyISAM");
    const std::string token = pick_text(quorvy::testing::plain_rows_csv(50));
    on_progress = [&](const Json& p) {
        // The callback runs on the import's thread, so the stop is recorded after two batches of
        // 10 and before the import goes on to the third.
        if (p["imported"] == 20) db_csv_import::db_csv_import_stop("imp");
    };
    auto a = import(engine, "c", token, {{"table", "t"}, {"columns", mapping({"id", "v"})}, {"batchSize", 10}});
    on_progress = nullptr;
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["stopped"], true);
    EXPECT_EQ(a.value["rolledBack"], true);
    // MyISAM ignores the rollback, so the result carries this extra flag and reports the 20 rows
    // that stayed, where a transactional table reports 0.
    EXPECT_EQ(a.value["rollbackIncomplete"], true);
    EXPECT_EQ(a.value["imported"], 20);
    EXPECT_EQ(count("t"), 20);
}

TEST_F(PeerImport, MariadbTableWithoutTransactionsGetsEveryRowOnce) {
    connect_mariadb();
    query("CREATE TABLE t(id int, v int CHECK (v >= 0)) ENGINE=MyISAM");
    std::string csv = "id,v\n";
    // The bad row sits in the middle of a single batch of ten. Rows 1 to 4 may already be stored
    // when row 5 fails and cannot be undone, so retrying the batch from its start would write them
    // twice.
    for (int i = 1; i <= 10; ++i) csv += std::to_string(i) + "," + (i == 5 ? "-1" : "1") + "\n";
    auto a = import(engine, "c", pick_text(csv), {{"table", "t"}, {"columns", mapping({"id", "v"})}, {"batchSize", 10}});
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["imported"], 9);
    EXPECT_EQ(a.value["failed"], 1);
    ASSERT_EQ(a.value["failures"].size(), 1u);
    EXPECT_EQ(a.value["failures"][0]["row"], 5);
    // The table has no primary key, so a duplicate would not be refused but would show up in this
    // list.
    EXPECT_EQ(query("SELECT id FROM t ORDER BY id")["rows"], Json::parse("[[1],[2],[3],[4],[6],[7],[8],[9],[10]]"));
}

}  // namespace
