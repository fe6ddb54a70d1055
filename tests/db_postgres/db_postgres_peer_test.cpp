// PostgreSQL connections against real servers: TLS modes per certificate,
// pools replaced and removed with their running statements cancelled on the
// server, the stop command and the pool's borrower limit.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "common/base64.hpp"
#include "db_common/cancel.hpp"
#include "db_common/query_commands.hpp"
#include "db_postgres/db_postgres.hpp"
#include "support/headless_app.hpp"
#include "support/sql_peers.hpp"

namespace {

using namespace quorvy;
using db_common::Json;
using quorvy::testing::SqlEngine;
using quorvy::testing::SqlPeers;

// Set by PeersEnvironment for the time the tests run and null outside it, so test bodies and
// helpers may use it but static initialisers may not.
SqlPeers* peers = nullptr;

// One set of servers for the whole program.
class PeersEnvironment : public ::testing::Environment {
public:
    // GoogleTest calls this once before the first test, so the servers are shared: roles, tables
    // and types that one test creates are still there for the next.
    void SetUp() override { peers = new SqlPeers(SqlEngine::postgres); }
    void TearDown() override {
        delete peers;
        peers = nullptr;
    }
};
// Registration has to happen before the tests are run, which the initialiser of this
// namespace-scope variable sees to. GoogleTest takes ownership of the object, so it must not be
// deleted here.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// Base of the tests that open pools. They work under the extension id "ext", which is what the
// clean-up goes by.
class PostgresPeer : public ::testing::Test {
protected:
    // Runs even when an ASSERT ended the test early, so no pool reaches the next test under the
    // same id. Pools of another extension id are not covered: a test that opens one has to remove
    // it itself.
    void TearDown() override { db_postgres::disconnect_all("ext"); }
};

// Builds the settings through read_config, so tests take the same route from JSON as real settings
// do. A missing mode or root leaves its key out altogether instead of sending null. The arguments
// must form settings that read_config accepts, because the result is dereferenced unchecked;
// refusals are tested through the connect command.
db_postgres::PostgresConfig config(int port, std::optional<std::string> mode = std::nullopt,
                                   std::optional<std::string> root = std::nullopt, std::string host = "127.0.0.1") {
    Json v = {{"host", host}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}, {"database", "postgres"}};
    if (mode) v["sslMode"] = *mode;
    if (root) v["sslRootCert"] = *root;
    return *db_postgres::read_config(v);
}

// Whether the backend runs pg_sleep(30) now, asked on another lease of the
// pool: a cancel that comes before the statement starts finds nothing to cancel.
bool sleeping_on_server(const std::string& conn_id, long long backend) {
    auto pool = db_postgres::pool_for("ext", conn_id);
    if (!pool) return false;
    // The sleeping statement occupies its own connection, so this needs a second one from the same
    // pool. A test that has borrowed the pool's whole limit would wait here.
    auto lease = (*pool)->acquire();
    if (!lease) return false;
    // The text of this very statement also contains pg_sleep(30), but it runs on another backend
    // and the pid condition leaves it out. The count is therefore 0 or 1.
    const std::string sql = "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(backend) +
                            " AND state = 'active' AND query LIKE '%pg_sleep(30)%'";
    PGresult* res = PQexec(lease->get(), sql.c_str());
    // The status is tested first, so the cell is read only from a result that has rows.
    const bool on = PQresultStatus(res) == PGRES_TUPLES_OK && std::atoll(PQgetvalue(res, 0, 0)) == 1;
    PQclear(res);
    return on;
}

// Polls up to 300 times with 10 ms between tries, so it gives up after roughly 3 s plus the time
// of the queries themselves.
bool wait_sleeping(const std::string& conn_id, long long backend) {
    for (int i = 0; i < 300; ++i) {
        if (sleeping_on_server(conn_id, backend)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// A statement running on a lease of the pool, registered under the query key
// as a statement execution registers it.
struct RunningSleep {
    // Comes from std::async, so destroying it waits for the thread. A RunningSleep whose statement
    // is not cancelled holds up the end of its test until the sleep is over.
    std::future<std::string> outcome;  // "" on success, else the server's error

    // Returns once the server itself reports the sleep as active, so the caller can cancel
    // straight away. The order inside is: borrow, learn the backend's pid, register it, signal,
    // then start the sleep.
    RunningSleep(const std::string& conn_id, const std::string& query_id) {
        auto pool = db_postgres::pool_for("ext", conn_id);
        if (!pool) throw std::runtime_error("no pool");
        std::promise<long long> started;
        auto ready = started.get_future();
        // The thread keeps its own copy of the pool handle: when a reconnect puts another pool
        // under conn_id, the statement still belongs to the earlier one.
        outcome = std::async(std::launch::async, [pool = *pool, conn_id, query_id, &started]() -> std::string {
            auto lease = pool->acquire();
            if (!lease) return lease.error();
            // Asked on the same lease that will run the sleep, because the pid identifies one
            // connection's backend and a cancel is aimed at that backend.
            PGresult* pid = PQexec(lease->get(), "SELECT pg_backend_pid()");
            const long long backend = std::atoll(PQgetvalue(pid, 0, 0));
            PQclear(pid);
            // Declared after the lease and so destroyed before it: the registration ends while the
            // connection is still borrowed, and the query id cannot point at a backend that
            // already serves another borrower.
            auto guard = db_common::cancel::register_backend(*db_common::cancel::query_key("ext", query_id), conn_id,
                                                             backend);
            // Signalled after the registration, so that whoever waits for the constructor can
            // already find the backend by its query id.
            started.set_value(backend);
            PGresult* res = PQexec(lease->get(), "SELECT pg_sleep(30)");
            // The message is copied into a string before PQclear, since the pointer libpq returns
            // belongs to the result.
            std::string error = PQresultStatus(res) == PGRES_TUPLES_OK ? "" : PQresultErrorMessage(res);
            PQclear(res);
            return error;
        });
        const long long backend = ready.get();
        // The signal comes before the sleep is sent, so the server still has to be asked whether
        // it has begun. A constructor cannot use the fatal ASSERT macros, hence a recorded failure
        // after which the test goes on.
        if (!wait_sleeping(conn_id, backend)) ADD_FAILURE() << "pg_sleep never began on the server";
    }
};

// Asks libpq about a live connection, not about the configured mode, so a fallback to plain text
// shows up. The connection id must have a pool; a lease that fails reads as false.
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
        // A null mode must become an absent option: building a std::string from a null pointer is
        // undefined.
        auto cfg = config(peers->port(c.server), c.mode ? std::optional<std::string>(c.mode) : std::nullopt,
                          c.with_ca ? std::optional<std::string>(peers->ca()) : std::nullopt, c.host);
        auto r = db_postgres::connect("ext", "tls", std::move(cfg));
        // The error is read only when the connect failed, because a result that holds a value has
        // no error to print.
        ASSERT_EQ(r.has_value(), c.connects) << (r ? "" : r.error());
        // The encrypted column means nothing for a refused row, where there is no connection to
        // ask.
        if (c.connects) {
            EXPECT_EQ(tls_in_use("tls"), c.encrypted);
        }
        // Every row uses the same connection id, so the pool is dropped before the next one.
        // Otherwise a row that is refused could leave an earlier row's pool in place.
        db_postgres::disconnect("ext", "tls");
    }
}


// The TLS files reach the client library as private copies: a FIFO, a device or
// an oversized file is refused before it is opened by name, the application's
// own folders are refused, and no copy is left once the connect returns.
TEST_F(PostgresPeer, TlsFilesAreReadBoundedAndCopiedPrivately) {
    const auto dir = peers->dir() / "tls-files";
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "fifo.pem", big = dir / "big.pem";
    // Nothing writes to this FIFO, so a plain open for reading would block and the test would hang
    // instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // (1 << 20) + 1 is 1,048,577 bytes, one more than the limit of 1,048,576 named in the error.
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is used.
    std::ofstream(big) << std::string((1u << 20) + 1, 'a');
    // /dev/zero has no end, so it has to be refused by its kind: reading it until the end of the
    // file would not finish.
    const std::pair<std::string, std::string> cases[] = {
        {fifo.string(), "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {big.string(), "is larger than 1048576 bytes"},
        {(dir / "missing.pem").string(), "No such file or directory"},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        auto r = db_postgres::connect("ext", "tls", config(peers->port("ca"), "verify_ca", path));
        ASSERT_FALSE(r);
        // Two checks per case: the common prefix must name the file, and the cause that follows
        // must be the one this case is about.
        EXPECT_NE(r.error().find("could not read root certificate file \"" + path + "\": "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
    }

    quorvy::testing::HeadlessApp app;
    const auto& paths = app.app().paths();
    // A copy of the very certificate that connects further down. Its content is therefore good,
    // and the refusal can only come from the folder it lies in.
    const auto own_ca = paths.app_data / "ca.pem";
    std::filesystem::create_directories(paths.app_data);
    std::filesystem::copy_file(peers->ca(), own_ca);
    auto connect = [&](const std::string& ca) {
        Json cfg = {{"host", "127.0.0.1"}, {"port", peers->port("ca")}, {"user", "quorvy"}, {"password", "secret"},
                    {"database", "postgres"}, {"sslMode", "verify_ca"}, {"sslRootCert", ca}};
        return app.invoke("db_postgres_connect", {{"extensionId", "ext"}, {"connId", "c"}, {"config", cfg}});
    };
    auto owned = connect(own_ca.string());
    ASSERT_FALSE(owned.ok);
    EXPECT_NE(owned.value.get<std::string>().find("could not read root certificate file"), std::string::npos) << owned.value;
    // The same certificate by its path outside the application's folders, as the counterpart to
    // the refusal above.
    auto ok = connect(peers->ca());
    EXPECT_TRUE(ok.ok) << ok.value;
    std::error_code ec;
    // A folder that does not exist sets ec and counts as no copy left. The order matters: is_empty
    // fills ec before the right side of the || reads it.
    EXPECT_TRUE(std::filesystem::is_empty(paths.app_cache / "tls-copies", ec) || ec) << "a private copy was left behind";
}

TEST_F(PostgresPeer, CommandsRefuseBadSettingsBeforeConnecting) {
    quorvy::testing::HeadlessApp app;
    auto connect = [&](Json cfg) { return app.invoke("db_postgres_connect", {{"extensionId", "ext"}, {"connId", "c"}, {"config", cfg}}); };
    const int port = peers->port("none");
    // The error quotes "strict" although "Strict" was sent: the mode is lower-cased before it is
    // looked up, and the message shows that form.
    auto unknown = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"sslMode", "Strict"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "Unknown TLS mode \"strict\". Use disable, allow, prefer, require, verify_ca or verify_full.");
    // 65536 is one above the largest 16-bit value, 65535, so the port is refused as a setting
    // before any connection is tried.
    auto big = connect({{"host", "127.0.0.1"}, {"port", 65536}, {"user", "quorvy"}});
    ASSERT_FALSE(big.ok);
    EXPECT_NE(big.value.get<std::string>().find("invalid value: integer `65536`, expected u16"), std::string::npos);
    // Neither refusal may leave a pool behind under the id that the next steps use.
    EXPECT_FALSE(db_postgres::pool_for("ext", "c"));

    // An empty password is not sent: the trust user gets in, the password user does not.
    auto nopass = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "nopass"}, {"password", ""},
                           {"database", "postgres"}});
    EXPECT_TRUE(nopass.ok) << nopass.value;
    auto ping = app.invoke("db_postgres_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_TRUE(ping.ok && ping.value == true) << ping.value;
    // No password key at all this time, for a user from whom the server demands one. It goes to
    // the id that the nopass pool already holds, which is what the ping after it relies on.
    auto missing = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"database", "postgres"}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("password"), std::string::npos) << missing.value;

    // The failed reconnect left the earlier pool in place.
    EXPECT_TRUE(app.invoke("db_postgres_ping", {{"extensionId", "ext"}, {"connId", "c"}}).ok);
    EXPECT_TRUE(app.invoke("db_postgres_disconnect", {{"extensionId", "ext"}, {"connId", "c"}}).ok);
    auto gone = app.invoke("db_postgres_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_FALSE(gone.ok);
    // After the disconnect the id is unknown, which is a different answer from a server that fails
    // to reply.
    EXPECT_EQ(gone.value, "Not connected");
}

// A host given by name is looked up inside the connect's deadline, on a
// thread of its own, and the answer reaches libpq as its own lookup would.
TEST_F(PostgresPeer, AHostNameIsLookedUpWithinTheConnect) {
    auto c = db_postgres::connect("ext", "named", config(peers->port("none"), std::nullopt, std::nullopt, "localhost"));
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(db_postgres::ping("ext", "named"));
}

// A SCRAM verifier of `rounds` rounds for the password, in the form the
// server stores: a role given it asks the client for that many rounds.
std::string scram_verifier(std::string_view password, int rounds) {
    // A fixed salt of 16 bytes makes the verifier the same on each run for the same password and
    // round count.
    const std::string salt = "quorvy-test-salt";
    unsigned char salted[32], client_key[32], server_key[32], stored_key[32];
    unsigned length = 32;
    // The cost lies here and grows with rounds. This side pays it once to build the verifier, and
    // the client pays it again when it logs in.
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                      static_cast<int>(salt.size()), rounds, EVP_sha256(), 32, salted);
    // Both labels are passed with an explicit length of 10, so the terminating zero is not hashed.
    // Client and server must derive from identical bytes or the login fails.
    HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Client Key"), 10, client_key, &length);
    HMAC(EVP_sha256(), salted, 32, reinterpret_cast<const unsigned char*>("Server Key"), 10, server_key, &length);
    // The verifier carries the hash of the client key and not the key itself.
    SHA256(client_key, 32, stored_key);
    const auto b64 = [](const unsigned char* p, std::size_t n) {
        return common::base64::encode(std::string_view(reinterpret_cast<const char*>(p), n));
    };
    // The parts in order are the scheme, rounds and salt, then the stored key and the server key.
    // For 2,000,000 rounds it begins "SCRAM-SHA-256$2000000:". The server recognises a password in
    // this form and stores it as it is instead of hashing it again, which is how the role gets its
    // round count.
    return "SCRAM-SHA-256$" + std::to_string(rounds) + ":" + b64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) +
           "$" + b64(stored_key, 32) + ":" + b64(server_key, 32);
}

// A role whose SCRAM iteration count is far above the default connects: the
// rounds are bounded by the connect's deadline, not by their number.
TEST_F(PostgresPeer, ARoleOfTwoMillionScramRoundsConnects) {
    ASSERT_TRUE(db_postgres::connect("ext", "admin", config(peers->port("none"))));
    quorvy::testing::HeadlessApp app;
    // The role outlives the test on the shared server, so it is dropped first. Two statements in
    // one text need multiStatement. The verifier has no quote in it, base64 included, so it goes
    // into the SQL literal unescaped.
    auto made = app.invoke("db_postgres_query",
                           {{"extensionId", "ext"}, {"connId", "admin"}, {"params", Json::array()},
                            {"sql", "DROP ROLE IF EXISTS slow_hash; CREATE ROLE slow_hash LOGIN PASSWORD '" +
                                        scram_verifier("slow-secret", 2'000'000) + "'"},
                            {"multiStatement", true}});
    ASSERT_TRUE(made.ok) << made.value;
    // Written out because config() fixes the user and the password.
    Json v = {{"host", "127.0.0.1"}, {"port", peers->port("none")}, {"user", "slow_hash"}, {"password", "slow-secret"},
              {"database", "postgres"}, {"sslMode", "disable"}};
    // The steady clock does not jump when the system time is set, so the printed duration holds.
    const auto started = std::chrono::steady_clock::now();
    auto c = db_postgres::connect("ext", "slow", *db_postgres::read_config(v));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("2,000,000-round SCRAM login: %lld ms\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(c) << c.error() << " after " << took.count() << " ms";
    EXPECT_TRUE(db_postgres::ping("ext", "slow"));
}

TEST_F(PostgresPeer, ReconnectCancelsTheRunningStatementOnTheServer) {
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("none"))));
    RunningSleep sleep("c", "q1");
    const auto start = std::chrono::steady_clock::now();
    // The same connection id again: this connect replaces the pool whose connection is still
    // sleeping, and has to cancel that statement on the way.
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("none"))));
    // The connect completed only after the earlier pool had its connection back.
    // The earlier pool closed only once the cancelled statement gave its connection back.
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // get() empties the future, so the outcome can be read once. A sleep that ran to its end would
    // have given "" and failed the search.
    EXPECT_NE(sleep.outcome.get().find("canceling statement due to user request"), std::string::npos);
    // 10 s is well under the 30 s sleep: passing shows that the statement was cut short and did
    // not simply finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(db_postgres::ping("ext", "c"));
    // The query id must be free again, or a later stop could reach a backend that serves something
    // else.
    EXPECT_FALSE(db_common::cancel::backend_for("ext", "q1"));
}

TEST_F(PostgresPeer, StopQueryCancelsOnTheServerFirst) {
    quorvy::testing::HeadlessApp app;
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("ca"))));
    RunningSleep sleep("c", "q2");
    auto stop = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}});
    ASSERT_TRUE(stop.ok) << stop.value;
    // The command succeeding and the command having stopped something are separate answers: ok is
    // the first, the value true is the second.
    EXPECT_EQ(stop.value, true);
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(sleep.outcome.get().find("canceling statement due to user request"), std::string::npos);

    // Nothing is running under that id any more, and nothing else was registered.
    auto again = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}});
    // Here the command has found nothing to stop, which is the value false.
    EXPECT_EQ(again.value, false);
}

TEST_F(PostgresPeer, DisconnectAllCancelsEveryConnectionOfTheExtension) {
    ASSERT_TRUE(db_postgres::connect("ext", "a", config(peers->port("none"))));
    ASSERT_TRUE(db_postgres::connect("ext", "b", config(peers->port("none"))));
    // The same connection id "a" under another extension: pools are told apart by both ids, so
    // this one has to survive.
    ASSERT_TRUE(db_postgres::connect("other", "a", config(peers->port("none"))));
    RunningSleep sleep("b", "q3");
    db_postgres::disconnect_all("ext");
    // Blocks until the statement has ended. Only "b" has one running; "a" is idle and must go all
    // the same.
    EXPECT_NE(sleep.outcome.get().find("canceling statement"), std::string::npos);
    EXPECT_FALSE(db_postgres::pool_for("ext", "a"));
    EXPECT_FALSE(db_postgres::pool_for("ext", "b"));
    EXPECT_TRUE(db_postgres::pool_for("other", "a"));
    // The fixture clears "ext" alone, so this pool has to be removed here.
    db_postgres::disconnect_all("other");
}

TEST_F(PostgresPeer, SixthBorrowerWaitsThenTimesOut) {
    ASSERT_TRUE(db_postgres::connect("ext", "c", config(peers->port("none"))));
    auto pool = *db_postgres::pool_for("ext", "c");
    // Leases go back to the pool when they are destroyed, so they must be kept alive here. The
    // vector is declared after the pool handle and is therefore emptied before that handle goes.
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
    // The pool's bound is 10 s. The 100 ms of slack allow for timer differences while still
    // proving that the borrower waited and was not refused at once.
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    held.pop_back();  // one comes back: the next borrower gets it at once
    EXPECT_TRUE(pool->acquire());
}

}  // namespace

namespace {

// Adds one pool, "q", and an application to send commands through. The pool is opened by a direct
// call and used by the application's commands, so both must see the same set of pools.
class PostgresQuery : public PostgresPeer {
protected:
    quorvy::testing::HeadlessApp app;

    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may count on "q"
    // being connected.
    void SetUp() override { ASSERT_TRUE(db_postgres::connect("ext", "q", config(peers->port("none")))); }

    quorvy::testing::HeadlessApp::Answer run(const std::string& cmd, const std::string& sql, Json extra = Json::object()) {
        Json args = {{"extensionId", "ext"}, {"connId", "q"}, {"sql", sql}, {"params", Json::array()}};
        // Extra keys overwrite the defaults: {"connId", "none"} replaces "q", and a "params" entry
        // replaces the empty list.
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        return app.invoke(cmd, args);
    }
    // Records a failure but does not stop the test, since fatal assertions need a function that
    // returns void. After a failure the caller gets the error value and reads on from that.
    Json ok(const quorvy::testing::HeadlessApp::Answer& a) {
        EXPECT_TRUE(a.ok) << a.value;
        return a.value;
    }
};

TEST_F(PostgresQuery, CellsOfRealColumns) {
    // The enum is created here, so its type number is given out by the server at run time and
    // cannot be one known beforehand.
    ok(run("db_postgres_query", "DROP TYPE IF EXISTS mood CASCADE; CREATE TYPE mood AS ENUM ('ok', 'sad')",
           {{"multiStatement", true}}));
    struct Case {
        const char* expr;
        const char* cell;  // the compact JSON of the cell
    };
    // The pairs mark the borders of each conversion. 9007199254740991 is 2^53 - 1, the largest
    // integer sent as a number; one more, or its negative, becomes a string, also inside an array.
    // 0.1::float4 shows the digits of the 32-bit value widened to 64 bits. NaN has no JSON form
    // and becomes null. Fractions of a second take three digits or six: .25 gives .250 and .123456
    // stays. 44 BC is year -0043, because that count has a year 0.
    const Case cases[] = {
        {"9007199254740991::int8", "9007199254740991"},
        {"9007199254740992::int8", R"("9007199254740992")"},
        {"(-9007199254740992)::int8", R"("-9007199254740992")"},
        {"32767::int2", "32767"},
        {"0.1::float4", "0.10000000149011612"},
        {"'NaN'::float8", "null"},
        {"12.50::numeric", R"("12.50")"},
        {"'\\x0001020304'::bytea", R"({"__type":"bytes","len":5,"b64":"AAECAwQ="})"},
        {"''::bytea", R"({"__type":"bytes","len":0,"b64":""})"},
        {"'2024-05-01 10:00:00.25+00'::timestamptz", R"("2024-05-01T10:00:00.250+00:00")"},
        {"'2024-05-01 10:00:00.123456+00'::timestamptz", R"("2024-05-01T10:00:00.123456+00:00")"},
        {"'2024-05-01 10:00'::timestamp", R"("2024-05-01 10:00:00")"},
        {"'0044-03-15 BC'::date", R"("-0043-03-15")"},
        {"'13:45:00.5'::time", R"("13:45:00.500")"},
        {R"('{"b":1,"a":[true]}'::jsonb)", R"({"a":[true],"b":1})"},
        {"'sad'::mood", R"("sad")"},
        {"ARRAY[1,2]::int4[]", "[1,2]"},
        {"ARRAY['a,b','q\"']::text[]", R"(["a,b","q\""])"},
        {"ARRAY[9007199254740992]::int8[]", R"(["9007199254740992"])"},
        {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid", R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")"},
        {"true", "true"},
        {"NULL::int4", "null"},
        {"interval '1 day'", R"("1 day")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        auto r = ok(run("db_postgres_query", std::string("SELECT ") + c.expr + " AS v"));
        // Compares the serialised text, so the number 1 and the string "1", or 12.5 and 12.50,
        // cannot pass for each other.
        EXPECT_EQ(r["rows"][0][0].dump(), c.cell);
    }
}

// What psql prints of one value: its unaligned text, no trailing line end.
std::string psql_value(int port, const std::string& sql) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quorvy-psql-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    // The SQL goes through a file, so the shell does not interpret the quotes, braces and dollar
    // signs in it. The temporary stream is closed before psql starts.
    std::ofstream(dir / "q.sql") << sql << ";\n";
    // -X keeps a personal psqlrc from changing the output; -q, -A and -t leave the bare value
    // without notices, padding or headings.
    const std::string command = "PGPASSWORD=secret psql -X -q -A -t -h 127.0.0.1 -p " + std::to_string(port) +
                                " -U quorvy -d postgres -f " + (dir / "q.sql").string() + " > " + (dir / "out").string();
    const int rc = std::system(command.c_str());
    std::ifstream in(dir / "out");
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    // Tested after the folder is removed, so a failed run leaves nothing behind either. The text
    // returned is no JSON, so a comparison with a document fails visibly.
    if (rc != 0) return "psql failed";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// json and jsonb documents beside psql: a document that a JSON value would
// show otherwise than the server holds it (a number's digits, a member named
// twice) comes as its text, which is psql's; any other comes as the document.
TEST_F(PostgresQuery, JsonDocumentsAsTheServerHoldsThem) {
    // The first three cannot pass through ordinary JSON values unchanged: an integer of 21 digits,
    // an exponent beyond a double's range and a repeated member.
    const char* documents[] = {
        R"({"id":123456789012345678901})",
        R"({"big":1e400,"d":12345678901234567890.123456789012345})",
        R"({"a":1,"a":2})",
        R"({"price":9.90,"n":-3,"s":"x"})",
        R"({"k":[1,2.5,null,true],"o":{"p":"q"}})",
    };
    for (const char* doc : documents) {
        // The server keeps json as the text it was given, but jsonb in parsed form. For
        // {"a":1,"a":2} the first still has both members and the second only the last one, so the
        // expected text is asked of psql for each type.
        for (const char* type : {"json", "jsonb"}) {
            const std::string sql = "SELECT '" + std::string(doc) + "'::" + type + " AS v";
            SCOPED_TRACE(sql);
            const std::string shown = psql_value(peers->port("none"), sql);
            const Json cell = ok(run("db_postgres_query", sql))["rows"][0][0];
            // The marker for a cell that could not be decoded is itself an object and would
            // otherwise be taken for a document below.
            ASSERT_FALSE(cell.is_object() && cell.contains("__undecoded")) << cell;
            // Either form is accepted here, each held to its own rule. The fixed expectations
            // after the loop pin down which form some documents must take.
            if (cell.is_string()) {
                EXPECT_EQ(cell.get<std::string>(), shown);
            } else {
                // The document itself: it prints as psql's text reads.
                EXPECT_EQ(cell, Json::parse(shown));
                // Equality treats 1 and 1.0 as the same number; the serialised texts do not, so
                // this second check catches a change of number type.
                EXPECT_EQ(Json::parse(cell.dump()).dump(), Json::parse(shown).dump());
            }
        }
    }
    // The ordinary document stays a document; the json type keeps both members.
    EXPECT_EQ(ok(run("db_postgres_query", R"(SELECT '{"k":[1,2.5,null,true]}'::jsonb AS v)"))["rows"][0][0].dump(),
              R"({"k":[1,2.5,null,true]})");
    EXPECT_EQ(ok(run("db_postgres_query", R"(SELECT '{"a":1,"a":2}'::json AS v)"))["rows"][0][0], R"({"a":1,"a":2})");
    // The blank after the colon is the server's own way of printing jsonb, which shows that the
    // text was passed on and not rebuilt here.
    EXPECT_EQ(ok(run("db_postgres_query", R"(SELECT '{"id":123456789012345678901}'::jsonb AS v)"))["rows"][0][0],
              R"({"id": 123456789012345678901})");
}

TEST_F(PostgresQuery, ParametersRowCapsAndCounts) {
    ok(run("db_postgres_query",
           "DROP TABLE IF EXISTS n; CREATE TABLE n(x int4, t text, b bytea); INSERT INTO n(x) SELECT generate_series(1, 5)",
           {{"multiStatement", true}}));
    // Two of five rows come back, yet affectedRows is 5: the cap limits what is returned, not what
    // is counted.
    auto capped = ok(run("db_postgres_query", "SELECT x FROM n ORDER BY x", {{"maxRows", 2}}));
    EXPECT_EQ(capped.dump(), R"({"columns":["x"],"rows":[[1],[2]],"affectedRows":5,"lastInsertId":null,"truncated":true})");
    // A cap of 0 means no rows, not no cap. The columns still come, and truncated is true because
    // five rows were left out.
    auto none = ok(run("db_postgres_query", "SELECT x FROM n", {{"maxRows", 0}}));
    EXPECT_EQ(none["columns"], Json::parse(R"(["x"])"));
    EXPECT_EQ(none["truncated"], true);
    // With no row to take them from, the column names must come from the statement's description.
    auto empty = ok(run("db_postgres_query", "SELECT x, t FROM n WHERE x > $1", {{"params", Json::array({9})}}));
    EXPECT_EQ(empty["columns"], Json::parse(R"(["x","t"])"));
    // "/w==" is the single byte FF, bound as bytes and not as text. The rows with x 1, 2 and 3
    // match, hence 3.
    auto update = ok(run("db_postgres_query", "UPDATE n SET t = $1, b = $2 WHERE x <= 3",
                         {{"params", Json::array({"hé", {{"__type", "bytes"}, {"b64", "/w=="}}})}}));
    EXPECT_EQ(update.dump(), R"({"columns":[],"rows":[],"affectedRows":3,"lastInsertId":null,"truncated":false})");
    // 18446744073709551615 is 2^64 - 1, too large for int8 but bound as float8, where it rounds to
    // 1.8446744073709552e+19. The largest int8 value comes back as a string, being beyond 2^53 -
    // 1.
    auto back = ok(run("db_postgres_query", "SELECT t, b, $1::float8, $2::int8 FROM n WHERE x = 1",
                       {{"params", Json::array({18446744073709551615ull, 9223372036854775807LL})}}));
    EXPECT_EQ(back["rows"][0].dump(),
              R"(["hé",{"__type":"bytes","len":1,"b64":"/w=="},1.8446744073709552e+19,"9223372036854775807"])");

    // The length 3 is given explicitly, since a string built from the bare literal would end at
    // the zero byte and the server would see just "a".
    auto nul = run("db_postgres_query", "SELECT $1::text", {{"params", Json::array({std::string("a\0b", 3)})}});
    ASSERT_FALSE(nul.ok);  // the whole text reached the server, which refuses U+0000
    EXPECT_NE(nul.value.get<std::string>().find("0x00"), std::string::npos) << nul.value;

    auto multi = ok(run("db_postgres_query", "UPDATE n SET x = x WHERE x = 1; SELECT x FROM n WHERE x = 5; UPDATE n SET x = x",
                        {{"multiStatement", true}}));
    EXPECT_EQ(multi["rows"], Json::parse("[[5]]"));
    // The counts of all three statements are added up: 1 updated, 1 selected, 5 updated. The rows
    // come from the SELECT.
    EXPECT_EQ(multi["affectedRows"], 7);

    struct Refusal {
        std::string cmd, sql;
        Json extra;
        std::string error;
    };
    const Refusal refusals[] = {
        {"db_postgres_query", "SELECT $1", {{"multiStatement", true}, {"params", Json::array({1})}},
         "multiStatement queries do not accept bound parameters"},
        {"db_postgres_query", "SELECT 1", {{"connId", "none"}}, "Not connected"},
        {"db_postgres_query_multi", "SELECT 1", {{"connId", "none"}}, "Not connected"},
    };
    for (const auto& r : refusals) {
        auto a = run(r.cmd, r.sql, r.extra);
        ASSERT_FALSE(a.ok);
        EXPECT_EQ(a.value, r.error);
    }
    // Without multiStatement the text goes to the server as one prepared statement, and the server
    // itself turns the second command away.
    auto several = run("db_postgres_query", "SELECT 1; SELECT 2");
    ASSERT_FALSE(several.ok);
    EXPECT_NE(several.value.get<std::string>().find("cannot insert multiple commands"), std::string::npos);
}

TEST_F(PostgresQuery, ScriptsWithContext) {
    ok(run("db_postgres_query", "CREATE SCHEMA IF NOT EXISTS side; CREATE TABLE IF NOT EXISTS side.s(v int4)",
           {{"multiStatement", true}}));
    // The unqualified name s is found only through the search path that contextSql sets. The
    // context gives no entry of its own, so three statements yield three results. maxRows counts
    // per statement: two rows are cut to one, while the single row 'x' is complete.
    auto r = ok(run("db_postgres_query_multi", "INSERT INTO s VALUES (1), (2); SELECT v FROM s ORDER BY v; SELECT 'x' AS y",
                    {{"contextSql", "SET search_path TO side"}, {"maxRows", 1}}));
    ASSERT_EQ(r.size(), 3u) << r;
    EXPECT_EQ(r[0]["affectedRows"], 2);
    EXPECT_EQ(r[1]["rows"], Json::parse("[[1]]"));
    EXPECT_EQ(r[1]["truncated"], true);
    EXPECT_EQ(r[2]["rows"], Json::parse(R"([["x"]])"));
    EXPECT_EQ(r[2]["truncated"], false);

    // Names the schema itself, so it does not depend on the search path of an earlier call.
    auto described = ok(run("db_postgres_query_multi", "SELECT v AS empty_col FROM side.s WHERE v < 0"));
    EXPECT_EQ(described[0]["columns"], Json::parse(R"(["empty_col"])"));
    // The script would succeed on its own, so the error shows that a failing context fails the
    // whole command.
    auto context = run("db_postgres_query_multi", "SELECT 1", {{"contextSql", "SELECT * FROM missing"}});
    ASSERT_FALSE(context.ok);
    EXPECT_NE(context.value.get<std::string>().find("missing"), std::string::npos);
}

TEST_F(PostgresQuery, TimeOutAndStop) {
    // This query has no query id. Its 1 ms limit runs out long before the 5 s sleep, and the
    // answer speaks of no longer waiting, not of a cancel.
    auto timed = run("db_postgres_query", "SELECT pg_sleep(5)", {{"timeoutMs", 1}});
    ASSERT_FALSE(timed.ok);
    EXPECT_EQ(timed.value, "Stopped waiting after 1 ms. The server may still be running this query \u2014 raise or "
                           "clear the timeout in Settings if it needs longer.");

    // With a query id the stop command cancels on the server, and the query
    // answers the server's own error.
    auto running = std::async(std::launch::async,
                              [&] { return run("db_postgres_query", "SELECT pg_sleep(30)", {{"queryId", "long"}}); });
    // The query runs on another thread, so its registration appears some time later. This wait
    // ends after about 3 s at most, and the assertion below then reports a missing entry.
    for (int i = 0; i < 300 && !db_common::cancel::backend_for("ext", "long"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto backend = db_common::cancel::backend_for("ext", "long");
    ASSERT_TRUE(backend);
    // Being registered is not yet running: a cancel sent in between would find no statement, and
    // the sleep would then last its 30 s.
    ASSERT_TRUE(wait_sleeping("q", backend->backend_id)) << "pg_sleep never began on the server";
    ASSERT_TRUE(db_common::stop_query("ext", "long"));
    auto answer = running.get();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "error returned from database: canceling statement due to user request");
    // The cancel must hit the statement and not the pool, which still has to answer.
    EXPECT_TRUE(ok(run("db_postgres_query", "SELECT 1"))["rows"] == Json::parse("[[1]]"));
}

TEST_F(PostgresQuery, BatchesRunInOneTransaction) {
    ok(run("db_postgres_query", "DROP TABLE IF EXISTS bt; CREATE TABLE bt(id int4 PRIMARY KEY, t text, b bytea)",
           {{"multiStatement", true}}));
    // The connection id can be replaced to reach the case of an unknown connection.
    auto batch = [&](Json statements, const std::string& conn_id = "q") {
        return app.invoke("db_postgres_execute_batch",
                          {{"extensionId", "ext"}, {"connId", conn_id}, {"statements", std::move(statements)}});
    };
    // "AP8=" is the two bytes 00 FF, so a zero byte and a byte that is not valid UTF-8 both make
    // the round trip.
    const Json bytes = {{"__type", "bytes"}, {"len", 2}, {"b64", "AP8="}};
    // Each statement numbers its parameters from $1 anew. The first inserts ids 1 and 2 with the
    // text "hé"; the second appends "!" to id 1 only; the SELECT then sees both changes because it
    // runs in the same transaction. A statement without params is allowed.
    auto done = ok(batch(Json::array({
        {{"sql", "INSERT INTO bt VALUES ($1, $2, $3), ($1 + 1, $2, NULL)"}, {"params", Json::array({1, "hé", bytes})}},
        {{"sql", "UPDATE bt SET t = t || $1 WHERE id = $2"}, {"params", Json::array({"!", 1})}},
        {{"sql", "SELECT id, t, b FROM bt ORDER BY id"}},
    })));
    EXPECT_EQ(done.dump(),
              R"([{"columns":[],"rows":[],"affectedRows":2,"lastInsertId":null,"truncated":false},)"
              R"({"columns":[],"rows":[],"affectedRows":1,"lastInsertId":null,"truncated":false},)"
              R"({"columns":["id","t","b"],"rows":[[1,"hé!",{"__type":"bytes","len":2,"b64":"AP8="}],[2,"hé",null]],)"
              R"("affectedRows":2,"lastInsertId":null,"truncated":false}])");

    // The second statement fails: the first one's row is gone, and the connection
    // is back outside the aborted transaction (the read would fail inside it).
    auto failed = batch(Json::array({{{"sql", "INSERT INTO bt(id) VALUES (3)"}},
                                     {{"sql", "INSERT INTO bt(id) VALUES ($1)"}, {"params", Json::array({1})}}}));
    ASSERT_FALSE(failed.ok);
    // Statements are numbered from 1 in errors, so the second entry of the list is "statement 2".
    EXPECT_EQ(failed.value, "statement 2: error returned from database: duplicate key value violates unique "
                            "constraint \"bt_pkey\"");
    // Still ids 1 and 2: the insert of id 3 had succeeded before the failure and was undone with
    // it.
    EXPECT_EQ(ok(run("db_postgres_query", "SELECT count(*) FROM bt"))["rows"], Json::parse("[[2]]"));

    auto several = batch(Json::array({{{"sql", "SELECT 1; SELECT 2"}}}));
    EXPECT_EQ(several.value,
              "statement 1: error returned from database: cannot insert multiple commands into a prepared statement");
    EXPECT_EQ(batch(Json::array({{{"sql", "SELECT 1"}}}), "none").value, "Not connected");
    // An empty batch is no error and gives an empty list of results.
    EXPECT_EQ(ok(batch(Json::array())), Json::array());
}

// A batch past its deadline: its statement is cancelled on the server (which
// takes no notice of the closed connection), what it did is rolled back, and
// the pool serves the next batch.
TEST_F(PostgresQuery, BatchPastItsDeadlineEndsOnTheServer) {
    ok(run("db_postgres_query", "DROP TABLE IF EXISTS bd; CREATE TABLE bd(id int4)", {{"multiStatement", true}}));
    const std::vector<db_common::BatchStatement> statements{{"INSERT INTO bd VALUES (1)", {}},
                                                            {"SELECT pg_sleep(600)", {}}};
    // Called directly so that the deadline of 2000 ms can be passed in. The insert finishes well
    // within it and the sleep of 600 s cannot, so there is finished work to roll back when time
    // runs out.
    auto r = db_common::execute_batch<&db_postgres::db_postgres_execute_batch_inner>("ext", "q", statements, 2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), db_common::batch_timeout_message(2000));
    // An exact comparison, since a LIKE would also match this statement's own text and never reach
    // 0. There is no condition on the state, so a backend left idle with the sleep as its last
    // statement counts as well.
    const std::string sleeping = "SELECT count(*) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)'";
    Json count;
    // The batch may answer before the server has finished ending the statement, so the count is
    // polled for about 3 s.
    for (int i = 0; i < 300; ++i) {
        count = ok(run("db_postgres_query", sleeping))["rows"];
        if (count == Json::parse("[[0]]")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count, Json::parse("[[0]]")) << "the batch's statement still runs on the server";
    EXPECT_EQ(ok(run("db_postgres_query", "SELECT count(*) FROM bd"))["rows"], Json::parse("[[0]]"));
    auto next = app.invoke("db_postgres_execute_batch",
                           {{"extensionId", "ext"}, {"connId", "q"}, {"statements", Json::array({{{"sql", "SELECT 1 AS one"}}})}});
    EXPECT_EQ(ok(next)[0]["rows"], Json::parse("[[1]]"));
}

}  // namespace

namespace {

// The server's postmaster stopped (SIGSTOP) for one scope: running backends
// still answer, new connections get no answer.
struct PausedPostmaster {
    pid_t pid = 0;
    explicit PausedPostmaster(const std::string& kind) {
        // The first line of the server's postmaster.pid holds the process id, and reading one
        // integer takes just that.
        std::ifstream(peers->dir() / kind / "data" / "postmaster.pid") >> pid;
        quorvy::testing::stop_process(pid);
    }
    // Continuing the process in the destructor also covers a test that leaves early by ASSERT;
    // otherwise later tests could not connect to this server.
    ~PausedPostmaster() { ::kill(pid, SIGCONT); }
};

TEST_F(PostgresQuery, TimeOutAndStopEndTheQueryWhileANewConnectionGetsNoAnswer) {
    auto pool = *db_postgres::pool_for("ext", "q");
    std::vector<db_postgres::PgPool::Lease> held;  // so that every borrower below opens a connection
    // Takes the connection the pool has ready. While it is held, the next borrower has to open a
    // new one, which the stopped postmaster will not answer.
    auto idle = pool->acquire();
    ASSERT_TRUE(idle) << idle.error();
    held.push_back(std::move(*idle));
    struct Case {
        const char* name;
        Json args;
        std::string outcome;
    } cases[] = {
        {"time-out", {{"timeoutMs", 2000}}, db_common::cancel::timeout_message(2000)},
        {"stop", {{"queryId", "paused"}}, std::string(db_common::cancel::kStoppedMessage)},
    };
    for (const auto& c : cases) {
        // Both futures are declared outside the inner scope on purpose. Their destructors wait for
        // the threads, so the postmaster has to be continued first, also when an ASSERT leaves the
        // scope early.
        std::future<std::expected<db_postgres::PgPool::Lease, std::string>> witness;
        std::future<quorvy::testing::HeadlessApp::Answer> query;
        {
            PausedPostmaster paused("none");
            // A borrower without a stop waits for its connection until the pool's own 10 s bound.
            const std::size_t before = pool->open_count();
            witness = std::async(std::launch::async, [&] { return pool->acquire(); });
            // Waits until the witness has begun to open its connection, so that it has started
            // waiting before the query does. The final comparison depends on that order.
            for (int i = 0; i < 3000 && pool->open_count() == before; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            query = std::async(std::launch::async, [&] { return run("db_postgres_query", "SELECT 1", c.args); });
            if (c.args.contains("queryId")) {
                bool stopped = false;
                for (int i = 0; i < 3000 && !stopped; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    // The query registers its id on its own thread, so early attempts may answer
                    // false. The stop is repeated until one reports true.
                    stopped = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "paused"}}).value == true;
                }
                ASSERT_TRUE(stopped) << c.name;
            }
            // The 60 s only keep a hang from lasting for ever; that the query ended early enough
            // is judged by the witness below.
            ASSERT_EQ(query.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.name;
            EXPECT_EQ(query.get().value, c.outcome) << c.name;
            // A wait of zero just looks at the state. The witness started first and is bound by
            // the pool's 10 s, so if it is still waiting, the query ended by its own time-out or
            // stop and not by that bound.
            EXPECT_EQ(witness.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
                << c.name << ": the query waited for the connection as long as a borrower without a stop";
        }
        // The postmaster runs again here, so the witness may still get its connection. It is kept
        // so that the next case finds none idle either; at most three are held in the end, below
        // the pool's limit of five.
        if (auto lease = witness.get()) held.push_back(std::move(*lease));
    }
}

}  // namespace
