// db_connect_vault against real PostgreSQL and MariaDB servers, for a user
// whose password exists only in the vault item: the connect fills it in, and
// no answer, event or log line carries it.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "master_support.hpp"
#include "support/sql_peers.hpp"

namespace quorvy::vault::test {
namespace {

using quorvy::testing::SqlEngine;
using quorvy::testing::SqlPeers;

// Every logger writes everything to standard error, which the tests collect.
[[maybe_unused]] const bool log_everything = (::setenv("QUORVY_LOG", "trace", 1), true);

// Odd enough not to turn up by chance, so finding either text in a log, answer or event means a
// leak.
constexpr const char* kVaulted = "vault-only-Qz7xK2pw";
constexpr const char* kWrong = "not-the-pw-Lm4vR8";

// Empty until the environment starts the servers. The test parameters are built earlier than that
// and so hold the address of these pointers, not their value.
SqlPeers* postgres = nullptr;
SqlPeers* mariadb = nullptr;

// Servers are started once for the whole test program and shared by its tests, not started anew
// for each one.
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
// Registered during static initialisation, ahead of the test run. The framework takes ownership,
// so the object is not deleted here.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new PeersEnvironment);

// Standard error into a file while a test runs.
class StderrFile {
public:
    // The process id in the name keeps test programs running side by side from writing into one
    // file.
    StderrFile() : path_(std::filesystem::temp_directory_path() / ("quorvy-dbvault-" + std::to_string(::getpid()))) {
        // A second descriptor for the real standard error, which the destructor needs to put it
        // back.
        saved_ = ::dup(2);
        // Emptied on opening, so text left by an earlier process with the same id is not searched.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    // Standard error is restored before the file is removed, so later messages reach the real
    // stream again.
    ~StderrFile() {
        ::dup2(saved_, 2);
        ::close(saved_);
        std::filesystem::remove(path_);
    }
    // Opens the file separately and reads from its start, so it can be called while the capture is
    // still running.
    std::string text() const {
        std::ifstream in(path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

// One engine's settings for the parameterised test, so a single test body serves both servers.
struct Engine {
    const char* name;  // the item's "engine"
    const char* prefix;  // of the engine's commands
    SqlPeers** peers;
    const char* database;  // null: none
    std::vector<std::string> create_user;
};

class DbConnectVault : public MasterApp, public ::testing::WithParamInterface<Engine> {
protected:
    // The order matters: the base class starts the shell, bootstrap and the unlock work through
    // it, and saving an item later needs the unlocked vault.
    void SetUp() override {
        MasterApp::SetUp();
        bootstrap();
        unlock_with(kPass);
    }
    int port() const { return (*GetParam().peers)->port("none"); }
    // Null is sent as an explicit JSON null, so the member is present for both engines.
    Json database() const { return GetParam().database ? Json(GetParam().database) : Json(nullptr); }
    std::string cmd(const char* what) const { return std::string(GetParam().prefix) + what; }
    Json query(const std::string& conn, const std::string& sql) {
        return ok(cmd("_query"), args({{"extensionId", "ext"}, {"connId", conn}, {"sql", sql}, {"params", Json::array()}}));
    }
    // The user with the vault-only password, made through an administrator's connection.
    void make_user() {
        // Uses an extension id of its own, which keeps this connection apart from the "ext"
        // connections under test.
        ok(cmd("_connect"), args({{"extensionId", "admin"}, {"connId", "a"},
                                  {"config", {{"host", "127.0.0.1"}, {"port", port()}, {"user", "quorvy"},
                                              {"password", "secret"}, {"database", database()}}}}));
        for (const auto& sql : GetParam().create_user)
            ok(cmd("_query"), args({{"extensionId", "admin"}, {"connId", "a"}, {"sql", sql}, {"params", Json::array()}}));
        ok(cmd("_disconnect_all"), args({{"extensionId", "admin"}}));
    }
    // The password travels beside the item and not inside its data. Returns the id of the new
    // item.
    std::string save(Json data, const char* password) {
        return ok("vault_db_connection_save",
                  args({{"item", {{"name", "db"}, {"data", std::move(data)}}}, {"passwordAction", "set"},
                        {"password", password}}))["id"];
    }
    // Everything needed to connect except the password, so a successful login proves that it came
    // from the vault.
    Json settings() const {
        return {{"engine", GetParam().name}, {"host", "127.0.0.1"}, {"port", port()},
                {"user", "vaulted"}, {"database", database()}};
    }
    testing::HeadlessApp::Answer connect(const std::string& id) {
        // The item's id serves as the connection id too, which is why query can later be called
        // with the item's id.
        return shell->invoke("db_connect_vault", args({{"extensionId", "ext"}, {"connId", id}}));
    }
};

TEST_P(DbConnectVault, FillsTheStoredPasswordAndNeverShowsIt) {
    // Comes before the capture on purpose: the CREATE USER statement contains the password, and a
    // trace of that SQL would count as a leak.
    make_user();
    StderrFile log;
    std::vector<std::string> answers;
    // Records each answer on its way through, so the search at the end covers refusals as well as
    // successes.
    auto keep = [&](const testing::HeadlessApp::Answer& a) {
        answers.push_back(a.value.dump());
        return a;
    };

    const std::string id = save(settings(), kVaulted);
    auto opened = keep(connect(id));
    ASSERT_TRUE(opened.ok) << opened.value.dump();
    EXPECT_TRUE(opened.value.is_null());
    // The pool sits under the usual key, so the engine's own commands use it.
    Json who = query(id, "SELECT current_user");
    answers.push_back(who.dump());
    // MariaDB answers with user@host and PostgreSQL with the bare name, so just the seven letters
    // of "vaulted" are compared.
    EXPECT_EQ(who["rows"][0][0].get<std::string>().substr(0, 7), "vaulted");

    // A password given in the stored settings' place is the item's own; a
    // wrong one is refused by the server without its text in the answer.
    const std::string wrong = save(settings(), kWrong);
    auto refused_login = keep(connect(wrong));
    // The server's wording differs between engines, so only the refusal is checked here; the
    // search below covers the text.
    EXPECT_FALSE(refused_login.ok);

    struct Case {
        std::string id;
        const char* expect;
    };
    const std::string no_password = save(settings(), "x");
    // Called without a password, which leaves the item with none; the first case below relies on
    // that.
    ok("vault_db_set_password", args({{"id", no_password}}));
    // Leaves out port and database as well, yet the error is expected to name the user.
    const std::string no_user = save(Json{{"engine", GetParam().name}, {"host", "127.0.0.1"}}, kVaulted);
    const std::string sqlite = save(Json{{"engine", "sqlite"}, {"path", "/tmp/x.db"}}, kVaulted);
    const std::string login =
        ok("vault_put_item", args({{"item", {{"type", "password"}, {"name", "n"}, {"data", {{"password", "p"}}}}}}))["id"];
    // Each refusal has its exact text, and the reasons stay distinct: a database item of an
    // unsupported engine is not the same error as an item that is no database connection.
    const Case cases[] = {
        {no_password, "db_password_required"},
        {no_user, "missing field `user`"},
        {sqlite, "not a PostgreSQL or MySQL connection"},
        {login, "not_a_db_connection"},
        {"no-such-item", "item not found"},
    };
    for (const auto& c : cases) {
        auto r = keep(connect(c.id));
        EXPECT_FALSE(r.ok) << c.id;
        EXPECT_EQ(r.value, c.expect) << c.id;
    }

    // Locking stops new connects, even for an item that has just connected, because its password
    // can no longer be read.
    ok("vault_lock");
    auto locked = keep(connect(id));
    EXPECT_FALSE(locked.ok);
    EXPECT_EQ(locked.value, "vault_locked");
    // The pool opened before the lock goes on serving.
    EXPECT_TRUE(query(id, "SELECT 1")["rows"].is_array());
    // Closed while the capture still runs, so what is logged on disconnecting is searched too.
    ok(cmd("_disconnect_all"), args({{"extensionId", "ext"}}));

    const std::string logged = log.text();
    // Without this check an empty capture would pass every search below. Saving items is expected
    // to have logged vault:changed.
    EXPECT_NE(logged.find("vault:changed"), std::string::npos) << "the log capture saw nothing";
    for (const char* secret : {kVaulted, kWrong}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
        for (const auto& a : answers) EXPECT_EQ(a.find(secret), std::string::npos) << a;
        // Goes through all events the shell has recorded, including those from before the capture
        // began.
        for (const auto& [name, payload] : shell->events()) EXPECT_EQ(payload.dump().find(secret), std::string::npos);
    }
}

// PostgreSQL connects to a named database and MariaDB to none. The MariaDB user is made for any
// host, so the login does not depend on how the server sees the client's address.
INSTANTIATE_TEST_SUITE_P(
    Engines, DbConnectVault,
    ::testing::Values(Engine{"postgres", "db_postgres", &postgres, "postgres",
                             {std::string("CREATE USER vaulted PASSWORD '") + kVaulted + "'"}},
                      Engine{"mysql", "db_mysql", &mariadb, nullptr,
                             {std::string("CREATE USER 'vaulted'@'%' IDENTIFIED BY '") + kVaulted + "'"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvy::vault::test
