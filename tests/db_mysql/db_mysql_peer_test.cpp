// MySQL connections against real MariaDB servers: TLS modes per certificate
// (an encrypted session is checked, not assumed), TCP for "localhost", and
// KILL QUERY for a running statement on reconnect and on stop.
#include <gtest/gtest.h>
#include <mysql.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "db_common/cancel.hpp"
#include "db_common/query_commands.hpp"
#include "db_mysql/db_mysql.hpp"
#include "support/headless_app.hpp"
#include "support/sql_peers.hpp"

namespace {

using namespace quorvy;
using db_common::Json;
using quorvy::testing::SqlEngine;
using quorvy::testing::SqlPeers;

// Runs the MySQL connect, query, batch and cancel code against live servers named "ca", "self" and
// "none" after the certificate they present. The environment below fills this pointer before the
// first test, and tests ask it for ports and paths. Some tests call the db_mysql functions
// directly and others go through a HeadlessApp; both reach the same pools and the same registry of
// running queries, so one can connect and the other can query or stop. Cancel tests run a
// statement on a second thread and, where a server-side kill is expected, wait until the server
// lists it before they stop it.
SqlPeers* peers = nullptr;

// One set of servers for the whole program.
class PeersEnvironment : public ::testing::Environment {
public:
    // Runs after main has started and before the first test, not during static initialization.
    void SetUp() override { peers = new SqlPeers(SqlEngine::mariadb); }
    void TearDown() override {
        delete peers;
        peers = nullptr;
    }
};
// GoogleTest takes ownership of the environment and deletes it. The variable exists so that the
// registration runs before main.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// Closes the extension's pools after a test, even one that ended at a failed ASSERT, while the
// servers still run.
class MysqlPeer : public ::testing::Test {
protected:
    void TearDown() override { db_mysql::disconnect_all("ext"); }
};

// A mode or root left out is absent from the JSON, so read_config applies its own default. The
// result is dereferenced unchecked: settings meant to be refused go through the connect command
// instead.
db_mysql::MysqlConfig config(int port, std::optional<std::string> mode = std::nullopt,
                             std::optional<std::string> root = std::nullopt, std::string host = "127.0.0.1") {
    Json v = {{"host", host}, {"port", port}, {"user", "quorvy"}, {"password", "secret"}};
    if (mode) v["sslMode"] = *mode;
    if (root) v["sslRootCert"] = *root;
    return *db_mysql::read_config(v);
}

// Whether the server thread runs SLEEP(30) now, asked on another lease of the
// pool: a KILL QUERY that comes before the statement starts finds nothing to kill.
bool sleeping_on_server(const std::string& conn_id, std::int64_t thread) {
    auto pool = db_mysql::pool_for("ext", conn_id);
    if (!pool) return false;
    // The sleeping connection is busy until its statement ends, so the question needs a second
    // one.
    auto lease = (*pool)->acquire();
    if (!lease) return false;
    // This query's own text contains SLEEP(30) and is in the process list as well; the filter on
    // the thread id keeps it from matching itself.
    const std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + std::to_string(thread) +
                            " AND INFO LIKE '%SLEEP(30)%'";
    if (mysql_query(lease->get(), sql.c_str()) != 0) return false;
    MYSQL_RES* res = mysql_store_result(lease->get());
    if (!res) return false;
    MYSQL_ROW row = mysql_fetch_row(res);
    // The text protocol delivers the count as a string.
    const bool on = row && row[0] && std::string(row[0]) == "1";
    mysql_free_result(res);
    return on;
}

bool wait_sleeping(const std::string& conn_id, std::int64_t thread) {
    // Up to 300 tries with 10 ms between them, so it gives up after about three seconds plus the
    // time the queries take.
    for (int i = 0; i < 300; ++i) {
        if (sleeping_on_server(conn_id, thread)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// SELECT SLEEP(30) on a lease of the pool, registered under the query key.
struct RunningSleep {
    std::future<std::string> outcome;  // the value SLEEP answered, or the server's error

    // Returns once the server lists the statement as running, or after recording a failure, so a
    // caller may cancel right away.
    RunningSleep(const std::string& conn_id, const std::string& query_id) {
        auto pool = db_mysql::pool_for("ext", conn_id);
        if (!pool) throw std::runtime_error("no pool");
        std::promise<std::int64_t> started;
        auto ready = started.get_future();
        outcome = std::async(std::launch::async, [pool = *pool, conn_id, query_id, &started]() -> std::string {
            auto lease = pool->acquire();
            if (!lease) return lease.error();
            // The server's own id for this connection, the one that KILL QUERY takes and the
            // process list shows.
            const auto thread = static_cast<std::int64_t>(mysql_thread_id(lease->get()));
            // The guard keeps the query registered until the lambda returns. It is made before the
            // id is handed over, so whoever gets the id can also find the query to stop it.
            auto guard = db_common::cancel::register_backend(*db_common::cancel::query_key("ext", query_id), conn_id,
                                                             thread);
            started.set_value(thread);
            if (mysql_query(lease->get(), "SELECT SLEEP(30)") != 0) return mysql_error(lease->get());
            MYSQL_RES* res = mysql_store_result(lease->get());
            if (!res) return mysql_error(lease->get());
            MYSQL_ROW row = mysql_fetch_row(res);
            std::string value = row && row[0] ? row[0] : "";
            mysql_free_result(res);
            return value;
        });
        const std::int64_t thread = ready.get();
        // A constructor can't use the ASSERT macros, so the failure is recorded and the test goes
        // on.
        if (!wait_sleeping(conn_id, thread)) ADD_FAILURE() << "SLEEP never began on the server";
    }
};

// Asks the client library which cipher the session uses; null means the traffic is plain, whatever
// the mode promised.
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
        // The size of the matrix makes the error text worth printing; the trace above names the
        // case.
        ASSERT_EQ(r.has_value(), c.connects) << (r ? "" : r.error());
        if (c.connects) {
            EXPECT_EQ(encrypted("tls"), c.encrypted);
        }
        // Cases share one connection id, so the pool is dropped before the next case connects.
        db_mysql::disconnect("ext", "tls");
    }
}


// The TLS files reach the client library as private copies: a FIFO, a device or
// an oversized file is refused before it is opened by name, the application's
// own folders are refused, and no copy is left once the connect returns.
TEST_F(MysqlPeer, TlsFilesAreReadBoundedAndCopiedPrivately) {
    const auto dir = peers->dir() / "tls-files";
    std::filesystem::create_directories(dir);
    const auto fifo = dir / "fifo.pem", big = dir / "big.pem";
    // Opening a FIFO for reading blocks until a writer comes, so a connect that opened it by name
    // would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // 1048577 bytes, one past the limit named in the expected message.
    std::ofstream(big) << std::string((1u << 20) + 1, 'a');
    // /dev/zero never ends, so it has to be refused by its file type and not by counting what is
    // read.
    const std::pair<std::string, std::string> cases[] = {
        {fifo.string(), "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {big.string(), "is larger than 1048576 bytes"},
        {(dir / "missing.pem").string(), "No such file or directory"},
    };
    for (const auto& [path, text] : cases) {
        SCOPED_TRACE(path);
        // The mode must be one that uses the root file; the server itself would accept the
        // connection, so the file is the sole reason to fail.
        auto r = db_mysql::db_mysql_connect("ext", "tls", config(peers->port("ca"), "verify_ca", path));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("could not read CA certificate file \"" + path + "\": "), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(text), std::string::npos) << r.error();
    }

    quorvy::testing::HeadlessApp app;
    const auto& paths = app.app().paths();
    const auto own_ca = paths.app_data / "ca.pem";
    std::filesystem::create_directories(paths.app_data);
    // A copy of the valid CA, so the refusal below comes from where the file lies and not from
    // what it holds. The same certificate connects from its own place.
    std::filesystem::copy_file(peers->ca(), own_ca);
    auto connect = [&](const std::string& ca) {
        Json cfg = {{"host", "127.0.0.1"}, {"port", peers->port("ca")}, {"user", "quorvy"}, {"password", "secret"},
                    {"sslMode", "verify_ca"}, {"sslRootCert", ca}};
        return app.invoke("db_mysql_connect", {{"extensionId", "ext"}, {"connId", "c"}, {"config", cfg}});
    };
    auto owned = connect(own_ca.string());
    ASSERT_FALSE(owned.ok);
    EXPECT_NE(owned.value.get<std::string>().find("could not read CA certificate file"), std::string::npos) << owned.value;
    auto ok = connect(peers->ca());
    EXPECT_TRUE(ok.ok) << ok.value;
    std::error_code ec;
    // A folder that was never created sets ec and passes too; is_empty has to run first because it
    // fills ec.
    EXPECT_TRUE(std::filesystem::is_empty(paths.app_cache / "tls-copies", ec) || ec) << "a private copy was left behind";
}

TEST_F(MysqlPeer, CommandsRefuseBadSettingsAndLocalhostUsesThePort) {
    quorvy::testing::HeadlessApp app;
    auto connect = [&](Json cfg) {
        return app.invoke("db_mysql_connect", {{"extensionId", "ext"}, {"connId", "c"}, {"config", cfg}});
    };
    const int port = peers->port("none");
    // The message repeats the mode in lower case, so the text is normalized before it is looked
    // up.
    auto identity = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"sslMode", "VERIFY_IDENTITY"}});
    ASSERT_FALSE(identity.ok);
    EXPECT_EQ(identity.value,
              "Unknown TLS mode \"verify_identity\". Use disable, prefer, require, verify_ca or verify_full.");
    auto allow = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"sslMode", "allow"}});
    EXPECT_FALSE(allow.ok);
    // An explicit null host is a type error and isn't replaced by a default.
    auto null_host = connect({{"host", nullptr}, {"port", port}, {"user", "quorvy"}});
    ASSERT_FALSE(null_host.ok);
    EXPECT_NE(null_host.value.get<std::string>().find("invalid type: null, expected a string"), std::string::npos);

    // "localhost" would otherwise mean the default socket, where no server listens.
    auto local = connect({{"host", "localhost"}, {"port", port}, {"user", "nopass"}, {"password", ""}});
    EXPECT_TRUE(local.ok) << local.value;
    auto ping = app.invoke("db_mysql_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_TRUE(ping.ok && ping.value == true) << ping.value;

    // Uses the same ids as the working connection. A failed connect must not replace or close the
    // pool that is already there, which the last ping checks.
    auto wrong = connect({{"host", "127.0.0.1"}, {"port", port}, {"user", "quorvy"}, {"password", "nope"}});
    ASSERT_FALSE(wrong.ok);
    EXPECT_NE(wrong.value.get<std::string>().find("Access denied"), std::string::npos) << wrong.value;
    EXPECT_TRUE(app.invoke("db_mysql_ping", {{"extensionId", "ext"}, {"connId", "c"}}).ok);  // the earlier pool stays
}

TEST_F(MysqlPeer, ReconnectKillsTheRunningQueryFirst) {
    ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "c", config(peers->port("none"))));
    RunningSleep sleep("c", "q1");
    // Taken after the sleep is known to run, so the time measured covers the reconnect and the
    // kill.
    const auto start = std::chrono::steady_clock::now();
    // The same extension and connection ids replace the pool while one of its connections is still
    // busy.
    ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "c", config(peers->port("none"))));
    // The earlier pool closed only once the cancelled statement gave its connection back.
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(sleep.outcome.get(), "Query execution was interrupted");
    // Far below the 30 seconds of the sleep, so the statement was cut short and not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(MysqlPeer, StopQueryKillsOnTheServer) {
    quorvy::testing::HeadlessApp app;
    ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "c", config(peers->port("ca"))));
    RunningSleep sleep("c", "q2");
    // Names just the extension and the query id; which connection and server thread to kill comes
    // from the registration.
    auto stop = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}});
    ASSERT_TRUE(stop.ok) << stop.value;
    EXPECT_EQ(stop.value, true);
    ASSERT_EQ(sleep.outcome.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The server's own error text, which shows that the statement ended there and not merely on
    // the waiting side.
    EXPECT_EQ(sleep.outcome.get(), "Query execution was interrupted");
    // The guard is gone before the future becomes ready, so a second stop finds nothing registered
    // and answers false without an error.
    EXPECT_EQ(app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "q2"}}).value, false);
}

}  // namespace

namespace {

// Adds an open connection "q" to the server without TLS and an app to send commands through; the
// disconnect comes from MysqlPeer.
class MysqlQuery : public MysqlPeer {
protected:
    quorvy::testing::HeadlessApp app;

    void SetUp() override {
        auto cfg = config(peers->port("none"));
        cfg.database = "quorvy";
        ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "q", std::move(cfg)));
    }

    // Keys in extra are written last and override the defaults, so a test can pass its own params
    // or even another connId.
    quorvy::testing::HeadlessApp::Answer run(const std::string& cmd, const std::string& sql, Json extra = Json::object()) {
        Json args = {{"extensionId", "ext"}, {"connId", "q"}, {"sql", sql}, {"params", Json::array()}};
        for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = it.value();
        return app.invoke(cmd, args);
    }
    // Unwraps an answer that should have succeeded. After a failure it still returns the value,
    // which is then the error text.
    Json ok(const quorvy::testing::HeadlessApp::Answer& a) {
        EXPECT_TRUE(a.ok) << a.value;
        return a.value;
    }
};

TEST_F(MysqlQuery, CellsOfRealColumns) {
    // Each column has a type whose JSON form needs a decision. 9007199254740992 is 2^53, beyond
    // which a double can't hold every integer, so it arrives as text. DECIMAL stays text to keep
    // "12.50", FLOAT 0.1 shows its single-precision value widened to a double, and TINYINT(1)
    // becomes a boolean.
    ok(run("db_mysql_query",
           "DROP TABLE IF EXISTS cells; CREATE TABLE cells(b BIGINT, ub BIGINT UNSIGNED, f FLOAT, d DECIMAL(6,2), "
           "vb VARBINARY(8), dt DATETIME(3), t TIME(3), j JSON, e ENUM('ok','sad'), flag TINYINT(1), n INT); "
           "INSERT INTO cells VALUES (9007199254740992, 18446744073709551615, 0.1, 12.50, 'hello', "
           "'2024-05-01 10:00:00.250', '13:45:00.500', '{\"a\": 1}', 'sad', 1, NULL)",
           {{"multiStatement", true}}));
    const char* expected =
        R"(["9007199254740992","18446744073709551615",0.10000000149011612,"12.50","hello",)"
        R"("2024-05-01 10:00:00.250","13:45:00.500","{\"a\": 1}","sad",true,null])";
    // The text protocol (a multi-statement text) and the binary one (a prepared statement) agree.
    auto text = ok(run("db_mysql_query", "SELECT * FROM cells", {{"multiStatement", true}}));
    EXPECT_EQ(text["rows"][0].dump(), expected);
    // The bound parameter takes this through a prepared statement; true matches the stored 1.
    auto prepared = ok(run("db_mysql_query", "SELECT * FROM cells WHERE flag = ?", {{"params", Json::array({true})}}));
    EXPECT_EQ(prepared["rows"][0].dump(), expected);

    // A binary cell that reads as text, tabs included, comes back as a string. The bytes 00 FF
    // don't and come back as an object with a length and base64 text.
    auto bytes = ok(run("db_mysql_query", "SELECT CAST(? AS BINARY), CAST(X'00FF' AS BINARY), CAST('a\tb' AS BINARY)",
                        {{"params", Json::array({"hi"})}}));
    EXPECT_EQ(bytes["rows"][0].dump(), R"(["hi",{"__type":"bytes","len":2,"b64":"AP8="},"a\tb"])");

    // Long values between short ones arrive whole over both protocols.
    ok(run("db_mysql_query",
           "DROP TABLE IF EXISTS lengths; CREATE TABLE lengths(n INT, v LONGTEXT, b LONGBLOB); "
           "INSERT INTO lengths VALUES (1, 'ab', 'ab'), (2, REPEAT('x', 300), REPEAT('y', 300)), (3, 'c', 'c'), "
           "(4, REPEAT('z', 70000), REPEAT('w', 70000)), (5, '', '')",
           {{"multiStatement", true}}));
    // Lengths go 2, 300, 1, 70000 and 0, so a buffer left at the size or content of the row before
    // would spoil the short value after it. 300 and 70000 also no longer fit in one and two length
    // bytes.
    auto long_text = ok(run("db_mysql_query", "SELECT n, v, b FROM lengths ORDER BY n", {{"multiStatement", true}}));
    auto long_prepared = ok(run("db_mysql_query", "SELECT n, v, b FROM lengths ORDER BY n"));
    ASSERT_EQ(long_prepared["rows"].size(), 5u);
    EXPECT_EQ(long_prepared["rows"][3][1], std::string(70000, 'z'));
    // The row right after the 300-character one, where leftovers would show.
    EXPECT_EQ(long_prepared["rows"][2].dump(), R"([3,"c","c"])");
    EXPECT_EQ(long_prepared["rows"], long_text["rows"]);
}

// JSON documents beside the mariadb client: each cell is the document as the
// server holds it, every digit and every member as stored.
TEST_F(MysqlQuery, JsonDocumentsAsTheServerHoldsThem) {
    // A 21-digit integer, an exponent no double can hold, more decimals than a double keeps, and a
    // repeated key. Parsing any of these into ordinary JSON values would lose something.
    const std::string documents[] = {
        R"({"id":123456789012345678901})",
        R"({"big":1e400,"d":12345678901234567890.123456789012345})",
        R"({"a":1,"a":2})",
        R"({"k":[1,2.5,null,true]})",
    };
    std::string fill = "DROP TABLE IF EXISTS docs; CREATE TABLE docs(n INT, j JSON); INSERT INTO docs VALUES ";
    // None of the documents contains a single quote or a backslash, so they can be pasted into the
    // literals as they are. The number keeps their order for both readers.
    for (std::size_t i = 0; i < std::size(documents); ++i)
        fill += (i ? ", (" : "(") + std::to_string(i) + ", '" + documents[i] + "')";
    ok(run("db_mysql_query", fill, {{"multiStatement", true}}));

    // mkdtemp writes the final name into this array, so it can't be a string constant.
    char tmpl[] = "/tmp/quorvy-mariadb-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    // -N drops the header line, -B prints plain rows and --raw turns off escaping, which leaves
    // one unchanged document on each line of the output file.
    const std::string command = "mariadb -h 127.0.0.1 -P " + std::to_string(peers->port("none")) +
                                " -u quorvy -psecret -D quorvy -N -B --raw -e 'SELECT j FROM docs ORDER BY n' > " +
                                (dir / "out").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(dir / "out");
    std::vector<std::string> shown;
    for (std::string line; std::getline(in, line);) shown.push_back(line);
    // Removed before the checks, so a failed ASSERT doesn't leave the folder behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(shown.size(), std::size(documents));

    // The first pass uses the text protocol, the second a prepared statement.
    for (Json options : {Json{{"multiStatement", true}}, Json::object()}) {
        const Json rows = ok(run("db_mysql_query", "SELECT j FROM docs ORDER BY n", options))["rows"];
        ASSERT_EQ(rows.size(), std::size(documents));
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(documents[i]);
            const Json& cell = rows[i][0];
            // A cell kept as text must match the client's output character for character. A parsed
            // cell is compared after the client's text went through the same parser, so spacing
            // doesn't count.
            if (cell.is_string()) EXPECT_EQ(cell.get<std::string>(), shown[i]);
            else EXPECT_EQ(cell.dump(), Json::parse(shown[i]).dump());
        }
    }
}

TEST_F(MysqlQuery, ParametersCapsCountsAndIds) {
    ok(run("db_mysql_query",
           "DROP TABLE IF EXISTS n; CREATE TABLE n(id INT AUTO_INCREMENT PRIMARY KEY, x INT, u BIGINT UNSIGNED, "
           "blob_ BLOB); INSERT INTO n(x) VALUES (1),(2),(3),(4),(5)",
           {{"multiStatement", true}}));
    // The largest unsigned 64-bit number would turn into -1 if it were bound as signed; the bytes
    // object is decoded to 00 01 before it is bound.
    auto ins = ok(run("db_mysql_query", "INSERT INTO n(x, u, blob_) VALUES (?, ?, ?)",
                      {{"params", Json::array({6, 18446744073709551615ull, {{"__type", "bytes"}, {"b64", "AAE="}}})}}));
    EXPECT_EQ(ins["affectedRows"], 1);
    // The five seed rows took ids 1 to 5.
    EXPECT_EQ(ins["lastInsertId"], 6);
    auto back = ok(run("db_mysql_query", "SELECT u, blob_ FROM n WHERE id = 6"));
    EXPECT_EQ(back["rows"][0].dump(), R"(["18446744073709551615",{"__type":"bytes","len":2,"b64":"AAE="}])");
    // Six rows match and two are kept, so truncated is set.
    auto capped = ok(run("db_mysql_query", "SELECT x FROM n ORDER BY x", {{"maxRows", 2}}));
    EXPECT_EQ(capped["rows"], Json::parse("[[1],[2]]"));
    EXPECT_EQ(capped["truncated"], true);
    // With no row to drop, a limit of 0 isn't a truncation, and the column names are still
    // reported.
    auto empty = ok(run("db_mysql_query", "SELECT x AS only FROM n WHERE x > 99", {{"maxRows", 0}}));
    EXPECT_EQ(empty["columns"], Json::parse(R"(["only"])"));
    EXPECT_EQ(empty["truncated"], false);
    // The first UPDATE changes no value and counts nothing; the last one changes the single row
    // with x = 6. The SELECT's rows are kept although a statement without rows follows it.
    auto multi = ok(run("db_mysql_query", "UPDATE n SET x = x + 0 WHERE x < 3; SELECT x FROM n WHERE x = 5; "
                                          "UPDATE n SET x = x + 1 WHERE x > 5",
                        {{"multiStatement", true}}));
    EXPECT_EQ(multi["rows"], Json::parse("[[5]]"));
    EXPECT_EQ(multi["affectedRows"], 1);  // rows whose value did not change are not counted by the server

    // Refused before anything is sent, as the message is the program's own. The two statements
    // further down do reach the server, which rejects them because multiStatement isn't set.
    auto with_params = run("db_mysql_query", "SELECT ?", {{"multiStatement", true}, {"params", Json::array({1})}});
    EXPECT_EQ(with_params.value, "multiStatement queries do not accept bound parameters");
    EXPECT_EQ(run("db_mysql_query", "SELECT 1", {{"connId", "none"}}).value, "Not connected");
    auto several = run("db_mysql_query", "SELECT 1; SELECT 2");
    ASSERT_FALSE(several.ok);
    EXPECT_NE(several.value.get<std::string>().find("error returned from database"), std::string::npos);
}

TEST_F(MysqlQuery, ScriptsTimeOutAndStop) {
    // The variable belongs to one session, so the context has to run on the same connection as the
    // script. Its own result isn't part of the answer, which holds two entries.
    auto r = ok(run("db_mysql_query_multi", "SELECT @v AS v; SELECT 1 AS one, 2 AS two",
                    {{"contextSql", "SET @v = 'from context'"}}));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["rows"], Json::parse(R"([["from context"]])"));
    EXPECT_EQ(r[1]["columns"], Json::parse(R"(["one","two"])"));

    // The sleep lasts five seconds, so the limit of 1 ms runs out first.
    auto timed = run("db_mysql_query", "SELECT SLEEP(5)", {{"timeoutMs", 1}});
    EXPECT_EQ(timed.value, "Stopped waiting after 1 ms. The server may still be running this query \u2014 raise or "
                           "clear the timeout in Settings if it needs longer.");

    auto running = std::async(std::launch::async,
                              [&] { return run("db_mysql_query", "SELECT SLEEP(30) AS s", {{"queryId", "long"}}); });
    // Waits for the query to register itself, as a stop sent before that would find nothing.
    for (int i = 0; i < 300 && !db_common::cancel::backend_for("ext", "long"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto backend = db_common::cancel::backend_for("ext", "long");
    ASSERT_TRUE(backend);
    // Registration comes before the statement starts on the server, so this second wait makes sure
    // there is something to kill.
    ASSERT_TRUE(wait_sleeping("q", backend->backend_id)) << "SLEEP never began on the server";
    ASSERT_TRUE(db_common::stop_query("ext", "long"));
    auto answer = running.get();
    ASSERT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "error returned from database: 1317 (70100): Query execution was interrupted");
    // The pool still serves after a killed statement and a timed-out one.
    EXPECT_EQ(ok(run("db_mysql_query", "SELECT 2"))["rows"], Json::parse("[[2]]"));
}

TEST_F(MysqlQuery, BatchesRunInOneTransaction) {
    // InnoDB is named because the rollback checks below need a table with transactions.
    ok(run("db_mysql_query",
           "DROP TABLE IF EXISTS bt; CREATE TABLE bt(id INT AUTO_INCREMENT PRIMARY KEY, t TEXT, b VARBINARY(8)) "
           "ENGINE=InnoDB",
           {{"multiStatement", true}}));
    auto batch = [&](Json statements, const std::string& conn_id = "q") {
        return app.invoke("db_mysql_execute_batch",
                          {{"extensionId", "ext"}, {"connId", conn_id}, {"statements", std::move(statements)}});
    };
    const Json bytes = {{"__type", "bytes"}, {"len", 2}, {"b64", "AP8="}};
    // The second statement relies on the first one's row having id 1, and the third reads both
    // changes before the batch ends. It also shows that params may be left out.
    auto done = ok(batch(Json::array({
        {{"sql", "INSERT INTO bt(t, b) VALUES (?, ?)"}, {"params", Json::array({"hé", bytes})}},
        {{"sql", "UPDATE bt SET t = CONCAT(t, ?) WHERE id = ?"}, {"params", Json::array({"!", 1})}},
        {{"sql", "SELECT id, t, b FROM bt"}},
    })));
    // lastInsertId is null where no id was generated, and the SELECT counts no affected rows.
    EXPECT_EQ(done.dump(),
              R"([{"columns":[],"rows":[],"affectedRows":1,"lastInsertId":1,"truncated":false},)"
              R"({"columns":[],"rows":[],"affectedRows":1,"lastInsertId":null,"truncated":false},)"
              R"({"columns":["id","t","b"],"rows":[[1,"hé!",{"__type":"bytes","len":2,"b64":"AP8="}]],)"
              R"("affectedRows":0,"lastInsertId":null,"truncated":false}])");

    // The second statement fails: the first one's row is gone. A connection
    // left inside the transaction would still see it here.
    auto failed = batch(Json::array({{{"sql", "INSERT INTO bt(id) VALUES (5)"}},
                                     {{"sql", "INSERT INTO bt(id) VALUES (?)"}, {"params", Json::array({1})}}}));
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "statement 2: error returned from database: 1062 (23000): Duplicate entry '1' for key "
                            "'PRIMARY'");
    EXPECT_EQ(ok(run("db_mysql_query", "SELECT id FROM bt ORDER BY id"))["rows"], Json::parse("[[1]]"));

    // One entry holds one statement; the server refuses the second as a syntax error.
    auto several = batch(Json::array({{{"sql", "SELECT 1; SELECT 2"}}}));
    ASSERT_FALSE(several.ok);
    EXPECT_TRUE(several.value.get<std::string>().starts_with("statement 1: error returned from database: 1064"))
        << several.value;
    EXPECT_EQ(batch(Json::array({{{"sql", "SELECT 1"}}}), "none").value, "Not connected");
}

// A batch past its deadline: its statement is killed on the server, what it
// did is rolled back, and the pool serves the next batch.
TEST_F(MysqlQuery, BatchPastItsDeadlineEndsOnTheServer) {
    ok(run("db_mysql_query", "DROP TABLE IF EXISTS bd; CREATE TABLE bd(id INT) ENGINE=InnoDB", {{"multiStatement", true}}));
    // The INSERT succeeds long before the deadline, so there is work to undo when the sleep is cut
    // off.
    const std::vector<db_common::BatchStatement> statements{{"INSERT INTO bd VALUES (1)", {}},
                                                            {"SELECT SLEEP(600)", {}}};
    // The deadline is 2000 ms against a sleep of 600 seconds, so the statement can't end by itself
    // during the test.
    auto r = db_common::execute_batch<&db_mysql::db_mysql_execute_batch_inner>("ext", "q", statements, 2000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), db_common::batch_timeout_message(2000));
    // Compares the whole text for equality, so this query, which merely contains the words,
    // doesn't count itself.
    const std::string sleeping = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = 'SELECT SLEEP(600)'";
    Json count;
    // The server may list a killed statement for a moment longer, so the check is repeated for
    // about three seconds.
    for (int i = 0; i < 300; ++i) {
        count = ok(run("db_mysql_query", sleeping))["rows"];
        if (count == Json::parse("[[0]]")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(count, Json::parse("[[0]]")) << "the batch's statement still runs on the server";
    // Zero rows: the INSERT was rolled back along with the statement that overran.
    EXPECT_EQ(ok(run("db_mysql_query", "SELECT COUNT(*) FROM bd"))["rows"], Json::parse("[[0]]"));
    auto next = app.invoke("db_mysql_execute_batch",
                           {{"extensionId", "ext"}, {"connId", "q"}, {"statements", Json::array({{{"sql", "SELECT 1 AS one"}}})}});
    EXPECT_EQ(ok(next)[0]["rows"], Json::parse("[[1]]"));
}

}  // namespace

namespace {

// The server stopped (SIGSTOP) for one scope: it accepts connections but answers nothing.
struct PausedServer {
    pid_t pid = 0;
    explicit PausedServer(const std::string& kind) {
        // The process id comes from the file the server wrote in its own folder.
        std::ifstream(peers->dir() / kind / "mysqld.pid") >> pid;
        quorvy::testing::stop_process(pid);
    }
    // Lets the server run again however the scope ends. Without it a failed ASSERT would leave the
    // server frozen for the tests that follow.
    ~PausedServer() { ::kill(pid, SIGCONT); }
};

TEST_F(MysqlQuery, TimeOutAndStopEndTheQueryWhileTheServerIsPaused) {
    // Two idle connections in the pool, each checked with a ping when it is handed out.
    auto first = std::async(std::launch::async, [&] { return run("db_mysql_query", "SELECT SLEEP(0.5)"); });
    // Runs beside the first query; the half-second sleeps overlap, so the pool needs two
    // connections.
    auto second = std::async(std::launch::async, [&] { return run("db_mysql_query", "SELECT SLEEP(0.5)"); });
    ok(first.get());
    ok(second.get());
    // Declared outside the pause: a future from std::async waits for its thread when destroyed, so
    // after a failed ASSERT the server is resumed first and the thread can finish.
    std::future<quorvy::testing::HeadlessApp::Answer> timed, stopped;
    {
        PausedServer paused("none");
        // SELECT 1 is instant on a running server, so the pause alone makes this wait.
        timed = std::async(std::launch::async,
                           [&] { return run("db_mysql_query", "SELECT 1", {{"timeoutMs", 2000}}); });
        ASSERT_EQ(timed.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the time-out did not end it";
        EXPECT_EQ(timed.get().value, db_common::cancel::timeout_message(2000));

        stopped = std::async(std::launch::async, [&] { return run("db_mysql_query", "SELECT 1", {{"queryId", "p"}}); });
        bool stop = false;
        // The query may not be registered yet, so the stop is repeated until it answers true, for
        // 30 seconds or a little more.
        for (int i = 0; i < 3000 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            stop = app.invoke("db_stop_query", {{"extensionId", "ext"}, {"queryId", "p"}}).value == true;
        }
        ASSERT_TRUE(stop);
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not end it";
        // A message of the program's own, because the paused server can't send an error.
        EXPECT_EQ(stopped.get().value, db_common::cancel::kStoppedMessage);
    }
    // The connections cut short left the pool; new ones serve once the server runs.
    EXPECT_EQ(ok(run("db_mysql_query", "SELECT 2"))["rows"], Json::parse("[[2]]"));
}

TEST_F(MysqlPeer, AnOpenThatTheServerNeverAnswersEndsWhenItsBorrowerGivesUp) {
    // The server takes the connection but sends no greeting; the open's own
    // time-out is a minute, so only the give-up flag can end it sooner.
    auto driver = db_mysql::MysqlDriver::from_config(config(peers->port("none")));
    ASSERT_TRUE(driver);
    std::future<std::expected<db_mysql::MysqlDriver::Conn, std::string>> opened;
    std::atomic<bool> give_up{false};
    {
        PausedServer paused("none");
        opened = std::async(std::launch::async, [&] {
            // open takes no flag as an argument, so the watch has to stay in scope for the whole
            // call.
            db_mysql::HandOutWatch watch(&give_up);
            return driver->open(db_common::Clock::now() + std::chrono::seconds(60));
        });
        // Gives the open time to connect and start waiting for the greeting, so the flag is raised
        // in the middle of it.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        give_up = true;
        // Half of the 60 seconds the open was allowed, so ending in time shows that the flag ended
        // it and not the deadline.
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the open did not end";
    }
    auto conn = opened.get();
    ASSERT_FALSE(conn);
    // Giving up has an error of its own, distinct from a failed connect.
    EXPECT_EQ(conn.error(), db_common::kAcquireAbandoned);
    // Without a give-up the same open serves once the server answers.
    auto served = driver->open(db_common::Clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(mysql_query(*served, "SELECT 1"), 0);
    if (MYSQL_RES* res = mysql_store_result(*served)) mysql_free_result(res);
    // This connection came straight from the driver and belongs to no pool, so the test closes it
    // itself.
    driver->close(*served);
}

}  // namespace

// The user's own LOAD DATA LOCAL INFILE sends the file its statement names
// (tests/hostile_peers plays a server that asks for another one).
TEST_F(MysqlPeer, LoadDataLocalSendsTheFileTheStatementNames) {
    const auto dir = peers->dir() / "infile";
    std::filesystem::create_directories(dir);
    // The space and the quote make the name sent to the server differ from the one on disk.
    const auto data = dir / "it's data.csv";
    std::ofstream(data) << "1,one\n2,two\n";
    auto cfg = config(peers->port("none"));
    cfg.database = "quorvy";
    ASSERT_TRUE(db_mysql::db_mysql_connect("ext", "c", std::move(cfg)));
    auto run = [](const std::string& sql) {
        return db_common::query_command<&db_mysql::db_mysql_query_inner>("ext", "c", sql, {}, true, std::nullopt,
                                                                          std::nullopt, std::nullopt);
    };
    ASSERT_TRUE(run("CREATE TABLE IF NOT EXISTS infile_t (id INT, v TEXT)"));
    // The table may remain from an earlier run, so its rows are cleared before they are counted.
    ASSERT_TRUE(run("DELETE FROM infile_t"));
    // The name as the statement quotes it: the quote doubled, the backslash escaped.
    std::string quoted;
    // "it's data.csv" becomes it''s data.csv inside the quotes; the program has to undo this to
    // find the file.
    for (char c : data.string()) quoted += c == '\'' ? std::string("''") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    auto loaded = run("LOAD DATA LOCAL INFILE '" + quoted + "' INTO TABLE infile_t FIELDS TERMINATED BY ','");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)["affectedRows"], 2);
    auto rows = run("SELECT id, v FROM infile_t ORDER BY id");
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ((*rows)["rows"], Json::parse(R"([[1,"one"],[2,"two"]])"));

    const auto missing = (dir / "missing.csv").string();
    auto absent = run("LOAD DATA LOCAL INFILE '" + missing + "' INTO TABLE infile_t");
    ASSERT_FALSE(absent);
    // rfind with position 0 tests for a prefix; the system's own reason follows it and is left
    // open.
    EXPECT_EQ(absent.error().rfind("LOAD DATA LOCAL INFILE: could not read \"" + missing + "\": ", 0), 0) << absent.error();
    // The connection is usable after the refusal.
    auto after = run("SELECT COUNT(*) AS n FROM infile_t");
    ASSERT_TRUE(after) << after.error();
    // Still the two rows of the first load: the refused one added nothing.
    EXPECT_EQ((*after)["rows"], Json::parse("[[2]]"));
}

// The names a statement gives its LOCAL INFILE clauses, as the server reads them.
TEST(LocalInfileNames, AreTheQuotedNamesOfTheText) {
    // Neighbouring quoted strings join into one name, as in it'sx.csv. A backslash gives two
    // candidates, since the text alone doesn't tell which mode the server is in. Without LOCAL the
    // server reads its own file, so there is no name. Words inside strings and comments don't
    // count, and neither does a literal that is never closed.
    const struct {
        std::string sql;
        std::vector<std::string> names;
    } cases[] = {
        {"LOAD DATA LOCAL INFILE 'data.csv' INTO TABLE t", {"data.csv"}},
        {"load data low_priority local infile \"it's.csv\" into table t", {"it's.csv"}},
        {"LOAD DATA LOCAL INFILE 'it''s' 'x.csv' INTO TABLE t", {"it'sx.csv"}},
        // With backslash escapes and, for a server in NO_BACKSLASH_ESCAPES, without.
        {"LOAD DATA LOCAL INFILE 'a\\\\b.csv' INTO TABLE t", {"a\\b.csv", "a\\\\b.csv"}},
        {"LOAD XML LOCAL /* c */ INFILE 'a.xml' INTO TABLE t; LOAD DATA LOCAL INFILE 'b' INTO TABLE u", {"a.xml", "b"}},
        {"LOAD DATA INFILE 'server.csv' INTO TABLE t", {}},
        {"SELECT 'LOCAL INFILE ''x''' -- LOCAL INFILE 'y'\n# LOCAL INFILE 'z'\n", {}},
        {"LOAD DATA LOCAL INFILE 'never closed", {}},
    };
    // The vectors are compared whole, so the order of the names and any extra one matter too.
    for (const auto& c : cases) EXPECT_EQ(db_mysql::local_infile_names(c.sql), c.names) << c.sql;
}
