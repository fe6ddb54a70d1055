// The SQLite confinement: the path check against the application's folders,
// and the statement screen with its scanner.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "db_sqlite/db_sqlite.hpp"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;
using Leads = db_sqlite::StatementLeads;

// Owns a fresh folder for one test and deletes it with all its contents on destruction. Anything
// that still has files open in it should be closed first.
class TempDir {
public:
    TempDir() {
        // A writable array, not a pointer to a literal, because mkdtemp overwrites the six X
        // characters in place.
        char tmpl[] = "/tmp/quorvy-sqlite-XXXXXX";
        // Canonical, so the expected paths hold no symbolic link of their own even where /tmp is
        // one. The only links in play are those a test creates.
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
    // The link's text lies outside the root but it leads to own/sub, so outside/link/x.db must be
    // refused on its resolved location.
    fs::create_symlink(own / "sub", tmp.path() / "outside" / "link");
    const std::vector<fs::path> roots{own};
    const std::string t = tmp.path().string();
    struct Case {
        std::string path;
        std::string_view error;  // empty: accepted
    };
    // Each path isolates one rule. The explicit length 7 keeps the NUL byte inside "/a\0b.db",
    // which would otherwise end the string after "/a". U+3000 is a wide space, so a path made only
    // of it and ASCII blanks counts as empty. The missing folders show that a path need not exist
    // to be judged.
    const Case cases[] = {
        {":memory:", ""},
        {" :memory:", db_sqlite::kPathRelative},
        {"", db_sqlite::kPathEmpty},
        {" \t\u3000", db_sqlite::kPathEmpty},
        {t + std::string("/a\0b.db", 7), db_sqlite::kPathNul},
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
        // Success is mapped to an empty string, so accepted and refused cases share one
        // comparison.
        EXPECT_EQ(r ? std::string() : r.error(), c.error);
    }
}

// A database with one table of the given name.
void make_db(const fs::path& path, const std::string& table) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The table stays empty: its name alone later tells which file a connection really opened.
    // ASSERT_EQ returns from the enclosing function, which therefore has to return void.
    ASSERT_EQ(sqlite3_exec(db, ("CREATE TABLE " + table + "(x)").c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// The tables the connection sees, or the refusal.
std::string tables_of(std::expected<db_sqlite::SqlitePool::Lease, std::string> lease) {
    // The "! " prefix keeps a refusal from being mistaken for a table name.
    if (!lease) return "! " + lease.error();
    std::string out;
    // Names are appended without a separator, which is enough for databases with one table. The
    // result code is ignored, so a failed query yields an empty string.
    sqlite3_exec(
        lease->get(), "SELECT name FROM sqlite_master WHERE type = 'table'",
        [](void* into, int, char** values, char**) {
            *static_cast<std::string*>(into) += values[0];
            // A non-zero return would make sqlite3_exec stop with SQLITE_ABORT.
            return 0;
        },
        &out, nullptr);
    return out;
}

class SqliteOpens : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(own / "users/u1");
        fs::create_directories(outside);
        make_db(account, "account_secret");
        make_db(outside / "mine.db", "mine");
    }
    // Runs before the fixture's members are destroyed, so the connections are dropped before
    // TempDir deletes the files.
    void TearDown() override { db_sqlite::disconnect_all("ext"); }
    std::expected<db_sqlite::SqlitePool::Lease, std::string> connect_and_acquire(const fs::path& path) {
        // A refusal at connect comes back in the same form as one from acquire, so tests need not
        // know which step refused.
        if (auto c = db_sqlite::connect("ext", "c", {path.string(), false}, roots); !c) return std::unexpected(c.error());
        return (*db_sqlite::pool_for("ext", "c"))->acquire();
    }

    // Members are initialised in declaration order and the paths below derive from tmp, so it has
    // to stay first.
    TempDir tmp;
    const fs::path own = tmp.path() / "own";
    const fs::path outside = tmp.path() / "outside";
    const fs::path account = own / "users/u1/quorvy.db";
    const std::vector<fs::path> roots{own};
    const std::string owned = "! " + std::string(db_sqlite::kPathOwned);
};

TEST_F(SqliteOpens, AHardLinkToTheAccountDatabaseIsRefused) {
    // A hard link is a second name for the same file with nothing to resolve, so its path looks
    // like any other outside file. Only the file's identity gives it away.
    fs::create_hard_link(account, outside / "hard.db");
    EXPECT_EQ(tables_of(connect_and_acquire(outside / "hard.db")), owned);
    EXPECT_EQ(tables_of(connect_and_acquire(outside / "mine.db")), "mine");
    // The log beside the chosen file, opened by name later, is checked too.
    std::ofstream(own / "users/u1/quorvy.db-wal") << "log";
    // SQLite finds the log by appending "-wal" to the database's name. mine.db itself is unchanged
    // since the accepted open above, so the refusal comes from the log alone.
    fs::create_hard_link(own / "users/u1/quorvy.db-wal", outside / "mine.db-wal");
    EXPECT_EQ(tables_of(connect_and_acquire(outside / "mine.db")), owned);
}

TEST_F(SqliteOpens, EveryLaterOpenIsCheckedAgain) {
    const fs::path link = outside / "link.db";
    fs::create_symlink(outside / "mine.db", link);
    auto first = connect_and_acquire(link);
    // Moving the lease into tables_of ends it there, which returns the connection to the pool.
    ASSERT_EQ(tables_of(std::move(first)), "mine");
    auto pool = *db_sqlite::pool_for("ext", "c");
    fs::remove(link);
    // The configured path keeps its text while its target changes, so a verdict remembered from
    // connect would be out of date.
    fs::create_symlink(account, link);
    // The idle connection has gone back; one more while it is held is a
    // fresh open, as after idling or at the end of a lifetime.
    auto held = pool->acquire();
    // This lease must live until the end of the test, or the next acquire could reuse its
    // connection instead of opening the path.
    ASSERT_TRUE(held);
    EXPECT_EQ(tables_of(pool->acquire()), owned);
}

TEST_F(SqliteOpens, AnIdleConnectionReopensThroughTheCheck) {
    const fs::path link = outside / "link.db";
    fs::create_symlink(outside / "mine.db", link);
    auto settings = db_common::standard_pool_settings();
    // With no idle time allowed, the returned connection is not reused, so the second acquire has
    // to open the path again without another lease being held.
    settings.idle_timeout = std::chrono::seconds(0);
    // Built directly and not through db_sqlite::connect, so the test closes this pool itself.
    auto pool = db_sqlite::SqlitePool::connect(db_sqlite::SqliteDriver({link.string(), false}, roots), settings);
    ASSERT_TRUE(pool) << pool.error();
    EXPECT_EQ(tables_of((*pool)->acquire()), "mine");
    fs::remove(link);
    fs::create_symlink(account, link);
    EXPECT_EQ(tables_of((*pool)->acquire()), owned);
    (*pool)->close();
}

TEST_F(SqliteOpens, ALinkSwappedDuringConnectNeverReachesTheAccount) {
    // The racer exchanges the chosen file with a link to the account database.
    fs::create_symlink(account, outside / "alt.db");
    const fs::path chosen = outside / "mine.db", other = outside / "alt.db";
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps both names atomically, so the chosen path exists at every moment and
    // leads either to mine.db or to the account. The lambda holds references to locals, so the
    // thread must be joined before they go.
    std::thread racer([&] {
        while (!stop.load()) ::renameat2(AT_FDCWD, chosen.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    int reached = 0;
    for (int i = 0; i < 400; ++i) {
        // A refusal and "mine" are both fine, since the timing decides which one occurs. Only the
        // account's table counts as a failure.
        if (tables_of(connect_and_acquire(chosen)).find("account_secret") != std::string::npos) ++reached;
        // Dropping the pool makes each round check and open the path afresh.
        db_sqlite::disconnect("ext", "c");
    }
    stop = true;
    racer.join();
    EXPECT_EQ(reached, 0);
}

TEST_F(SqliteOpens, AFolderSwappedForALinkBetweenCheckAndOpenIsRefused) {
    // The chosen file's folder is exchanged with a link into the application's
    // folders, whose database is no account file: only the opened file's own
    // path tells it from the checked one.
    make_db(own / "x.db", "app_private");
    fs::create_directories(outside / "d");
    make_db(outside / "d/x.db", "chosen");
    // After an exchange outside/d is the link, so the unchanged path outside/d/x.db leads to
    // own/x.db.
    fs::create_directory_symlink(own, outside / "swap");
    const fs::path folder = outside / "d", link = outside / "swap";
    std::atomic<bool> stop{false};
    std::thread racer([&] {
        while (!stop.load()) ::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
    });
    int reached = 0;
    for (int i = 0; i < 400; ++i) {
        if (tables_of(connect_and_acquire(folder / "x.db")).find("app_private") != std::string::npos) ++reached;
        db_sqlite::disconnect("ext", "c");
    }
    stop = true;
    racer.join();
    EXPECT_EQ(reached, 0);
}

TEST(StatementScanner, LeadsAndStatementCount) {
    const std::string q = db_sqlite::kQuotedWord;
    struct Case {
        std::string sql;
        Leads leads;
        bool multiple;
    };
    // Words are lower-cased and at most eight are kept, so ten letters end at "h". Quoted text
    // becomes one placeholder, a doubled quote stays inside it, and an unclosed quote swallows the
    // rest, semicolon included. In "x-1/2" the operators split words, while "$" and "_" belong to
    // them.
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
        // Not simply the number of leads: ";;" yields two empty ones, yet does not count as
        // multiple statements.
        EXPECT_EQ(db_sqlite::carries_multiple_statements(c.sql), c.multiple);
    }
}

TEST(StatementScanner, ConfinementEscapes) {
    struct Case {
        std::string sql;
        std::string_view error;
    };
    // Keywords match in any case, after comments and in later statements too. INTO is found behind
    // a schema name, as in "Vacuum main InTo 'x'", while a quoted 'attach' is only a value.
    // EXPLAIN ATTACH passes because its first word is "explain", and SQLite then lists the
    // statement's program without running it.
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

}  // namespace
