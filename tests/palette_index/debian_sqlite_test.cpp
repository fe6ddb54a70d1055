// Debian's own libsqlite3 (3.40) lacks the trigram tokenizer's
// remove_diacritics: on it the probe fails and the index is left alone.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "palette_index/palette_index.hpp"

namespace quorvy::palette_index {
namespace {

namespace fs = std::filesystem;

// A failed query is recorded and gives -1, which equals none of the expected counts, and the test
// goes on.
std::int64_t count(sync::Connection& conn, const std::string& sql) {
    auto n = conn.query_int(sql);
    EXPECT_TRUE(n) << sql;
    return n.value_or(-1);
}

TEST(DebianSqlite, ProbeFailsAndNothingIsWritten) {
    // SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so this demands a
    // library older than 3.45.0. It stops the test before any file is made.
    ASSERT_LT(sqlite3_libversion_number(), 3045000) << "this test runs on the system's older SQLite";
    char tmpl[] = "/tmp/quorvy-palette-debian-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path db = dir / "quorvy.db";

    // Every migration in order, applied by the SQLCipher shell: the file as the program leaves it.
    std::vector<fs::path> scripts;
    // A directory is listed in no particular order, so the scripts are sorted; their names have to
    // sort in the order in which they apply.
    for (const auto& e : fs::directory_iterator(QUORVY_MIGRATIONS_DIR)) scripts.push_back(e.path());
    std::sort(scripts.begin(), scripts.end());
    std::string command = "cat";
    for (const auto& s : scripts) command += " '" + s.string() + "'";
    // With -bail the shell stops at the first failing statement, and a pipeline returns the status
    // of its last command, so a broken migration shows up in the check below.
    command += " | '" QUORVY_SQLCIPHER_SHELL "' -batch -bail '" + db.string() + "' > /dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    sqlite3* handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    sync::Connection conn(handle);
    // The insert trigger queues this request. That one queue row must still be waiting after the
    // ticks.
    ASSERT_TRUE(conn.exec("INSERT INTO requests (id, workspace_id, collection_id, data, updated_at) "
                          "VALUES ('r1', 'w', '', '{\"name\":\"One\"}', 1)"));

    // The tables exist, so their presence alone cannot decide whether the index is usable; the
    // probe has to.
    EXPECT_TRUE(backfill::has_tables(conn));
    EXPECT_FALSE(backfill::trigram_probe(conn));
    WorkerState state;
    // The same state goes through three ticks: the failed probe must neither become an error nor
    // lead to events or work on a later tick.
    for (int i = 0; i < 3; ++i) {
        auto out = tick(conn, state);
        ASSERT_TRUE(out) << out.error().detail;
        EXPECT_FALSE(out->busy);
        EXPECT_TRUE(out->events.empty());
    }
    EXPECT_EQ(state.probe, Probe::Failed);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM palette_queue"), 1);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM palette_entries"), 0);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM palette_body_map"), 0);
    // The three progress fields are added up, so a zero means that none of them has moved.
    EXPECT_EQ(count(conn, "SELECT backfilled + backfill_req_rowid + body_backfilled FROM palette_index_state"), 0);
    // The probe must leave no temporary table behind.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM sqlite_temp_master"), 0);
    conn.close();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quorvy::palette_index
