// A batch on a real server runs past a minute to its end, and one its user
// leaves by disconnecting ends on the server, its work rolled back. Built
// once per engine (LONG_BATCH_MYSQL picks MariaDB), so that the two
// minute-long programs run beside the other tests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/headless_app.hpp"
#include "support/sql_peers.hpp"
#include "support/time_scale.hpp"
#ifdef LONG_BATCH_MYSQL
#include "db_mysql/db_mysql.hpp"
#else
#include "db_postgres/db_postgres.hpp"
#endif

namespace {

using namespace quorvy;
using namespace std::chrono_literals;
using db_common::Json;
using quorvy::testing::scaled;

#ifdef LONG_BATCH_MYSQL
// Two batches run on their own threads through one app while a third connection, "look", asks the
// server which statements it is running. The batch on "long" sleeps 65 seconds and must commit,
// and the one on "left" would sleep 600 but is cut by a disconnect. Their sleep lengths differ so
// that the statement text alone tells them apart. The macro picks the constants and the connect
// and disconnect helpers, and both engines share the test body.
const quorvy::testing::SqlEngine kEngine = quorvy::testing::SqlEngine::mariadb;
const std::string kPrefix = "db_mysql_";
// Both strings are open fragments, closed by the test: for 600 seconds the watcher asks for rows
// equal to 'SELECT SLEEP(600)'. The match is on the whole text, so the batch and the watcher must
// build it the same way, and the watching query does not count itself.
const std::string kSleep = "SELECT SLEEP(", kRunning = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = ";
std::expected<void, std::string> connect(const std::string& conn_id, int port) {
    auto config = db_mysql::read_config(
        Json{{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}, {"database", "quorvy"}});
    return db_mysql::db_mysql_connect("ext", conn_id, std::move(*config));
}
void disconnect(const std::string& conn_id) { db_mysql::disconnect("ext", conn_id); }
#else
const quorvy::testing::SqlEngine kEngine = quorvy::testing::SqlEngine::postgres;
const std::string kPrefix = "db_postgres_";
// Completed in the same way as the MariaDB pair, e.g. with 'SELECT pg_sleep(600)' as the text
// compared.
const std::string kSleep = "SELECT pg_sleep(", kRunning = "SELECT count(*) FROM pg_stat_activity WHERE query = ";
std::expected<void, std::string> connect(const std::string& conn_id, int port) {
    auto config = db_postgres::read_config(
        Json{{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}, {"database", "postgres"}});
    return db_postgres::connect("ext", conn_id, std::move(*config));
}
void disconnect(const std::string& conn_id) { db_postgres::disconnect("ext", conn_id); }
#endif

TEST(LongBatch, RunsPastAMinuteAndEndsOnTheServerWhenItsUserDisconnects) {
    quorvy::testing::SqlPeers peers(kEngine);
    quorvy::testing::HeadlessApp app;
    for (const char* id : {"long", "left", "look"}) ASSERT_TRUE(connect(id, peers.port("none"))) << id;
    auto query = [&](const std::string& sql) {
        auto a = app.invoke(kPrefix + "query", {{"extensionId", "ext"}, {"connId", "look"}, {"sql", sql},
                                                {"params", Json::array()}, {"multiStatement", true}});
        EXPECT_TRUE(a.ok) << sql << ": " << a.value;
        return a.value;
    };
    // The arguments are copied because the thread outlives this call. The app is captured by
    // reference: it is declared before the futures, and a future from std::async waits in its
    // destructor, so the app is still there even after an early return.
    auto batch = [&](const std::string& conn_id, int id, int seconds) {
        return std::async(std::launch::async, [&app, conn_id, id, seconds] {
            return app.invoke(kPrefix + "execute_batch",
                              {{"extensionId", "ext"}, {"connId", conn_id},
                               {"statements", Json::array({{{"sql", "INSERT INTO lb VALUES (" + std::to_string(id) + ")"}},
                                                           {{"sql", kSleep + std::to_string(seconds) + ")"}}})}});
        });
    };
    // How many statements of that text run on the server.
    auto running = [&](int seconds) {
        // dump() turns the number 1 into the text "1", which is why callers pass the expected
        // count as a string.
        return query(kRunning + "'" + kSleep + std::to_string(seconds) + ")'")["rows"][0][0].dump();
    };
    // Polls until the count matches or the deadline passes; one last query then decides the
    // answer.
    auto wait_running = [&](int seconds, const std::string& count) {
        const auto until = std::chrono::steady_clock::now() + scaled(20s);
        while (running(seconds) != count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        return running(seconds) == count;
    };
    query("DROP TABLE IF EXISTS lb; CREATE TABLE lb(id INT)");

    const auto started = std::chrono::steady_clock::now();
    auto long_one = batch("long", 1, 65);
    auto left = batch("left", 2, 600);
    // The insert comes before the sleep in the batch, so once the sleep is visible there is a row
    // to roll back.
    ASSERT_TRUE(wait_running(600, "1")) << "the second batch never began on the server";
    disconnect("left");
    ASSERT_EQ(left.wait_for(scaled(20s)), std::future_status::ready) << "the left batch did not answer";
    EXPECT_FALSE(left.get().ok);
    // An answer to the client is not enough: the 600-second statement must also leave the server's
    // own list.
    EXPECT_TRUE(wait_running(600, "0")) << "the left batch's statement still runs on the server";

    ASSERT_EQ(long_one.wait_for(scaled(150s)), std::future_status::ready);
    auto done = long_one.get();
    EXPECT_TRUE(done.ok) << done.value;
    EXPECT_GE(std::chrono::steady_clock::now() - started, 65s);
    // Row 2 was inserted before its batch slept, so its absence shows the rollback, while row 1
    // shows the commit.
    EXPECT_EQ(query("SELECT id FROM lb ORDER BY id")["rows"], Json::parse("[[1]]"));
}

}  // namespace
