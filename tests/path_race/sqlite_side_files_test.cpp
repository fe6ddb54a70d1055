// An extension's SQLite connection while a local process swaps the user's
// folder for a link into an account folder: SQLite opens the log (-wal), the
// shared memory (-shm) and the journal by name after the checked open, and
// none of them may be the account database's. The account folder holds a
// database of the same file name, in WAL mode and held open (as the
// application holds its own), whose tables live in its log.
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db_sqlite/db_sqlite.hpp"
#include "fs_guard/run_as_nobody.hpp"

namespace {

using namespace quorvy;
namespace fs = std::filesystem;

// The names of the tables a connection sees, comma-separated, or "! error".
std::string tables_of(sqlite3* db) {
    std::string out;
    char* error = nullptr;
    const int rc = sqlite3_exec(
        db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
        [](void* into, int, char** values, char**) {
            auto& text = *static_cast<std::string*>(into);
            text += (text.empty() ? "" : ",") + std::string(values[0]);
            return 0;
        },
        &out, &error);
    if (rc != SQLITE_OK) out = "! " + std::string(error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return out;
}

bool exec(sqlite3* db, const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

class SideFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quorvy-side-files-XXXXXX";
        top = fs::canonical(::mkdtemp(tmpl));
        own = top / "own";
        account = own / "users/u1";
        work = top / "home/work";
        fs::create_directories(account);
        fs::create_directories(work);
        // The account database keeps its tables in its log while it is open.
        ASSERT_EQ(sqlite3_open((account / "quorvy.db").c_str(), &account_db), SQLITE_OK);
        ASSERT_TRUE(exec(account_db, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0;"
                                     "CREATE TABLE account_secret(x); INSERT INTO account_secret VALUES ('secret')"));
        sqlite3* user = nullptr;
        ASSERT_EQ(sqlite3_open((work / "quorvy.db").c_str(), &user), SQLITE_OK);
        ASSERT_TRUE(exec(user, "PRAGMA journal_mode = WAL; CREATE TABLE mine(x)"));
        sqlite3_close(user);
        fs::create_directory_symlink(account, top / "home/work.swap");
        account_tables = tables_of(account_db);
        ASSERT_EQ(account_tables, "account_secret");
    }
    void TearDown() override {
        db_sqlite::disconnect_all("ext");
        sqlite3_close(account_db);
        fs::remove_all(top);
    }
    void swap() {
        ASSERT_EQ(::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, (top / "home/work.swap").c_str(), RENAME_EXCHANGE), 0);
    }
    std::expected<void, std::string> connect() {
        return db_sqlite::connect("ext", "c", {(work / "quorvy.db").string(), false}, {own});
    }
    std::string query(const std::string& sql) {
        auto pool = db_sqlite::pool_for("ext", "c");
        if (!pool) return "! not connected";
        auto lease = (*pool)->acquire();
        if (!lease) return "! " + lease.error();
        if (!sql.empty() && !exec(lease->get(), sql)) return "! " + std::string(sqlite3_errmsg(lease->get()));
        return tables_of(lease->get());
    }
    // The user's database, read by the test at its real place.
    std::string user_tables(const fs::path& folder) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((folder / "quorvy.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return "!";
        auto out = tables_of(db);
        sqlite3_close(db);
        return out;
    }

    fs::path top, own, account, work;
    sqlite3* account_db = nullptr;
    std::string account_tables;
};

// Swapped once, after the connection was made: the open connection goes on
// with the user's database and its own side files; the account database is
// neither listed nor written.
TEST_F(SideFiles, AFolderSwappedAfterConnectKeepsTheConnectionOnTheUsersFiles) {
    ASSERT_TRUE(connect());
    swap();
    EXPECT_EQ(query(""), "mine");
    EXPECT_EQ(query("CREATE TABLE written(x)"), "mine,written");
    EXPECT_EQ(tables_of(account_db), account_tables);
    db_sqlite::disconnect_all("ext");
    // The connection closed its log beneath the user's folder, not elsewhere.
    EXPECT_FALSE(fs::exists(top / "home/work.swap/quorvy.db-wal"));
    swap();
    EXPECT_EQ(user_tables(work), "mine,written");
    EXPECT_EQ(tables_of(account_db), account_tables);
    // A fresh connection through the link is refused as before.
    swap();
    EXPECT_EQ(connect().error(), db_sqlite::kPathOwned);
}

// Raced: the folder and the link keep changing places while connections
// are made, read and written; nothing of the account folder is seen or changed.
TEST_F(SideFiles, ARacedFolderNeverLeadsAConnectionsFilesIntoTheAccount) {
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread racer([&] {
        while (!stop.load()) {
            for (int k = 0; k < 200; ++k) std::this_thread::yield();
            (void)::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, (top / "home/work.swap").c_str(), RENAME_EXCHANGE);
            (void)::renameat2(AT_FDCWD, work.c_str(), AT_FDCWD, (top / "home/work.swap").c_str(), RENAME_EXCHANGE);
            ++rounds;
        }
    });
    int seen = 0, answered = 0;
    std::string first;
    for (int i = 0; i < 300; ++i) {
        if (!connect()) continue;
        const std::string read = query("");
        const std::string wrote = query("CREATE TABLE IF NOT EXISTS t" + std::to_string(i) + "(x)");
        if (read.find("account_secret") != std::string::npos || wrote.find("account_secret") != std::string::npos) {
            if (!seen++) first = read + " / " + wrote;
        }
        if (!read.starts_with("!")) ++answered;
        db_sqlite::disconnect("ext", "c");
    }
    stop = true;
    racer.join();
    EXPECT_EQ(seen, 0) << "first: " << first;
    EXPECT_GT(answered, 0);
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(tables_of(account_db), account_tables);
    std::cout << answered << " of 300 rounds answered, " << rounds.load() << " swaps\n";
}

// The folder is held by a handle only: one the user may create files in but
// not list still holds the database and its side files.
TEST_F(SideFiles, AFolderThatCannotBeListedStillHoldsTheDatabase) {
    ::chmod((work / "quorvy.db").c_str(), 0666);
    for (const fs::path& folder : {top, top / "home"}) ::chmod(folder.c_str(), 0755);
    ::chmod(work.c_str(), 0333);
    std::string answer;
    {
        quorvy::testing::AsNobody nobody;
        auto connected = connect();
        answer = connected ? query("CREATE TABLE more(x)") : "! " + connected.error();
        db_sqlite::disconnect_all("ext");
    }
    ::chmod(work.c_str(), 0755);
    EXPECT_EQ(answer, "mine,more");
    EXPECT_EQ(user_tables(work), "mine,more");
}

}  // namespace
