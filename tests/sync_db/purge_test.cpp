// The sign-out purge against real git repositories in the mirror folders:
// mode x remove-local-histories x keep lists, then the bad inputs.
#include <cstdlib>

#include "support.hpp"

namespace quorvy::sync::testing {
namespace {

// Creates a real repository with one empty commit. The identity is given on the command line, so
// no git configuration is needed. The path is put in single quotes and so must not contain one. A
// failed assertion returns from this helper only, not from the test.
void git_init(const fs::path& dir) {
    fs::create_directories(dir);
    const std::string cmd = "git init -q '" + dir.string() + "' && git -C '" + dir.string() +
                            "' -c user.name=t -c user.email=t@t commit -q --allow-empty -m init";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The account folder every case starts from.
void build_account(const fs::path& a) {
    {
        // The scope ends the connection before the files are written and the purge runs.
        auto conn = open_ok(a / "quorvy.db");
        seed_rows(conn);
        // The rows differ in the prefix of their workspace id (device, team, vault), since the
        // purge decides by it what stays.
        exec(conn,
             "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, deleted, updated_at) VALUES"
             " ('d1', 'device:x', 'e', 'board', 0, 1), ('t1', 'team:t', 'e', 'task', 0, 1);"
             "INSERT INTO workspaces (id, name, updated_at) VALUES ('device:x', 'Device', 1);"
             "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at)"
             " VALUES ('vault:u1', 'vault_items', 'i', 'upsert', '{}', 1);"
             "INSERT INTO sync_state (workspace_id, target) VALUES ('vault:u1', 'cloud'), ('team:t', 'team');"
             "INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:u1', 'v', 1, 1);"
             "INSERT INTO palette_entries (id, src, src_id, kind, scope, title, title_norm, updated_at)"
             " VALUES (1, 'req', 'r1', 'request', 'ws-1', 'Get', 'get', 1);"
             "INSERT INTO palette_fts (rowid, title, detail) VALUES (1, 'Get users', 'detail');");
    }
    write_file(a / "vault.snapshot.json", "{}");
    // Only the snapshot itself survives a purge; this older copy must go.
    write_file(a / "vault.snapshot.json.old", "{}");
    write_file(a / "ssh/id", "k");
    write_file(a / "mcp/config.json", "{}");
    write_file(a / "team-drive/state", "s");
    write_file(a / "temp/responses/r.tmp", "r");
    write_file(a / "notes.txt", "n");
    git_init(a / "workspace-mirror/repo-a");
    write_file(a / "workspace-mirror/repo-a/env.local.yaml", "secret");
    // A second secret one level down, so that a purge looking only at the top folder of the
    // repository would be caught.
    write_file(a / "workspace-mirror/repo-a/sub/more.local.yaml", "secret");
    write_file(a / "workspace-mirror/repo-a/kept.yaml", "public");
    write_file(a / "workspace-mirror/plain-b/file", "b");
    write_file(a / "workspace-mirror/kept-c/env.local.yaml", "secret");
    // A plain file directly in the mirror folder, which must not be taken for a mirror.
    write_file(a / "workspace-mirror/stray", "x");
    git_init(a / "scope-mirror/repo-s");
    write_file(a / "scope-mirror/s2/file", "s");
    fs::create_directories(a / "scope-mirror/fake-git");
    // Here .git is a file, not a folder. Such a mirror doesn't count as a repository with a
    // history, so it is deleted even when histories are kept.
    write_file(a / "scope-mirror/fake-git/.git", "gitdir: elsewhere");
}

// Lists the relative paths left under the account, sorted because directory order is not fixed.
// The database and the files that share its name prefix are left out, as are .git folders.
std::vector<std::string> tree(const fs::path& a) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(a); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), a).string();
        if (it->path().filename() == ".git") {
            // Has to come before the continue, or the walk would still go down into .git.
            it.disable_recursion_pending();
            continue;
        }
        if (rel.starts_with("quorvy.db")) continue;
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Purge, ModeHistoriesAndKeepLists) {
    const std::vector<std::string> always = {"ssh", "ssh/id", "vault.snapshot.json"};
    // What is left of the repositories when histories are kept: the two *.local.yaml files are
    // gone, but the "sub" folder one of them was in stays, now empty.
    const std::vector<std::string> repos = {"scope-mirror", "scope-mirror/repo-s", "workspace-mirror",
                                            "workspace-mirror/repo-a", "workspace-mirror/repo-a/kept.yaml",
                                            "workspace-mirror/repo-a/sub"};
    // These follow the histories flag, not the mode: they survive in both modes when histories are
    // kept and go in both when they are removed.
    const std::vector<std::string> tools = {"mcp", "mcp/config.json", "team-drive", "team-drive/state"};
    // Sorts after joining, so that the lists can be compared directly with the result of tree().
    const auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return sorted(a);
    };
    struct Case {
        const char* name;
        PurgeMode mode;
        bool remove_histories;
        std::vector<std::string> keep_mirrors, keep_scopes;
        std::vector<std::string> files;
        std::vector<std::string> workspaces;  // left in the database
    };
    // With Everything the keep lists aren't even validated, so "../bad" causes no refusal. With
    // KeepLocalOnly the flag decides how a listed mirror is treated. If histories are removed,
    // kept-c keeps its secret file; if they are kept, the secret goes and only the empty folder
    // remains. An unlisted mirror survives only as a repository and only when histories are kept.
    const std::vector<Case> cases = {
        {"everything, histories kept, keep lists ignored", PurgeMode::Everything, false, {"../bad"}, {"kept-c"},
         plus(plus(always, repos), tools), {}},
        {"everything, histories removed", PurgeMode::Everything, true, {}, {}, always, {}},
        {"local-only, histories removed, listed mirrors stay whole", PurgeMode::KeepLocalOnly, true, {"kept-c"}, {"s2"},
         plus(always, {"workspace-mirror", "workspace-mirror/kept-c", "workspace-mirror/kept-c/env.local.yaml",
                       "scope-mirror", "scope-mirror/s2", "scope-mirror/s2/file"}),
         {"device:x", "ws-1"}},
        {"local-only, histories kept, listed mirrors lose their secrets", PurgeMode::KeepLocalOnly, false, {"kept-c"}, {},
         plus(plus(plus(always, repos), tools), {"workspace-mirror/kept-c"}), {"device:x", "ws-1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const fs::path a = root.path() / "users/u1";
        build_account(a);
        ASSERT_TRUE(purge_account_root_keeping_all(root.path(), "u1", c.mode, c.keep_mirrors, c.keep_scopes,
                                                   c.remove_histories)
                        .has_value());
        EXPECT_EQ(tree(a), c.files);
        // tree() hides .git, so this is the check that the history itself survived or went.
        EXPECT_EQ(signout_mirrors::repos_in(a / "workspace-mirror"),
                  c.remove_histories ? std::vector<std::string>() : std::vector<std::string>({"repo-a"}));

        auto conn = open_ok(a / "quorvy.db");
        EXPECT_EQ(column(conn, "SELECT id FROM workspaces ORDER BY id"), c.workspaces);
        // The vault's unsent change stays in both modes; the ws-1 one stays only when local data
        // is kept.
        EXPECT_EQ(column(conn, "SELECT workspace_id FROM outbox ORDER BY workspace_id"),
                  c.mode == PurgeMode::Everything ? std::vector<std::string>({"vault:u1"})
                                                  : std::vector<std::string>({"vault:u1", "ws-1"}));
        EXPECT_EQ(column(conn, "SELECT workspace_id FROM sync_state"), std::vector<std::string>{"vault:u1"});
        // One row in each of the two vault tables, untouched by either mode.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM vault_meta") + count(conn, "SELECT COUNT(*) FROM vault_device"), 2);
        // The migration records must stay, or the next open would run the scripts again on tables
        // that already exist.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM schema_migrations"), 19);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM palette_entries"), 0);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM palette_fts"), 0);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM palette_fts_config"), 1) << "shadow tables are never cleared directly";
        // d1 belongs to a device workspace and survives KeepLocalOnly; the team document t1 goes
        // in both modes.
        EXPECT_EQ(column(conn, "SELECT id FROM extension_documents"),
                  c.mode == PurgeMode::Everything ? std::vector<std::string>() : std::vector<std::string>({"d1"}));
        // Deleted rows leave free pages in the file, where old content can remain; a vacuum
        // rebuilds the file without them.
        EXPECT_EQ(count(conn, "PRAGMA freelist_count"), 0) << "vacuumed";
    }
}

TEST(Purge, BadInputsChangeNothing) {
    TempDir root;
    const fs::path a = root.path() / "users/u1";
    build_account(a);
    // Taken once and compared after the refused calls. They ask for histories to be removed, so a
    // check made too late would show up as missing files.
    const auto before = tree(a);
    const std::string long_id(129, 'a');
    const std::pair<const char*, std::string> ids[] = {
        {"..", "refusing to purge a non-account-id path segment: \"..\""},
        {".", "refusing to purge a non-account-id path segment: \".\""},
        {"a/b", "refusing to purge a non-account-id path segment: \"a/b\""},
        {"", "refusing to purge a non-account-id path segment: \"\""},
    };
    for (const auto& [id, text] : ids)
        EXPECT_EQ(purge_account_root_keeping_all(root.path(), id, PurgeMode::Everything, {}, {}, true).error(), text);
    // One bad entry refuses the whole list, even after a good one. The long id has 129 characters,
    // one above the limit of 128 that is accepted at the end of this test.
    const std::pair<std::vector<std::string>, std::string> keeps[] = {
        {{"ok", "a/b"}, "refusing to keep a non-workspace-id mirror folder: \"a/b\""},
        {{""}, "refusing to keep a non-workspace-id mirror folder: \"\""},
        {{long_id}, "refusing to keep a non-workspace-id mirror folder: \"" + long_id + "\""},
        {{".."}, "refusing to keep a non-workspace-id mirror folder: \"..\""},
    };
    for (const auto& [list, text] : keeps) {
        // KeepLocalOnly is needed here, since Everything ignores the lists. Each list is tried
        // once for scopes and once for mirrors, with the same message.
        EXPECT_EQ(purge_account_root_keeping_all(root.path(), "u1", PurgeMode::KeepLocalOnly, {}, list, true).error(), text);
        EXPECT_EQ(purge_account_root_keeping_all(root.path(), "u1", PurgeMode::KeepLocalOnly, list, {}, true).error(), text);
    }
    EXPECT_EQ(tree(a), before);
    // An account without a folder has nothing to purge, and that is a success.
    EXPECT_TRUE(purge_account_root_keeping_all(root.path(), "nobody", PurgeMode::Everything, {}, {}, true).has_value());
    EXPECT_TRUE(signout_mirrors::validate_keep_mirror_ids({std::string(128, 'z'), "A-b_9"}).has_value());
}

// The folder purge and the clearing of the database are separate: if the database is encrypted or
// a DELETE fails, the files still go and the call still succeeds, while the rows stay as they
// were.
TEST(Purge, AnEncryptedOrUnclearableDatabaseStaysWhole) {
    for (const bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "sidecar present" : "a DELETE fails");
        TempDir root;
        const fs::path a = root.path() / "users/u1";
        build_account(a);
        {
            auto conn = open_ok(a / "quorvy.db");
            // The sidecar alone marks the database as encrypted. The file itself stays plain, so
            // the test can open it afterwards and count the rows.
            if (encrypted)
                write_file(crypto::sidecar_path(a / "quorvy.db"), "{}");
            else
                exec(conn, "CREATE TRIGGER no_delete BEFORE DELETE ON requests BEGIN SELECT RAISE(ABORT, 'kept'); END;");
        }
        ASSERT_TRUE(purge_account_root_keeping_all(root.path(), "u1", PurgeMode::Everything, {}, {}, false).has_value());
        EXPECT_FALSE(fs::exists(a / "notes.txt")) << "the folder is purged either way";
        auto conn = open_ok(a / "quorvy.db");
        // Two seeded workspaces plus device:x. Only deletes on requests are blocked, yet the other
        // tables keep their rows too, so the clearing is undone as a whole.
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM workspaces"), 3);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM outbox"), 2);
        EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM palette_entries"), 1);
    }
    TempDir root;
    const fs::path db = root.path() / "quorvy.db";
    {
        auto conn = open_ok(db);
        seed_rows(conn);
        exec(conn, "CREATE TRIGGER no_delete BEFORE DELETE ON requests BEGIN SELECT RAISE(ABORT, 'kept'); END;");
    }
    // The purge hides this failure from its caller, so the function is called directly to see the
    // error, which names the table and carries the trigger's message.
    auto cleared = clear_non_vault_tables(db, false);
    ASSERT_FALSE(cleared.has_value());
    EXPECT_EQ(cleared.error(), "sign-out purge of requests failed: kept");
}

}  // namespace
}  // namespace quorvy::sync::testing
