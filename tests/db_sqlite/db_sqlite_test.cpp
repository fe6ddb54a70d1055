// SQLite for extensions: the path confinement, the statement screen and its
// scanner, and the connect, ping and disconnect commands on real files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "db_sqlite/db_sqlite.hpp"
#include "support/headless_app.hpp"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;
using Leads = db_sqlite::StatementLeads;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quorvy-sqlite-XXXXXX";
        path_ = fs::canonical(::mkdtemp(tmpl));
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(SqlitePath, Refusals) {
    TempDir tmp;
    const fs::path own = tmp.path() / "own";
    fs::create_directories(own / "sub");
    fs::create_directories(tmp.path() / "outside");
    fs::create_symlink(own / "sub", tmp.path() / "outside" / "link");
    const std::vector<fs::path> roots{own};
    const std::string t = tmp.path().string();
    struct Case {
        std::string path;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {":memory:", ""},
        {" :memory:", db_sqlite::kPathRelative},
        {"", db_sqlite::kPathEmpty},
        {" \t\u3000", db_sqlite::kPathEmpty},
        {std::string(t + "/a\0b.db", t.size() + 7), db_sqlite::kPathNul},
        {t + "/outside/../own/x.db", db_sqlite::kPathParent},
        {"x.db", db_sqlite::kPathRelative},
        {"file:x.db", db_sqlite::kPathRelative},
        {t + "/outside/new.db", ""},
        {t + "/outside/./missing/deeper/new.db", ""},
        {t + "/ownership.db", ""},  // a longer name is not the root itself
        {own.string(), db_sqlite::kPathOwned},
        {own.string() + "/account.db", db_sqlite::kPathOwned},
        {own.string() + "/sub/not-yet/new.db", db_sqlite::kPathOwned},
        {t + "/outside/link/x.db", db_sqlite::kPathOwned},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = db_sqlite::check_sqlite_path(c.path, roots);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

TEST(StatementScanner, LeadsAndStatementCount) {
    const std::string q = db_sqlite::kQuotedWord;
    struct Case {
        std::string sql;
        Leads leads;
        bool multiple;
    };
    const Case cases[] = {
        {"SELECT 1;", {{"select", "1"}}, false},
        {"SELECT 1; -- done", {{"select", "1"}}, false},
        {"select 1; SELECT 2", {{"select", "1"}, {"select", "2"}}, true},
        {"SELECT 'a;b'", {{"select", q}}, false},
        {";;", {{}, {}}, false},
        {"SELECT 'it''s'; SELECT 2", {{"select", q}, {"select", "2"}}, true},
        {"/* x; */ Attach [my db]", {{"attach", q}}, false},
        {"a b c d e f g h i j", {{"a", "b", "c", "d", "e", "f", "g", "h"}}, false},
        {"SELECT \"unclosed; SELECT 2", {{"select", q}}, false},
        {"SELECT x-1/2 FROM t_$1", {{"select", "x", "1", "2", "from", "t_$1"}}, false},
        {"SELECT Ärger, ٣x", {{"select", "Ärger", "٣x"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        EXPECT_EQ(db_sqlite::statement_leads(c.sql), c.leads);
        EXPECT_EQ(db_sqlite::carries_multiple_statements(c.sql), c.multiple);
    }
}

TEST(StatementScanner, ConfinementEscapes) {
    struct Case {
        std::string sql;
        std::string_view error;
    };
    const Case cases[] = {
        {"ATTACH 'x.db' AS x", db_sqlite::kAttachRefused},
        {"  -- note\n /* c */ attach database 'x' as y", db_sqlite::kAttachRefused},
        {"SELECT 1; Detach x", db_sqlite::kAttachRefused},
        {"VACUUM", ""},
        {"vacuum main", ""},
        {"VACUUM INTO '/tmp/copy.db'", db_sqlite::kVacuumIntoRefused},
        {"Vacuum main InTo 'x'", db_sqlite::kVacuumIntoRefused},
        {"SELECT 'attach'", ""},
        {"EXPLAIN ATTACH 'x' AS y", ""},
        {"PRAGMA foreign_keys", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto r = db_sqlite::reject_confinement_escapes(c.sql);
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

class SqliteCommands : public ::testing::Test {
protected:
    testing::HeadlessApp app;
    TempDir tmp;

    testing::HeadlessApp::Answer connect(const std::string& conn, db_common::Json config) {
        return app.invoke("db_sqlite_connect", {{"extensionId", "ext"}, {"connId", conn}, {"config", config}});
    }
    void TearDown() override { app.invoke("db_sqlite_disconnect_all", {{"extensionId", "ext"}}); }
};

TEST_F(SqliteCommands, TheApplicationsOwnFoldersAreRefused) {
    const auto roots = db_sqlite::app_owned_roots(app.app());
    ASSERT_FALSE(roots.empty());
    fs::create_directories(roots.front());
    auto r = connect("c", {{"path", (roots.front() / "account.db").string()}, {"createIfMissing", true}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.value, db_sqlite::kPathOwned);
    EXPECT_FALSE(fs::exists(roots.front() / "account.db"));
    auto bad = connect("c", {{"path", "/x.db"}, {"createIfMissing", nullptr}});
    EXPECT_FALSE(bad.ok);
}

TEST_F(SqliteCommands, FilesOpenAsGivenWithForeignKeysOn) {
    const std::string path = (tmp.path() / "data.db").string();
    auto missing = connect("c", {{"path", path}});
    ASSERT_FALSE(missing.ok);
    EXPECT_NE(missing.value.get<std::string>().find("unable to open database file"), std::string::npos);
    EXPECT_FALSE(fs::exists(path));

    ASSERT_TRUE(connect("c", {{"path", path}, {"createIfMissing", true}}).ok);
    EXPECT_TRUE(fs::exists(path));
    auto pool = *db_sqlite::pool_for("ext", "c");
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lease->get(), "PRAGMA foreign_keys", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    EXPECT_NE(sqlite3_exec(lease->get(), "SELECT load_extension('x')", nullptr, nullptr, nullptr), SQLITE_OK);

    auto ping = app.invoke("db_sqlite_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_TRUE(ping.ok && ping.value == true) << ping.value;
}

TEST_F(SqliteCommands, AMemoryDatabaseKeepsItsDataInItsOneConnection) {
    ASSERT_TRUE(connect("mem", {{"path", ":memory:"}}).ok);
    auto pool = *db_sqlite::pool_for("ext", "mem");
    {
        auto lease = pool->acquire();
        ASSERT_EQ(sqlite3_exec(lease->get(), "CREATE TABLE t(x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    auto lease = pool->acquire();
    EXPECT_EQ(sqlite3_exec(lease->get(), "SELECT x FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(pool->open_count(), 1u);
}

TEST_F(SqliteCommands, ReconnectReplacesAndDisconnectRemoves) {
    ASSERT_TRUE(connect("c", {{"path", ":memory:"}}).ok);
    auto earlier = *db_sqlite::pool_for("ext", "c");
    ASSERT_TRUE(connect("c", {{"path", ":memory:"}}).ok);
    EXPECT_TRUE(earlier->is_closed());
    ASSERT_TRUE(connect("d", {{"path", ":memory:"}}).ok);
    ASSERT_TRUE(app.invoke("db_sqlite_disconnect", {{"extensionId", "ext"}, {"connId", "c"}}).ok);
    auto gone = app.invoke("db_sqlite_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_EQ(gone.value, "Not connected");
    ASSERT_TRUE(app.invoke("db_sqlite_disconnect_all", {{"extensionId", "ext"}}).ok);
    EXPECT_FALSE(db_sqlite::pool_for("ext", "d"));
}

}  // namespace
