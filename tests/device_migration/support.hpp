/*
 * Gives the hand-off tests a signed-in or signed-out application, a filled signed-out database,
 * and short helpers to read and change both. The fixture works out the database paths once, in
 * SetUp; sign_in and sign_out then switch the application's own connection between the files.
 * Connections from local() are separate handles on the same signed-out file, so tests can prepare
 * or inspect it next to the running commands. Such a handle should be closed before remove_local
 * deletes the file under it.
 */
#pragma once
// The headless shell with every command bound and an account signed in, and
// a populated signed-out database beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "device_migration/device_migration.hpp"
#include "sync/db/open.hpp"
#include "support/sync_commands_app.hpp"

namespace quorvy::device_migration::testing {

namespace fs = std::filesystem;
using Json = common::json::Json;

inline std::vector<std::string> rows(sync::Connection& conn, const std::string& sql) {
    return sync::testing::column(conn, sql);
}

// ASSERT_TRUE needs a function that returns void and leaves only this one. The test is marked as
// failed but goes on after a failed statement.
inline void run(sync::Connection& conn, const std::string& sql) {
    auto r = conn.exec(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
}

// Keeps only the permission bits, so the result compares directly with 0700. A path that cannot be
// examined gives -1, which matches no mode.
inline int mode_of(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// A signed-out workspace w1 with one row in every table, a tombstone
// workspace w2, and three extension records (an owner with its "::body"
// companion in personal:local, one in a team scope whose parent is not text).
inline void populate_local(sync::Connection& c) {
    // Several values probe the re-key. The url "c1/x" contains an id only as part of a longer text
    // and must stay, while "collection":"c1" must change. The spaces in c1's data show whether
    // untouched JSON is rewritten, and f1 holds text that is no JSON at all. The item s1 sits in a
    // workspace that has no row here.
    run(c, R"(
        INSERT INTO workspaces (id, name, data, updated_at, version, server_seq) VALUES ('w1', 'Local', '{"home":"c1"}', 100, 4, 9);
        INSERT INTO workspaces (id, name, updated_at, deleted) VALUES ('w2', 'Gone', 101, 1);
        INSERT INTO collections (id, workspace_id, data, sort_key, updated_at) VALUES ('c1', 'w1', '{ "name" : "API" }', 'a0', 102);
        INSERT INTO requests (id, workspace_id, collection_id, data, sort_key, updated_at) VALUES ('r1', 'w1', 'c1', '{"collection":"c1","url":"c1/x"}', 'a1', 103);
        INSERT INTO environments (id, workspace_id, data, updated_at) VALUES ('e1', 'w1', '{}', 104);
        INSERT INTO variable_scopes (id, workspace_id, scope, data, updated_at) VALUES ('v1', 'w1', 'global', '[{"k":"a"}]', 105);
        INSERT INTO schema_folders (id, workspace_id, data, updated_at) VALUES ('f1', 'w1', 'not json', 106);
        INSERT INTO schema_items (id, workspace_id, data, updated_at) VALUES ('s1', 'other-ws', '{"folder":"f1"}', 107);
        INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, parent_id, data, sort_key, updated_at)
            VALUES ('d1', 'personal:local', 'docs', 'page', NULL, '{"scope_id":"d1","title":"Notes"}', 'b0', 108),
                   ('d1::body', 'personal:local', 'docs', 'body', 'd1', '{"text":"hi"}', 'b1', 109),
                   ('d2', 'team:t1', 'tasks', 'task', X'07', '{"w":"w1"}', 'b2', 110);
    )");
}

class HandoffFixture : public quorvy::testing::SyncCommandsFixture {
protected:
    void SetUp() override {
        root = app.app().paths().app_local_data;
        local_path = sync::path_for_target(root, sync::DbTarget::local());
        // SQLite creates a missing database file but not its folder.
        fs::create_directories(local_path.parent_path());
    }

    fs::path account_path(const std::string& user) const {
        return sync::path_for_target(root, sync::DbTarget::user(user));
    }
    void sign_in(const std::string& user) {
        auto r = sync_db()->switch_to(sync::DbTarget::user(user), account_path(user));
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    void sign_out() {
        auto r = sync_db()->switch_to(sync::DbTarget::local(), local_path);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // A function with a return value cannot use ASSERT, so a failed open is recorded and an empty
    // connection is returned.
    sync::Connection local() {
        auto c = sync::open_sync_db(local_path);
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
        return c ? std::move(*c) : sync::Connection();
    }
    sync::Connection account(const std::string& user) {
        auto c = sync::open_sync_db(account_path(user));
        EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
        return c ? std::move(*c) : sync::Connection();
    }
    void remove_local() {
        // The -wal and -shm files belong to the database in write-ahead mode; left behind, they
        // would lie beside a newly created file. Removing a name that does not exist is not an
        // error.
        for (const char* s : {"", "-wal", "-shm"}) fs::remove(local_path.string() + s);
    }

    fs::path root;
    fs::path local_path;
};

}  // namespace quorvy::device_migration::testing
