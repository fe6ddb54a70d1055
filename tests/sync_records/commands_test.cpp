// The workspace_db_* commands through the real dispatcher on the headless
// shell, with an account database in the temporary home.
#include <atomic>

#include "sync/records/migrate.hpp"
#include "sync/records/notify.hpp"
#include "sync/records/records_commands.hpp"
#include "sync_records/support.hpp"
#include "support/sync_commands_app.hpp"

namespace quorvy::sync::records_testing {
namespace {

namespace fw = quorvy::framework;

// Each test starts on the local account's database, opened at users/_local/quorvy.db under the
// application's data folder. The tests drive the commands through ok and err, then read the tables
// with count and column to see what was really written. They share the one database that db points
// to, so a test that switches the account has to switch back before it looks at the local rows
// again.
class Commands : public quorvy::testing::SyncCommandsFixture {
protected:
    void SetUp() override {
        db = app.app().try_state<SyncDb>();
        // The pointer may be null when the state was never registered. The fatal check ends the
        // setup here, before the dereference below.
        ASSERT_NE(db, nullptr);
        data = app.app().paths().app_data;
        // The import tests expect their backups beside this file, under users/_local/backups, so
        // the path here and the paths they check must change together.
        ASSERT_TRUE(db->switch_to(DbTarget::local(), data / "users" / "_local" / "quorvy.db"));
    }

    // Borrowed from the app's state and never freed here.
    SyncDb* db = nullptr;
    std::filesystem::path data;
};

// A save wakes the scope it wrote to, and the wake does not depend on whether any row changed.
TEST_F(Commands, SaveWakesTheScopeAndLoadGivesItBack) {
    // Atomic, so the counts hold even if a waker runs on another thread.
    std::atomic<int> woken{0}, other{0};
    auto* wakers = app.app().try_state<engine::OutboxWakers>();
    const auto token = wakers->add("personal:local", [&] { ++woken; });
    wakers->add("team:x", [&] { ++other; });
    const Json snap = J(R"({"workspaceName":"N","collections":[{"id":"c","requests":[]}]})");
    // A null answer means there is nothing to report. An op over the size cap turns the answer
    // into an object instead.
    EXPECT_EQ(ok("workspace_db_save_snapshot", args({{"workspaceId", "personal:local"}, {"snapshot", snap}})), Json());
    EXPECT_EQ(ok("workspace_db_save_snapshot",
                 args({{"workspaceId", "personal:local"}, {"snapshot", snap}, {"options", J("{}")}})),
              Json());
    EXPECT_EQ(woken.load(), 2);  // also when nothing changed
    EXPECT_EQ(other.load(), 0);
    wakers->remove(token);
    EXPECT_EQ(ok("workspace_db_load_snapshot", args({{"workspaceId", "personal:local"}}))["collections"][0]["id"], "c");
    // The first save queued two ops, one for the workspace name and one for collection c. The
    // second save found no change and queued nothing, so the highest sequence number stays 2.
    EXPECT_EQ(ok("workspace_db_outbox_max_seq", args({{"workspaceId", "personal:local"}})), 2);
    // A scope without outbox rows answers 0 rather than null or an error.
    EXPECT_EQ(ok("workspace_db_outbox_max_seq", args({{"workspaceId", "empty"}})), 0);
    // Nothing wakes on the import or the external apply.
    ok("workspace_db_import_snapshot", args({{"workspaceId", "personal:local"}, {"snapshot", snap}}));
    ok("workspace_db_apply_external_snapshot",
       args({{"workspaceId", "personal:local"}, {"snapshot", snap}, {"fullRebuild", false}}));
    EXPECT_EQ(woken.load(), 2);
}

TEST_F(Commands, SkipEmptyArraysOptionAndItsArgumentError) {
    const Json snap = J(R"({"collections":[{"id":"c","requests":[{"id":"r"}]}]})");
    ok("workspace_db_save_snapshot", args({{"workspaceId", "w"}, {"snapshot", snap}}));
    // With the option on, the empty collections array is passed over and request r stays live. The
    // unknown member "other" does not make the options invalid.
    ok("workspace_db_save_snapshot", args({{"workspaceId", "w"},
                                           {"snapshot", J(R"({"collections":[]})")},
                                           {"options", J(R"({"skipEmptyArrays":true,"other":1})")}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM requests WHERE deleted = 0"), 1);
    // The number 1 is not taken for true. The error names the argument, so a caller can tell which
    // one was wrong.
    EXPECT_NE(err("workspace_db_save_snapshot",
                  args({{"workspaceId", "w"}, {"snapshot", snap}, {"options", J(R"({"skipEmptyArrays":1})")}}))
                  .find("options"),
              std::string::npos);
    // Null options count as no options. The empty array now means that the collections are gone.
    ok("workspace_db_save_snapshot",
       args({{"workspaceId", "w"}, {"snapshot", J(R"({"collections":[]})")}, {"options", Json()}}));
    // One delete is for collection c and the other for its request r, which goes with it.
    EXPECT_EQ(column("SELECT op FROM outbox WHERE op = 'delete' ORDER BY seq"),
              (std::vector<std::string>{"delete", "delete"}));
}

// The size cap applies to the queued op, not to the stored row, so the save succeeds and the
// answer names what was left out of the outbox.
TEST_F(Commands, AnOversizedOpIsStoredAndReportedInTheAnswer) {
    Json snap = J(R"({"environments":[{"id":"big"},{"id":"small"}]})");
    snap["environments"][0]["blob"] = std::string(250001, 'x');
    const Json answer = ok("workspace_db_save_snapshot", args({{"workspaceId", "w"}, {"snapshot", snap}}));
    // The bytes are those of the whole fields object, not of the blob alone: 41 bytes of
    // {"set":{"id":"big","blob":""},"unset":[]} plus 250001 characters make 250042.
    EXPECT_EQ(compact(answer), R"({"tooLarge":[{"entityType":"environments","entityId":"big","bytes":250042,"cap":250000}]})");
    EXPECT_EQ(column("SELECT entity_id FROM outbox"), std::vector<std::string>{"small"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 'big'"), 1);
}

// Each refusal has to come before the first write. The checks after the loop look for traces in
// the tables and on disk.
TEST_F(Commands, BadInputIsRefusedAndWritesNothing) {
    struct Case {
        const char* cmd;
        Json a;
        std::string want;  // a part of the error
    };
    // The two numbers are refused for different reasons: 1.5 is not an integer, and
    // 9223372036854775808 is one more than a signed 64-bit integer can hold. The last workspaceId
    // is built with an explicit length of 3, because a plain literal would end at the NUL and
    // become the valid name "w".
    const Case cases[] = {
        {"workspace_db_save_snapshot", args({{"workspaceId", "w"}, {"snapshot", J("[1]")}}), "snapshot must be a JSON object"},
        {"workspace_db_import_snapshot", args({{"workspaceId", "w"}, {"snapshot", J("\"x\"")}}), "snapshot must be a JSON object"},
        {"workspace_db_apply_external_snapshot", args({{"workspaceId", "w"}, {"snapshot", Json()}, {"fullRebuild", true}}),
         "snapshot must be a JSON object"},
        {"workspace_db_migrate_import", args({{"workspaceId", "w"}, {"snapshot", J("3")}}), "snapshot must be a JSON object"},
        {"workspace_db_git_ack", args({{"workspaceId", "w"}, {"upToOutboxSeq", J("1.5")}}), "upToOutboxSeq"},
        {"workspace_db_git_ack", args({{"workspaceId", "w"}, {"upToOutboxSeq", J("9223372036854775808")}}), "upToOutboxSeq"},
        {"workspace_db_wipe", args({{"workspaceId", "vault:local"}}), "refusing to wipe a vault scope"},
        {"workspace_db_wipe", args({{"workspaceId", "vault:u1"}}), "refusing to wipe a vault scope"},
        {"workspace_db_apply_external_snapshot", args({{"workspaceId", "w"}, {"snapshot", J("{}")}}), "fullRebuild"},
        {"workspace_db_migrate_import",
         args({{"workspaceId", "w"}, {"snapshot", J("{}")}, {"backupSource", "/etc"}}),
         "refusing a backupSource outside the application's data folder: \"/etc\""},
        {"workspace_db_migrate_import", args({{"workspaceId", "../../../escaped"}, {"snapshot", J("{}")}}),
         "refusing a workspaceId that is not one plain path segment: \"../../../escaped\""},
        {"workspace_db_migrate_import", args({{"workspaceId", (data / "abs").string()}, {"snapshot", J("{}")}}),
         "refusing a workspaceId that is not one plain path segment"},
        {"workspace_db_migrate_import", args({{"workspaceId", ".."}, {"snapshot", J("{}")}}),
         "refusing a workspaceId that is not one plain path segment"},
        {"workspace_db_migrate_import", args({{"workspaceId", std::string("w\0x", 3)}, {"snapshot", J("{}")}}),
         "refusing a workspaceId that is not one plain path segment"},
    };
    // These three scopes are the ones that the wipe and snapshot cases aim at. The names must
    // outlive the loop, which is why the count below is 3.
    for (const std::string ws : {"w", "vault:local", "vault:u1"})
        ok("workspace_db_save_snapshot", args({{"workspaceId", ws}, {"snapshot", J(R"({"workspaceName":"Kept"})")}}));
    for (const auto& c : cases) {
        const std::string e = err(c.cmd, c.a);
        EXPECT_NE(e.find(c.want), std::string::npos) << c.cmd << ": " << e;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces WHERE name = 'Kept'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_state"), 0);
    // Even the backups folder is missing, so the path checks come before the backup step.
    EXPECT_FALSE(std::filesystem::exists(data / "users" / "_local" / "backups"));
    // A backup is named after its workspace, inside users/_local/backups/pre-sync. Joined
    // unchecked, "../../../escaped" would climb to users/escaped-, and an absolute id would
    // replace the whole path and give abs- directly under data. The walk therefore covers the full
    // data folder.
    for (const auto& e : std::filesystem::recursive_directory_iterator(data)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with("escaped") || name.starts_with("abs-")) << e.path();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_migrations"), 0);
    // "vault" without the colon is an ordinary scope.
    ok("workspace_db_wipe", args({{"workspaceId", "vault"}}));
}

// A preference is keyed by workspace and key together, so the same key k holds separate values for
// a and b.
TEST_F(Commands, PreferencesSetReplaceDeleteAndStayPerWorkspace) {
    ok("workspace_db_set_pref", args({{"workspaceId", "a"}, {"key", "k"}, {"value", "1"}}));
    ok("workspace_db_set_pref", args({{"workspaceId", "a"}, {"key", "k"}, {"value", "2"}}));
    ok("workspace_db_set_pref", args({{"workspaceId", "b"}, {"key", "k"}, {"value", "3"}}));
    EXPECT_EQ(ok("workspace_db_get_pref", args({{"workspaceId", "a"}, {"key", "k"}})), "2");
    EXPECT_EQ(ok("workspace_db_get_pref", args({{"workspaceId", "b"}, {"key", "k"}})), "3");
    // A null value deletes the preference. A missing value does the same, and deleting a key that
    // was never set is not an error.
    ok("workspace_db_set_pref", args({{"workspaceId", "a"}, {"key", "k"}, {"value", Json()}}));
    ok("workspace_db_set_pref", args({{"workspaceId", "a"}, {"key", "never"}}));
    EXPECT_EQ(ok("workspace_db_get_pref", args({{"workspaceId", "a"}, {"key", "k"}})), Json());
    // The remaining row is k of workspace b.
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_prefs"), 1);
    // Preferences belong to the device, so setting or deleting them queues nothing for sync.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
}

TEST_F(Commands, GitAcknowledgementOnlyMovesForward) {
    // The cloud row of the same workspace shows that acknowledging git leaves the other target
    // alone.
    ASSERT_TRUE(db->with_conn([](Connection& c) {
        return c.exec("INSERT INTO sync_state (workspace_id, target, last_acked_outbox_seq) VALUES ('w', 'cloud', 3)");
    }));
    ok("workspace_db_git_ack", args({{"workspaceId", "w"}, {"upToOutboxSeq", 10}}));
    // The first acknowledgement creates the git row with these three columns left NULL. Each NULL
    // prints as N.
    EXPECT_EQ(column("SELECT IFNULL(pull_cursor, 'N') || IFNULL(last_pull_at, 'N') || IFNULL(status, 'N') FROM sync_state WHERE target = 'git'"),
              std::vector<std::string>{"NNN"});
    // An old push time of 1 makes it visible whether the next call stamps the row again.
    ASSERT_TRUE(db->with_conn([](Connection& c) { return c.exec("UPDATE sync_state SET last_push_at = 1 WHERE target = 'git'"); }));
    // 7 is below the stored 10, so the position stays at 10, yet the push time is still refreshed.
    ok("workspace_db_git_ack", args({{"workspaceId", "w"}, {"upToOutboxSeq", 7}}));
    // Each string joins target, position and whether the push time moved past 1: cloud, 3, 0 and
    // git, 10, 1.
    EXPECT_EQ(column("SELECT target || last_acked_outbox_seq || (IFNULL(last_push_at, 0) > 1) FROM sync_state ORDER BY target"),
              (std::vector<std::string>{"cloud30", "git101"}));
    // With no earlier row there is nothing to compare with, so even a negative position is stored
    // as given.
    ok("workspace_db_git_ack", args({{"workspaceId", "n"}, {"upToOutboxSeq", -4}}));
    EXPECT_EQ(column("SELECT last_acked_outbox_seq FROM sync_state WHERE workspace_id = 'n'"), std::vector<std::string>{"-4"});
}

TEST_F(Commands, ExternalApplyQueuesOrRebuilds) {
    const Json snap = J(R"({"workspaceName":"X","environments":[{"id":"e"}],"selectedEnvironmentId":"e"})");
    ok("workspace_db_apply_external_snapshot", args({{"workspaceId", "w"}, {"snapshot", snap}, {"fullRebuild", false}}));
    // The two ops are the workspace name and environment e. The selected environment is a device
    // preference and is not queued.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);
    // These rows show what a full rebuild keeps: the document stays but loses its server_seq, and
    // the migration marker stays as it is.
    ASSERT_TRUE(db->with_conn([](Connection& c) {
        return c.exec("INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, updated_at, server_seq) "
                      "VALUES ('x', 'w', 'e', 't', 0, 4); INSERT INTO workspace_migrations VALUES ('w', 1, 1)");
    }));
    ok("workspace_db_apply_external_snapshot",
       args({{"workspaceId", "w"}, {"snapshot", J(R"({"environments":[{"id":"f"}]})")}, {"fullRebuild", true}}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM extension_documents WHERE server_seq IS NULL"), 1);
    EXPECT_EQ(ok("workspace_db_is_migrated", args({{"workspaceId", "w"}})), true);
    const Json loaded = ok("workspace_db_load_snapshot", args({{"workspaceId", "w"}}));
    // The preference survives the rebuild although environment e is gone, because the new snapshot
    // says nothing about it.
    EXPECT_EQ(loaded["selectedEnvironmentId"], "e");
    EXPECT_EQ(compact(loaded["environments"]), R"([{"id":"f"}])");
    // The rebuild dropped the old workspace row, and this snapshot has no name to make a new one,
    // so the load falls back to an empty name.
    EXPECT_EQ(loaded["workspaceName"], "");
    ok("workspace_db_wipe", args({{"workspaceId", "w"}}));
    EXPECT_EQ(ok("workspace_db_is_migrated", args({{"workspaceId", "w"}})), false);
}

// It has each top-level member that a load returns, even the empty ones. The import compares the
// snapshot with what it reads back, so a member left out here would count as a difference.
const char* kLegacy = R"({"version":1,"workspaceName":"L","collections":[{"id":"c","requests":[{"id":"r"}]}],"globalVariables":[],"workspaceVariables":[],"environments":[],"selectedEnvironmentId":"","schemas":{"folders":[],"items":[]}})";

TEST_F(Commands, LegacyImportBacksUpImportsVerifiesAndMarksOnce) {
    const auto legacy = data / "legacy" / "ws1";
    testing::write_file(legacy / "workspace.json", "{}");
    // The answer is the path of the backup folder, named after the workspace with a suffix.
    const Json first = ok("workspace_db_migrate_import",
                          args({{"workspaceId", "ws1"}, {"snapshot", J(kLegacy)}, {"backupSource", legacy.string()}}));
    ASSERT_TRUE(first.is_string());
    const std::filesystem::path folder = first.get<std::string>();
    EXPECT_EQ(folder.parent_path(), data / "users" / "_local" / "backups" / "pre-sync");
    EXPECT_TRUE(folder.filename().string().starts_with("ws1-"));
    EXPECT_TRUE(std::filesystem::exists(folder / "workspace.json"));
    EXPECT_EQ(ok("workspace_db_is_migrated", args({{"workspaceId", "ws1"}})), true);
    // Imported rows are not queued as local edits.
    EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
    // The marker ends the second import early with a null answer, before another backup is made.
    // That is why the folder still holds one entry.
    EXPECT_EQ(ok("workspace_db_migrate_import", args({{"workspaceId", "ws1"}, {"snapshot", J(kLegacy)}})), Json());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.parent_path()), {}), 1);

    // A snapshot the store cannot give back fails the check; no marker.
    Json partial = J(kLegacy);
    // A load gives an empty globalVariables array when nothing is stored, so a snapshot without
    // the member can never match.
    partial.erase("globalVariables");
    // New ids are needed because c and r already belong to ws1. Ids taken by another workspace are
    // replaced on save, which would add a second difference to the message.
    partial["collections"] = J(R"([{"id":"c2","requests":[{"id":"r2"}]}])");
    const std::string e = err("workspace_db_migrate_import", args({{"workspaceId", "ws2"}, {"snapshot", partial}}));
    EXPECT_NE(e.find("verify failed (backup kept at "), std::string::npos) << e;
    // Differences are joined with semicolons, so an ending with this one alone shows that nothing
    // else differed.
    EXPECT_TRUE(e.ends_with("verify mismatch \u2014 globalVariables: expected missing != actual len 0")) << e;
    EXPECT_EQ(ok("workspace_db_is_migrated", args({{"workspaceId", "ws2"}})), false);
}

TEST_F(Commands, AnAccountSwitchDuringTheImportWritesNothing) {
    const auto other = data / "users" / "u2" / "quorvy.db";
    // The last argument is a hook that runs in the middle of the import. Here it moves the
    // database to another account, and the import must notice that instead of writing the first
    // account's data into the second one.
    auto r = records::migrate_import(*db, data, "ws", J(kLegacy), std::nullopt, [&] {
        ASSERT_TRUE(db->switch_to(DbTarget::user("u2"), other));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(std::string(kTargetChanged)), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with("migrate failed (backup kept at ")) << r.error();
    // This counts in the database of u2. The same count is repeated after switching back, so both
    // accounts are shown to be empty.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces") + count("SELECT COUNT(*) FROM workspace_migrations"), 0);
    ASSERT_TRUE(db->switch_to(DbTarget::local(), data / "users" / "_local" / "quorvy.db"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces") + count("SELECT COUNT(*) FROM workspace_migrations"), 0);
    // The backup stays under the account that the import began with.
    EXPECT_TRUE(std::filesystem::exists(data / "users" / "_local" / "backups" / "pre-sync"));
}

TEST(DiffSummary, Vectors) {
    using sync::migrate::diff_summary;
    const std::string pre = "verify mismatch \u2014 ";
    // Scalars are printed as JSON, so the quote inside a"b stays escaped.
    EXPECT_EQ(diff_summary(J(R"({"workspaceName":"a\"b","version":2})"), J(R"({"workspaceName":"c","version":1})")),
              pre + R"(workspaceName: expected "a\"b" != actual "c"; version: expected 2 != actual 1)");
    // Arrays are shown by length and objects just by kind. Two different arrays of three items
    // therefore read as len 3 != len 3.
    EXPECT_EQ(diff_summary(J(R"({"collections":[1,2,3],"schemas":{"a":1}})"), J(R"({"collections":[1,2,4],"schemas":{}})")),
              pre + "collections: expected len 3 != actual len 3; schemas: expected object != actual object");
    // Member order in schemas is no difference, and x is not among the members the summary names,
    // so the general text is used.
    EXPECT_EQ(diff_summary(J(R"({"x":1,"schemas":{"a":1,"b":2}})"), J(R"({"x":2,"schemas":{"b":2,"a":1}})")),
              pre + "snapshots differ (nested)");
    // An expected value that is not an object has no members, so they count as missing. Missing
    // and null are told apart.
    EXPECT_EQ(diff_summary(J("[]"), J(R"({"selectedEnvironmentId":null})")),
              pre + "selectedEnvironmentId: expected missing != actual null");
}

}  // namespace
}  // namespace quorvy::sync::records_testing
