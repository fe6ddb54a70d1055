// PostgreSQL connections against real servers: TLS modes per certificate,
// pools replaced and removed with their running statements cancelled on the
// server, the stop command and the pool's borrower limit.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <future>
#include <thread>

#include "db_common/cancel.hpp"
#include "db_postgres/db_postgres.hpp"
#include "support/headless_app.hpp"
#include "support/sql_peers.hpp"

namespace {

using namespace quorvy;
using db_common::Json;
using testing::SqlEngine;
using testing::SqlPeers;

SqlPeers* peers = nullptr;

class PostgresPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peers = new SqlPeers(SqlEngine::postgres); }
    static void TearDownTestSuite() {
        delete peers;
        peers = nullptr;
    }
    void TearDown() override { db_postgres::disconnect_all("ext"); }
};

db_postgres::PostgresConfig config(int port, std::optional<std::string> mode = std::nullopt,
                                   std::optional<std::string> root = std::nullopt, std::string host = "127.0.0.1") {
    Json v = {{"host", host}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}, {"database", "postgres"}};
    if (mode) v["sslMode"] = *mode;
    if (root) v["sslRootCert"] = *root;
    return *db_postgres::read_config(v);
}

// A statement running on a lease of the pool, registered under the query key
// as a statement execution registers it.
struct RunningSleep {
    std::future<std::string> outcome;  // "" on success, else the server's error

    RunningSleep(const std::string& conn_id, const std::string& query_id) {
        auto pool = db_postgres::pool_for("ext", conn_id);
        if (!pool) throw std::runtime_error("no pool");
        std::promise<void> started;
        auto ready = started.get_future();
        outcome = std::async(std::launch::async, [pool = *pool, conn_id, query_id, &started]() -> std::string {
            auto lease = pool->acquire();
            if (!lease) return lease.error();
            PGresult* pid = PQexec(lease->get(), "SELECT pg_backend_pid()");
            const long long backend = std::atoll(PQgetvalue(pid, 0, 0));
            PQclear(pid);
            auto guard = db_common::cancel::register_backend(*db_common::cancel::query_key("ext", query_id), conn_id,
                                                             backend);
            started.set_value();
            PGresult* res = PQexec(lease->get(), "SELECT pg_sleep(30)");
            std::string error = PQresultStatus(res) == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(res);
            PQclear(res);
            return error;
        });
        ready.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let pg_sleep begin on the server
    }
};

bool tls_in_use(const std::string& conn_id) {
    auto pool = db_postgres::pool_for("ext", conn_id);
    auto lease = (*pool)->acquire();
    return lease && PQsslInUse(lease->get()) == 1;
}

TEST_F(PostgresPeer, TlsModesAgainstEachCertificate) {
    struct Case {
        const char* server;
        const char* mode;  // null: the driver's default
        bool with_ca;
        const char* host;
        bool connects;
        bool encrypted;
    };
    const Case cases[] = {
        {"ca", nullptr, false, "127.0.0.1", true, true},      {"ca", "disable", false, "127.0.0.1", true, false},
        {"ca", "allow", false, "127.0.0.1", true, false},     {"ca", " Verify-CA ", true, "127.0.0.1", true, true},
        {"ca", "require", false, "127.0.0.1", true, true},    {"ca", "verify_ca", true, "127.0.0.2", true, true},
        {"ca", "verify_full", true, "127.0.0.1", true, true}, {"ca", "verify-full", true, "127.0.0.2", false, false},
        {"self", "require", false, "127.0.0.1", true, true},  {"self", "verify_ca", true, "127.0.0.1", false, false},
        {"self", "verify_full", true, "127.0.0.1", false, false}, {"none", "prefer", false, "127.0.0.1", true, false},
        {"none", "require", false, "127.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + (c.mode ? c.mode : "(default)") + " " + c.host);
        auto cfg = config(peers->port(c.server), c.mode ? std::optional<std::string>(c.mode) : std::nullopt,
                          c.with_ca ? std::optional<std::string>(peers->ca()) : std::nullopt, c.host);
        auto r = db_postgres::connect("ext", "tls", std::move(cfg));
        ASSERT_EQ(r.has_value(), c.connects) << (r ? "" : r.error());
        if (c.connects) EXPECT_EQ(tls_in_use("tls"), c.encrypted);
        db_postgres::disconnect("ext", "tls");
    }
}

TEST_F(PostgresPeer, CommandsRefuseBadSettingsBeforeConnecting) {
    testing::HeadlessApp app;
    auto connect = [&](Json cfg) { return app.invoke("db_postgres_connect", {{"extensionId", "ext"}, {"connId", "c"}, {"config", cfg}}); };
    const int port = peers->port("none");
    auto unknown = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"sslMode", "Strict"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Unknown TLS mode \"strict\". Use disable, allow, prefer, require, verify_ca or verify_full.");
    auto big = connect({{"host", "127.0.0.1"}, {"port", 65536}, {"user", "quorvy"}});
    ASSERT_FALSE(big.ok);
    EXPECT_NE(big.value.get<std::string>().find("invalid value: integer `65536`, expected u16"), std::string::npos);
    EXPECT_FALSE(db_postgres::pool_for("ext", "c"));

    // An empty password is not sent: the trust user gets in, the password user does not.
    auto nopass = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "nopass"}, {"password", ""},
                           {"database", "postgres"}});
    EXPECT_TRUE(nopass.ok) << nopass.value;
    auto ping = app.invoke("db_postgres_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_TRUE(ping.ok && ping.value == true) << ping.value;
    auto missing = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"database", "postgres"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("password"), std::string::npos) << missing.value;

    // The failed reconnect left the earlier pool in place.
    EXPECT_TRUE(app.invoke("db_postgres_ping", {{"extensionId", "ext"}, {"connId", "c"}}).ok);
    EXPECT_TRUE(app.invoke("db_postgres_disconnect", {{"extensionId", "ext"}, {"connId", "c"}}).ok);
    auto gone = app.invoke("db_postgres_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.value, "Not connected");
}

TEST_F(PostgresPeer, ReconnectCancelsTheRunningStatementOnTheServer) {
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("none"))));
    RunningSleep sleep("c", "q1");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("none"))));
    // The connect completed only after the earlier pool had its connection back.
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NE(sleep.outcome.get().find("canceling statement due to user request"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(db_postgres::ping("ext", "c"));
    EXPECT_FALSE(db_common::cancel::backend_for("ext", "q1"));
}

TEST_F(PostgresPeer, StopQueryCancelsOnTheServerFirst) {
    testing::HeadlessApp app;
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("ca"))));
    RunningSleep sleep("c", "q2");
    auto stop = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}});
    ASSERT_TRUE(stop.ok) << stop.value;
    EXPECT_EQ(stop.value, true);
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(sleep.outcome.get().find("canceling statement due to user request"), std::string::npos);

    // Nothing is running under that id any more, and nothing else was registered.
    auto again = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}});
    EXPECT_EQ(again.value, false);
}

TEST_F(PostgresPeer, DisconnectAllCancelsEveryConnectionOfTheExtension) {
    ASSERT_TRUE(db_postgres::connect("ext", "a", config(peers->port("none"))));
    ASSERT_TRUE(db_postgres::connect("ext", "b", config(peers->port("none"))));
    ASSERT_TRUE(db_postgres::connect("other", "a", config(peers->port("none"))));
    RunningSleep sleep("b", "q3");
    db_postgres::disconnect_all("ext");
    EXPECT_NE(sleep.outcome.get().find("canceling statement"), std::string::npos);
    EXPECT_FALSE(db_postgres::pool_for("ext", "a"));
    EXPECT_FALSE(db_postgres::pool_for("ext", "b"));
    EXPECT_TRUE(db_postgres::pool_for("other", "a"));
    db_postgres::disconnect_all("other");
}

TEST_F(PostgresPeer, SixthBorrowerWaitsThenTimesOut) {
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("none"))));
    auto pool = *db_postgres::pool_for("ext", "c");
    std::vector<db_postgres::PgPool::Lease> held;
    for (int i = 0; i < 5; ++i) {
        auto lease = pool->acquire();
        ASSERT_TRUE(lease) << lease.error();
        held.push_back(std::move(*lease));
    }
    const auto start = std::chrono::steady_clock::now();
    auto sixth = pool->acquire();
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(sixth);
    EXPECT_EQ(sixth.error(), db_common::kPoolTimedOut);
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    held.pop_back();  // one comes back: the next borrower gets it at once
    EXPECT_TRUE(pool->acquire());
}

}  // namespace
