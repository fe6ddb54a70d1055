// The SQLite connect, ping and disconnect commands on real files and the
// application's own folders.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "db_sqlite/db_sqlite.hpp"
#include "support/headless_app.hpp"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;

// Owns a new folder under /tmp for its lifetime and removes it with everything inside when
// destroyed.
class TempDir {
public:
    TempDir() {
        // This has to be a writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/quorvy-sqlite-XXXXXX";
        path_ = fs::canonical(::mkdtemp(tmpl));
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class SqliteCommands : public ::testing::Test {
protected:
    quorvy::testing::HeadlessApp app;
    TempDir tmp;

    quorvy::testing::HeadlessApp::Answer connect(const std::string& conn, db_common::Json config) {
        return app.invoke("db_sqlite_connect", {{"extensionId", "ext"}, {"connId", conn}, {"config", config}});
    }
    // TearDown runs before the members are destroyed, so the connections are dropped before tmp
    // deletes the files they had open.
    void TearDown() override { app.invoke("db_sqlite_disconnect_all", {{"extensionId", "ext"}}); }
};

TEST_F(SqliteCommands, TheApplicationsOwnFoldersAreRefused) {
    const auto roots = db_sqlite::app_owned_roots(app.app());
    ASSERT_FALSE(roots.empty());
    // The folder is created and createIfMissing is set, so neither a missing folder nor a missing
    // file can explain the failure. That the file is absent afterwards shows the refusal came
    // before anything was opened.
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
    // SQLite keeps foreign_keys per connection, usually off by default, so the setting has to be
    // read on a connection from the pool itself.
    auto pool = *db_sqlite::pool_for("ext", "c");
    auto lease = pool->acquire();
    ASSERT_TRUE(lease);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lease->get(), "PRAGMA foreign_keys", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    EXPECT_NE(sqlite3_exec(lease->get(), "SELECT load_extension('x')", nullptr, nullptr, nullptr), SQLITE_OK);

    // The lease above is still held, so ping has to answer without that connection.
    auto ping = app.invoke("db_sqlite_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_TRUE(ping.ok && ping.value == true) << ping.value;
}

TEST_F(SqliteCommands, AMemoryDatabaseKeepsItsDataInItsOneConnection) {
    ASSERT_TRUE(connect("mem", {{"path", ":memory:"}}).ok);
    // An in-memory database lives and dies with its connection; a second connection would see an
    // empty one. The inner scope returns the lease, and the next acquire must get the same
    // connection for table t to be found.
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
    // Holding on to the first pool lets the test see that reconnecting closes it and does not
    // merely drop it from the lookup.
    auto earlier = *db_sqlite::pool_for("ext", "c");
    ASSERT_TRUE(connect("c", {{"path", ":memory:"}}).ok);
    EXPECT_TRUE(earlier->is_closed());
    // The second connection "d" remains after "c" is disconnected, so disconnect_all has something
    // left to remove.
    ASSERT_TRUE(connect("d", {{"path", ":memory:"}}).ok);
    ASSERT_TRUE(app.invoke("db_sqlite_disconnect", {{"extensionId", "ext"}, {"connId", "c"}}).ok);
    auto gone = app.invoke("db_sqlite_ping", {{"extensionId", "ext"}, {"connId", "c"}});
    EXPECT_EQ(gone.value, "Not connected");
    ASSERT_TRUE(app.invoke("db_sqlite_disconnect_all", {{"extensionId", "ext"}}).ok);
    EXPECT_FALSE(db_sqlite::pool_for("ext", "d"));
}

}  // namespace
