// MySQL connections against real MariaDB servers: TLS modes per certificate
// (an encrypted session is checked, not assumed), TCP for "localhost", and
// KILL QUERY for a running statement on reconnect and on stop.
#include <gtest/gtest.h>
#include <mysql.h>

#include <future>
#include <thread>

#include "db_common/cancel.hpp"
#include "db_mysql/db_mysql.hpp"
#include "support/headless_app.hpp"
#include "support/sql_peers.hpp"

namespace {

using namespace quorvy;
using db_common::Json;
using testing::SqlEngine;
using testing::SqlPeers;

SqlPeers* peers = nullptr;

// One set of servers for the whole program.
class PeersEnvironment : public ::testing::Environment {
public:
    void SetUp() override { peers = new SqlPeers(SqlEngine::mariadb); }
    void TearDown() override {
        delete peers;
        peers = nullptr;
    }
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

class MysqlPeer : public ::testing::Test {
protected:
    void TearDown() override { db_mysql::disconnect_all("ext"); }
};

db_mysql::MysqlConfig config(int port, std::optional<std::string> mode = std::nullopt,
                             std::optional<std::string> root = std::nullopt, std::string host = "127.0.0.1") {
    Json v = {{"host", host}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}};
    if (mode) v["sslMode"] = *mode;
    if (root) v["sslRootCert"] = *root;
    return *db_mysql::read_config(v);
}

// SELECT SLEEP(30) on a lease of the pool, registered under the query key; a
// killed SLEEP answers 1 instead of 0.
struct RunningSleep {
    std::future<std::string> outcome;  // the value SLEEP answered, or the error

    RunningSleep(const std::string& conn_id, const std::string& query_id) {
        auto pool = db_mysql::pool_for("ext", conn_id);
        if (!pool) throw std::runtime_error("no pool");
        std::promise<void> started;
        auto ready = started.get_future();
        outcome = std::async(std::launch::async, [pool = *pool, conn_id, query_id, &started]() -> std::string {
            auto lease = pool->acquire();
            if (!lease) return lease.error();
            auto guard = db_common::cancel::register_backend(*db_common::cancel::query_key("ext", query_id), conn_id,
                                                             static_cast<std::int64_t>(mysql_thread_id(lease->get())));
            started.set_value();
            if (mysql_query(lease->get(), "SELECT SLEEP(30)") != 0) return mysql_error(lease->get());
            MYSQL_RES* res = mysql_store_result(lease->get());
            MYSQL_ROW row = mysql_fetch_row(res);
            std::string value = row && row[0] ? row[0] : "";
            mysql_free_result(res);
            return value;
        });
        ready.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
};

bool encrypted(const std::string& conn_id) {
    auto pool = db_mysql::pool_for("ext", conn_id);
    auto lease = (*pool)->acquire();
    return lease && mysql_get_ssl_cipher(lease->get()) != nullptr;
}

TEST_F(MysqlPeer, TlsModesAgainstEachCertificate) {
    struct Case {
        const char* server;
        const char* mode;
        bool with_ca;
        const char* host;
        bool connects;
        bool encrypted;
    };
    const Case cases[] = {
        {"ca", nullptr, false, "127.0.0.1", true, true},          {"ca", "disable", false, "127.0.0.1", true, false},
        {"ca", "require", false, "127.0.0.1", true, true},        {"ca", " Verify-CA ", true, "127.0.0.1", true, true},
        {"ca", "verify_ca", true, "127.0.0.2", true, true},       {"ca", "verify_full", true, "127.0.0.1", true, true},
        {"ca", "verify-full", true, "127.0.0.2", false, false},   {"ca", "verify_ca", false, "127.0.0.1", false, false},
        {"self", "prefer", false, "127.0.0.1", true, true},       {"self", "require", false, "127.0.0.1", true, true},
        {"self", "verify_ca", true, "127.0.0.1", false, false},   {"self", "verify_full", true, "127.0.0.1", false, false},
        {"none", "prefer", false, "127.0.0.1", true, false},      {"none", "require", false, "127.0.0.1", false, false},
        {"none", "verify_ca", true, "127.0.0.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + " " + (c.mode ? c.mode : "(default)") + " " + c.host +
                     (c.with_ca ? " with CA" : ""));
        auto cfg = config(peers->port(c.server), c.mode ? std::optional<std::string>(c.mode) : std::nullopt,
                          c.with_ca ? std::optional<std::string>(peers->ca()) : std::nullopt, c.host);
        auto r = db_mysql::db_mysql_connect("ext", "tls", std::move(cfg));
        ASSERT_EQ(r.has_value(), c.connects) << (r ? "" : r.error());
        if (c.connects) EXPECT_EQ(encrypted("tls"), c.encrypted);
        db_mysql::disconnect("ext", "tls");
    }
}

TEST_F(MysqlPeer, CommandsRefuseBadSettingsAndLocalhostUsesThePort) {
    testing::HeadlessApp app;
    auto connect = [&](Json cfg) {
        return app.invoke("db_mysql_connect", {{"extensionId", "ext"}, {"connId", "c"}, {"config", cfg}});
    };
    const int port = peers->port("none");
    auto identity = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"sslMode", "VERIFY_IDENTITY"}});
    ASSERT_FALSE(identity.ok);
    EXPECT_EQ(identity.value,
              "Unknown TLS mode \"verify_identity\". Use disable, prefer, require, verify_ca or verify_full.");
    auto allow = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"sslMode", "allow"}});
    EXPECT_FALSE(allow.ok);
    auto null_host = connect({{"host", nullptr}, {"port", port}, {"user", "quorvy"}});
    ASSERT_FALSE(null_host.ok);
    EXPECT_NE(null_host.value.get<std::string>().find("invalid type: null, expected a string"), std::string::npos);

    // "localhost" would otherwise mean the default socket, where no server listens.
    auto local = connect({{"host", "localhost"}, {"port", port}, {"user", "nopass"}, {"password", ""}});
    EXPECT_TRUE(local.ok) << local.value;
    auto ping = app.invoke("db_mysql_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_TRUE(ping.ok && ping.value == true) << ping.value;

    auto wrong = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"password", "nope"}});
    ASSERT_FALSE(wrong.ok);
    EXPECT_NE(wrong.value.get<std::string>().find("Access denied"), std::string::npos) << wrong.value;
    EXPECT_TRUE(app.invoke("db_mysql_ping", {{"extensionId", "ext"}, {"connId", "c"}}).ok);  // the earlier pool stays
}

TEST_F(MysqlPeer, ReconnectKillsTheRunningQueryFirst) {
    ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "c", config(peers->port("none"))));
    RunningSleep sleep("c", "q1");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "c", config(peers->port("none"))));
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(sleep.outcome.get(), "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(MysqlPeer, StopQueryKillsOnTheServer) {
    testing::HeadlessApp app;
    ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "c", config(peers->port("ca"))));
    RunningSleep sleep("c", "q2");
    auto stop = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}});
    ASSERT_TRUE(stop.ok) << stop.value;
    EXPECT_EQ(stop.value, true);
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(sleep.outcome.get(), "1");
    EXPECT_EQ(app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}}).value, false);
}

}  // namespace
