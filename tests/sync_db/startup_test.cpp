// Start-up: which account opens, interrupted copies and enables, the locked
// state, the one-time purge of the old root layout, and the shell wiring.
#include "command/command_table.hpp"
#include "lib/dispatcher.hpp"
#include "support.hpp"
#include "support/headless_app.hpp"

namespace quorvy::sync::testing {
namespace {

// Pairs what the start returned with how often the locked callback ran, so a test can check the
// held database and the announcement together.
struct Started {
    Startup s;
    int locked = 0;
};

// The callback counts into the local result while start_at runs, so locked stays 0 when the
// database opens and becomes 1 when the start finds it locked.
Started start(const fs::path& root) {
    Started out;
    out.s = start_at(root, [&out] { ++out.locked; });
    return out;
}

// The connection is local to this helper, so it is gone before the start under test opens the same
// file. The two workspaces from seed_rows are what later tell this database from a freshly created
// one.
void make_db(const fs::path& path) {
    auto conn = open_ok(path);
    seed_rows(conn);
}

TEST(Startup, ChoosesTheAccount) {
    // arrange fills an empty folder before the start. expected is checked twice: against the
    // chosen target and, through path_for_target, against the path of the held database.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> arrange;
        DbTarget expected;
    };
    const Case cases[] = {
        {"nothing yet", [](const fs::path&) {}, DbTarget::local()},
        {"device.json names an account with a database",
         [](const fs::path& r) {
             // device.json is followed here because users/u1/quorvy.db exists. The next case has
             // the same device.json and only the folder.
             make_db(r / "users/u1/quorvy.db");
             ASSERT_TRUE(write_device_json(r, std::string("u1")).has_value());
         },
         DbTarget::user("u1")},
        {"device.json names an account without one",
         [](const fs::path& r) {
             // An account folder without quorvy.db is not enough: the start falls back to the
             // local account and opens that instead.
             fs::create_directories(r / "users/u1");
             ASSERT_TRUE(write_device_json(r, std::string("u1")).has_value());
         },
         DbTarget::local()},
        {"device.json names a path, not an id",
         [](const fs::path& r) {
             make_db(r / "users/quorvy.db");
             // Written as raw text instead of through write_device_json, so the code that reads
             // the file has to turn the value down by itself.
             write_file(r / "device.json", "{\"lastUserId\": \"..\"}");
         },
         DbTarget::local()},
        {"an interrupted hand-off",
         [](const fs::path& r) {
             // There is no device.json in this case, so the marker alone leads to u2. _local has
             // both a marker and a database too, and still loses to the named account.
             make_db(r / "users/u2/quorvy.db");
             write_file(r / "users/u2/.handoff-in-progress", "");
             write_file(r / "users/u3/.handoff-in-progress", "");  // no database: never chosen
             make_db(r / "users/_local/quorvy.db");
             write_file(r / "users/_local/.handoff-in-progress", "");
         },
         DbTarget::user("u2")},
        {"a marker without a database, and _local with one",
         [](const fs::path& r) {
             // With no database beside its marker, u3 is passed over, and the start ends at _local
             // although that folder carries a marker as well.
             write_file(r / "users/u3/.handoff-in-progress", "");
             make_db(r / "users/_local/quorvy.db");
             write_file(r / "users/_local/.handoff-in-progress", "");
         },
         DbTarget::local()},
    };
    // Each case gets its own folder, so nothing carries over. A failed ASSERT in this loop body
    // ends the whole test and the later cases do not run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // An ASSERT inside arrange leaves only the lambda, so after a failed write the checks
        // below still run and report under the same case name.
        c.arrange(dir.path());
        auto started = start(dir.path());
        ASSERT_TRUE(started.s.chosen.has_value());
        EXPECT_EQ(*started.s.chosen, c.expected);
        ASSERT_TRUE(started.s.held.has_value());
        EXPECT_EQ(started.s.held->path, path_for_target(dir.path(), c.expected));
        // This holds for the "nothing yet" case too: with no file on disk the start creates the
        // local database and opens it.
        EXPECT_TRUE(started.s.held->conn) << "opened";
        EXPECT_EQ(started.locked, 0);
    }
}

// Three starts run on the same path and each builds on the files the one before left, so the order
// matters. The connection is closed between steps because the next step changes those files
// directly.
TEST(Startup, RecoversFromInterruptedCopiesAndEnables) {
    TempDir dir;
    const fs::path db = dir.path() / "users/_local/quorvy.db";
    make_db(db);

    // A sidecar beside a plain file: the enable stopped before its swap.
    write_file(crypto::sidecar_path(db), "{}");
    // The plain file is intact, so the start opens it, keeps both seeded workspaces, drops the
    // stale sidecar and does not report a locked state.
    auto stale = start(dir.path());
    EXPECT_EQ(stale.locked, 0);
    ASSERT_TRUE(stale.s.held->conn);
    EXPECT_EQ(count(stale.s.held->conn, "SELECT COUNT(*) FROM workspaces"), 2);
    EXPECT_FALSE(fs::exists(crypto::sidecar_path(db)));
    stale.s.held->conn.close();

    // A partial cross-volume copy: discarded, then a fresh database.
    write_file(db.string() + ".copying", "");
    // The main file still holds the two workspaces from the first step. The .copying marker beside
    // it is what makes the start treat it, with this -wal, as a partial copy, so the workspace
    // count goes from 2 to 0.
    write_file(db.string() + "-wal", "partial");
    auto copied = start(dir.path());
    ASSERT_TRUE(copied.s.held->conn);
    EXPECT_EQ(count(copied.s.held->conn, "SELECT COUNT(*) FROM workspaces"), 0);
    // The new file has the whole schema, one row per recorded migration. A change that adds a
    // migration has to raise this number.
    EXPECT_EQ(count(copied.s.held->conn, "SELECT COUNT(*) FROM schema_migrations"), 19);
    EXPECT_FALSE(fs::exists(db.string() + ".copying"));
    copied.s.held->conn.close();

    // A sidecar alone: the database is encrypted and locked.
    fs::remove(db);
    // The first step had a sidecar and a plain file and opened normally. With the database file
    // gone, the same sidecar now means locked: the callback runs once, and the database is held
    // with its owner but no connection.
    write_file(crypto::sidecar_path(db), "{}");
    auto locked = start(dir.path());
    EXPECT_EQ(locked.locked, 1);
    EXPECT_FALSE(locked.s.held->conn);
    EXPECT_EQ(locked.s.held->owner, DbTarget::local());
    EXPECT_FALSE(fs::exists(db)) << "a locked start creates nothing";
}

// A removal a kill cut short leaves its folder under an aside name: the start
// sweep clears it, and the folders under their own names stay.
TEST(Startup, ClearsTheRemovalsAKillLeft) {
    TempDir dir;
    const fs::path account = dir.path() / "users/_local";
    // The three places the sweep must reach: an account's extensions, an account's attachments and
    // the extensions folder at the root. An aside name is the folder's own name with a leading dot
    // and the .quorvy-removing suffix.
    const std::vector<fs::path> asides = {account / "extensions" / ".tm.quorvy-removing" / "boards" / "b.json",
                                          account / "agent-attachments" / ".chat1.quorvy-removing" / "x.png",
                                          dir.path() / "extensions" / ".tm.quorvy-removing" / "1.0.0" / "main.js"};
    for (const auto& p : asides) write_file(p, "left");
    // tm exists here under its own name and under its aside name at once, so the sweep has to go
    // by the suffix and not by the extension's id.
    write_file(account / "extensions" / "tm" / "storage.json", "{}");
    write_file(account / "agent-attachments" / "chat2" / "y.png", "kept");
    (void)sweep_leftovers(dir.path());
    // parent_path is the aside folder itself for chat1, and the folder inside it, boards or 1.0.0,
    // for the other two.
    for (const auto& p : asides) EXPECT_FALSE(fs::exists(p.parent_path())) << p;
    EXPECT_TRUE(fs::exists(account / "extensions" / "tm" / "storage.json"));
    EXPECT_TRUE(fs::exists(account / "agent-attachments" / "chat2" / "y.png"));
}

TEST(Startup, AFileThatDoesNotOpenIsHeldWithoutAConnection) {
    TempDir dir;
    // 4096 bytes of 'z' carry no SQLite header, and no sidecar marks the file as encrypted, so
    // this is a broken file and not a locked one.
    write_file(dir.path() / "users/_local/quorvy.db", std::string(4096, 'z'));
    auto started = start(dir.path());
    ASSERT_TRUE(started.s.held.has_value());
    EXPECT_FALSE(started.s.held->conn);
    SyncDb db(std::move(started.s.held));
    // The callback would return success, so the error can only come from with_conn itself, which
    // finds a held database without a connection.
    EXPECT_EQ(db.with_conn([](Connection&) -> std::expected<void, std::string> { return {}; }).error(),
              kUnavailableOrLocked);

    // Without a root folder there is nothing to choose or hold. This differs from the broken file
    // above, where held is set and only its connection is empty.
    auto none = start_at(std::unexpected(std::string("no home")), {});
    EXPECT_FALSE(none.held.has_value());
    EXPECT_FALSE(none.chosen.has_value());
}

TEST(Startup, PurgesTheOldRootLayoutOnce) {
    TempDir dir;
    const fs::path r = dir.path();
    // Entries to be purged stand next to neighbours that must stay. The path
    // extensions/e2/storage.json/x makes storage.json a folder, so the purge has to remove that
    // name whether it is a file or a folder.
    for (const char* f : {"vault.snapshot.json", "vault.snapshot.json.bak", "passkey-activity.jsonl.1", "certs/a.pem",
                          "scripts/x.js", "temp/responses/r", "temp/history/h", "temp/workspace-tabs/t",
                          "extensions/e1/storage.json", "extensions/e1/boards/b.json", "extensions/e2/storage.json/x",
                          "extensions/e1/keep.json", "temp/other", "keep.json"})
        write_file(r / f, "x");
    // A folder whose name merely starts like the snapshot file. The .bak file goes, but this one
    // stays.
    fs::create_directories(r / "vault.snapshot.json.d");
    auto first = start(r);
    // certs and scripts go as whole folders, while under temp and extensions only the named
    // children go.
    for (const char* gone : {"vault.snapshot.json", "vault.snapshot.json.bak", "passkey-activity.jsonl.1", "certs",
                             "scripts", "temp/responses", "temp/history", "temp/workspace-tabs",
                             "extensions/e1/storage.json", "extensions/e1/boards", "extensions/e2/storage.json"})
        EXPECT_FALSE(fs::exists(r / gone)) << gone;
    // The test never writes .pre-account-root-purged itself: the first start leaves it as the
    // record that the purge is done.
    for (const char* kept : {"extensions/e1/keep.json", "temp/other", "keep.json", "vault.snapshot.json.d",
                             ".pre-account-root-purged"})
        EXPECT_TRUE(fs::exists(r / kept)) << kept;
    first.s.held->conn.close();

    // The first start removed certs, so this is a new file under a purged name. It survives the
    // second start because the record is already there.
    write_file(r / "certs/b.pem", "x");
    auto second = start(r);
    EXPECT_TRUE(fs::exists(r / "certs/b.pem")) << "the purge runs once";
}

TEST(Startup, TheShellStepRegistersTheHandleAndAnnouncesTheLockedState) {
    // Builds the app with the sync commands added to the shell's own table. The handler holds the
    // dispatcher by shared pointer, so it lives as long as the handler does.
    const auto builder = [](const std::vector<std::string>& args) {
        auto b = lib::make_builder(args);
        auto table = std::make_shared<command::CommandTable>(*lib::make_command_table());
        register_commands(*table);
        auto dispatcher = std::make_shared<lib::Dispatcher>(table);
        b.invoke_handler([dispatcher](framework::AppHandle& app, framework::InvokeRequest& r,
                                      const framework::Resolver& res) { return (*dispatcher)(app, r, res); });
        // The database has to be encrypted before lib::setup runs, since the start inside it
        // decides whether the state is locked.
        b.setup([](framework::AppHandle& app) -> std::expected<void, std::string> {
            // An encrypted local database from an earlier run.
            const fs::path db = path_for_target(app.paths().app_local_data, DbTarget::local());
            make_db(db);
            // A failed enable is returned as a setup error, so the test does not go on with a
            // plain database and then miss the event.
            if (!crypto::enable_at(db, "passphrase-1", {1024, 1, 1})) return std::unexpected(std::string("enable"));
            return lib::setup(app);  // runs init in its place
        });
        return b;
    };
    quorvy::testing::HeadlessApp app({}, builder);
    using nlohmann::ordered_json;
    const auto events = app.events();
    // Exactly one event is required. ASSERT also protects the next line, which dereferences the
    // result of find_if without comparing it to end.
    ASSERT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "sync:locked"; }), 1);
    EXPECT_EQ(std::find_if(events.begin(), events.end(), [](const auto& e) { return e.first == "sync:locked"; })->second,
              ordered_json::object());

    // The calls run in order on one app: locked, a wrong secret, a missing argument, the right
    // secret, unlocked. The two failures must leave the database able to unlock afterwards.
    auto status = app.invoke("sync_encryption_status");
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.value.dump(), R"({"enabled":true,"locked":true})");
    auto wrong = app.invoke("sync_unlock", {{"secret", "not it"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.value, "incorrect passphrase or recovery phrase");
    // This error names the argument and the command, so it comes from reading the arguments,
    // before any secret is tried.
    auto missing = app.invoke("sync_unlock", ordered_json::object());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `secret` for command `sync_unlock`: command sync_unlock missing required key secret");
    auto unlocked = app.invoke("sync_unlock", {{"secret", "passphrase-1"}});
    EXPECT_TRUE(unlocked.ok) << unlocked.value.dump();
    EXPECT_TRUE(unlocked.value.is_null());
    EXPECT_EQ(app.invoke("sync_encryption_status").value.dump(), R"({"enabled":true,"locked":false})");
    // The unlocked database belongs to the local account, so asking about u1 is refused. The
    // answer also shows that this command sees the handle sync_unlock opened; a locked one would
    // have no connection.
    auto summary = app.invoke("account_local_only_summary", {{"userId", "u1"}});
    EXPECT_EQ(summary.value, "the open database belongs to another account");
}

}  // namespace
}  // namespace quorvy::sync::testing
