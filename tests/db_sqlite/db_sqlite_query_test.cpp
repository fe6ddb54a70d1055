// SQLite queries and scripts through the real commands: cells per type class,
// row caps, multi-statement texts, context statements, time-out and stop.
#include <gtest/gtest.h>

#include <future>

#include "db_sqlite/db_sqlite.hpp"
#include "support/headless_app.hpp"

namespace {

using namespace quorvy;
using Json = db_common::Json;
using namespace std::chrono_literals;

// The tests use two commands on one in-memory connection: query() answers a single result for the
// whole text, script() a list with one result per statement. No tables are created in SetUp, so
// each test builds what it reads.
class SqliteQuery : public ::testing::Test {
protected:
    quorvy::testing::HeadlessApp app;

    void SetUp() override {
        auto r = app.invoke("db_sqlite_connect",
                            {{"extensionId", "ext"}, {"connId", "c"}, {"config", {{"path", ":memory:"}}}});
        ASSERT_TRUE(r.ok) << r.value;
    }
    void TearDown() override { app.invoke("db_sqlite_disconnect_all", {{"extensionId", "ext"}}); }

    quorvy::testing::HeadlessApp::Answer query(const std::string& sql, Json extra = Json::object()) {
        Json args = {{"extensionId", "ext"}, {"connId", "c"}, {"sql", sql}, {"params", Json::array()}};
        // Entries of `extra` overwrite the defaults as well as adding to them, so {"connId",
        // "other"} replaces "c" and {"params", ...} replaces the empty array.
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        return app.invoke("db_sqlite_query", args);
    }
    quorvy::testing::HeadlessApp::Answer script(const std::string& sql, Json extra = Json::object()) {
        Json args = {{"extensionId", "ext"}, {"connId", "c"}, {"sql", sql}, {"params", Json::array()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        return app.invoke("db_sqlite_query_multi", args);
    }
    // A failed answer is reported but still returned, and its value is then the error text instead
    // of a result.
    Json ok(const quorvy::testing::HeadlessApp::Answer& a) {
        EXPECT_TRUE(a.ok) << a.value;
        return a.value;
    }
};

TEST_F(SqliteQuery, CellsAndParameters) {
    ok(query("CREATE TABLE t(i INTEGER, r REAL, n NUMERIC, b BOOLEAN, bl BLOB, tx TEXT, d DATE)", {{"multiStatement", true}}));
    // 9007199254740992 is 2^53, one past the largest integer JavaScript counts as safe, and is
    // expected back as a string, while small integers stay numbers. The boolean comes back as true
    // because its column is declared BOOLEAN.
    const Json params = Json::array({9007199254740992LL, 0.5, 12.5, true,
                                     {{"__type", "bytes"}, {"len", 2}, {"b64", "AAE="}}, "hé", nullptr});
    auto ins = ok(query("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)", {{"params", params}}));
    EXPECT_EQ(ins["affectedRows"], 1);
    EXPECT_EQ(ins["lastInsertId"], 1);
    auto sel = ok(query("SELECT i, r, n, b, bl, tx, d, 1 + 1 AS e FROM t"));
    EXPECT_EQ(sel.dump(),
              R"({"columns":["i","r","n","b","bl","tx","d","e"],"rows":[["9007199254740992",0.5,12.5,true,)"
              R"({"__type":"bytes","len":2,"b64":"AAE="},"hé",null,2]],"affectedRows":0,"lastInsertId":1,"truncated":false})");

    // A tagged object with broken Base64 and an array go in as their JSON text.
    auto texts = ok(query("SELECT ?, ?", {{"params", Json::array({{{"__type", "bytes"}, {"b64", "A"}}, Json::array({1, "x"})})}}));
    EXPECT_EQ(texts["rows"][0][0], R"({"__type":"bytes","b64":"A"})");
    EXPECT_EQ(texts["rows"][0][1], R"([1,"x"])");
    // The first value is 2^64 - 1, too large for SQLite's signed 64-bit integers, and is bound as
    // a floating-point number. The second is 2^63 - 1, the largest that fits, and returns digit
    // for digit as a string.
    auto big = ok(query("SELECT typeof(?), ?", {{"params", Json::array({18446744073709551615ull, 9223372036854775807LL})}}));
    EXPECT_EQ(big["rows"][0][0], "real");
    EXPECT_EQ(big["rows"][0][1], "9223372036854775807");

    // Without a declared type each row's value gives the class; a declared type holds for every row.
    ok(query("CREATE TABLE m(b BOOLEAN, k INTEGER); INSERT INTO m VALUES (1, 1), (0, 2), (NULL, 3)",
             {{"multiStatement", true}}));
    // The CASE expression has no declared type and yields an integer, a text and a blob for k = 1,
    // 2, 3. Column b is declared BOOLEAN, so its 1 and 0 read as true and false, and its NULL
    // stays null.
    auto mixed = ok(query("SELECT b, CASE k WHEN 1 THEN 7 WHEN 2 THEN 'a' ELSE x'00' END FROM m ORDER BY k"));
    EXPECT_EQ(mixed["rows"].dump(), R"([[true,7],[false,"a"],[null,{"__type":"bytes","len":1,"b64":"AA=="}]])");
}

TEST_F(SqliteQuery, RowCapsAndMultiStatementTexts) {
    ok(query("CREATE TABLE n(x INTEGER); INSERT INTO n VALUES (1),(2),(3),(4),(5)", {{"multiStatement", true}}));
    auto capped = ok(query("SELECT x FROM n ORDER BY x", {{"maxRows", 2}}));
    EXPECT_EQ(capped["rows"], Json::parse("[[1],[2]]"));
    EXPECT_EQ(capped["truncated"], true);
    // A cap of 0 means no rows, not "no limit": the columns are still described, and truncated is
    // true because rows were held back. The query after it matches nothing and so reports false.
    auto none = ok(query("SELECT x FROM n", {{"maxRows", 0}}));
    EXPECT_EQ(none["columns"], Json::parse(R"(["x"])"));
    EXPECT_EQ(none["rows"], Json::array());
    EXPECT_EQ(none["truncated"], true);
    auto empty = ok(query("SELECT x AS only FROM n WHERE x > 9"));
    EXPECT_EQ(empty["columns"], Json::parse(R"(["only"])"));
    EXPECT_EQ(empty["truncated"], false);

    // One result stands for the whole text. The affected rows add up, 2 for x < 3 and 2 for x > 3,
    // since SQLite counts matched rows even when the value does not change. The later SELECT
    // without rows does not displace the columns and row of the earlier one.
    auto multi = ok(query("UPDATE n SET x = x WHERE x < 3; SELECT x FROM n WHERE x = 5; SELECT x, x FROM n WHERE x > 9; "
                          "UPDATE n SET x = x WHERE x > 3",
                          {{"multiStatement", true}}));
    EXPECT_EQ(multi["columns"], Json::parse(R"(["x"])"));
    EXPECT_EQ(multi["rows"], Json::parse("[[5]]"));
    EXPECT_EQ(multi["affectedRows"], 4);

    struct Refusal {
        std::string sql;
        Json extra;
        std::string error;
    };
    // The lower-case "attach" shows that the confinement check ignores case. The last entry
    // depends on query() letting `extra` replace the connection id.
    const Refusal refusals[] = {
        {"SELECT 1; SELECT 2", Json::object(), "Multiple SQL statements are not allowed here"},
        {"SELECT ?", {{"multiStatement", true}, {"params", Json::array({1})}},
         "multiStatement queries do not accept bound parameters"},
        {"attach 'x' as y", {{"multiStatement", true}}, std::string(db_sqlite::kAttachRefused)},
        {"SELECT 1", {{"connId", "other"}}, "Not connected"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.sql);
        auto a = query(r.sql, r.extra);
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value, r.error);
    }
    auto bad = query("SELECT 1", {{"params", Json::object()}});
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.value.get<std::string>().find("invalid args `params`"), std::string::npos);
}

TEST_F(SqliteQuery, ScriptsAnswerOneResultPerStatement) {
    // The row cap applies to each statement separately: the third has three rows and the fourth
    // two, and both are cut to one. A context text of blanks counts as none and adds no result,
    // which leaves four.
    auto r = ok(script("CREATE TABLE s(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO s(v) VALUES ('a'),('b'),('c'); "
                       "SELECT v FROM s ORDER BY id; SELECT id FROM s WHERE id > 1 ORDER BY id",
                       {{"maxRows", 1}, {"contextSql", "   "}}));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1]["affectedRows"], 3);
    EXPECT_EQ(r[1]["lastInsertId"], 3);
    EXPECT_EQ(r[2]["rows"], Json::parse(R"([["a"]])"));
    EXPECT_EQ(r[2]["truncated"], true);
    EXPECT_EQ(r[3]["rows"], Json::parse("[[2]]"));

    auto described = ok(script("SELECT v AS empty_col FROM s WHERE id < 0"));
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0]["columns"], Json::parse(R"(["empty_col"])"));

    // The context statement runs ahead of the script, and its error fails the whole call.
    auto context = script("SELECT 1", {{"contextSql", "SELECT * FROM missing"}});
    ASSERT_FALSE(context.ok);
    EXPECT_NE(context.value.get<std::string>().find("no such table: missing"), std::string::npos);

    // The third statement fails; the first two keep their effects.
    auto failing = script("INSERT INTO s(v) VALUES ('d'); INSERT INTO s(v) VALUES ('e'); INSERT INTO nope VALUES (1)");
    ASSERT_FALSE(failing.ok);
    // Three rows from the first script and two from this one make 5. Unlike a batch, a script is
    // not wrapped in one transaction.
    EXPECT_EQ(ok(query("SELECT count(*) FROM s"))["rows"][0][0], 5);

    // The context statement here would fail with "no such table", so getting the other message
    // shows that the text is refused before the context runs.
    auto with_params = script("SELECT ?; SELECT 2", {{"params", Json::array({1})}, {"contextSql", "SELECT * FROM missing"}});
    ASSERT_FALSE(with_params.ok);
    EXPECT_EQ(with_params.value, "Multiple SQL statements are not allowed here");
    // The context text passes the same confinement check as the script itself.
    auto escape = script("SELECT 1", {{"contextSql", "VACUUM INTO '/tmp/x.db'"}});
    EXPECT_EQ(escape.value, db_sqlite::kVacuumIntoRefused);
}

// The recursion has no end condition and no x is below 0, so count(*) never delivers its row. A
// row cap therefore cannot end this statement; it has to be interrupted.
constexpr const char* kSlow =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c WHERE x < 0";

TEST_F(SqliteQuery, TimeOutAndStopEndTheWait) {
    const auto start = std::chrono::steady_clock::now();
    auto timed = query(kSlow, {{"timeoutMs", 1}});
    ASSERT_FALSE(timed.ok);
    EXPECT_EQ(timed.value, "Stopped waiting after 1 ms. The server may still be running this query \u2014 raise or "
                           "clear the timeout in Settings if it needs longer.");
    // The bound is far above 1 ms to allow for slow machines; it only shows that the caller did
    // not wait for the statement.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // The call blocks until the query ends, so it needs its own thread. The queryId is what
    // db_stop_query uses to find it.
    auto running = std::async(std::launch::async, [&] { return query(kSlow, {{"queryId", "slow"}}); });
    // The query registers once its connection is borrowed, which a loaded
    // machine can delay by seconds.
    bool stopped = false;
    for (const auto give_up = std::chrono::steady_clock::now() + 30s;
         !stopped && std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::sleep_for(10ms);
        // Until the query has registered, the stop command does not answer true, so the loop asks
        // again every 10 ms.
        stopped = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "slow"}}).value == true;
    }
    ASSERT_TRUE(stopped);
    auto answer = running.get();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, db_common::cancel::kStoppedMessage);
    // The interrupted connection is usable again.
    EXPECT_TRUE(query("SELECT 1", {{"timeoutMs", 0}}).ok);
}

TEST_F(SqliteQuery, EveryTimeOutEndsAStatementThatNeverEnds) {
    // Time-outs land at every point of a run, also just before its statement
    // starts; one that were missed would leave its statement running for ever.
    auto all = std::async(std::launch::async, [&] {
        std::size_t timed_out = 0;
        for (int i = 0; i < 300; ++i) {
            // Odd rounds go through the query command and even ones through the script command,
            // 150 each, so both paths are covered.
            auto r = i % 2 ? query(kSlow, {{"timeoutMs", 1}}) : script(kSlow, {{"timeoutMs", 1}});
            timed_out += !r.ok && r.value.get<std::string>().starts_with("Stopped waiting after 1 ms.");
        }
        return timed_out;
    });
    // The runs happen on another thread so that this wait can report a statement that never ends.
    // The limit covers all 300 runs together.
    ASSERT_EQ(all.wait_for(120s), std::future_status::ready) << "a statement outlived its time-out";
    EXPECT_EQ(all.get(), 300u);
}

}  // namespace
