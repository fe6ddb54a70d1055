// SyncDb: its refusals in order, switching accounts, folders and device.json.
#include <thread>

#include "support.hpp"
#include "support/headless_app.hpp"

namespace quorvy::sync::testing {
namespace {

using Answer = std::expected<int, std::string>;

// Reads a constant, so it succeeds on any working connection without needing a table. The tests
// use the 7 as proof that the body really ran, and a query error is passed on as the answer.
Answer body(Connection& conn) {
    auto v = conn.query_int("SELECT 7");
    if (!v) return std::unexpected(v.error());
    return static_cast<int>(*v);
}

// Builds the open state, an OpenDb whose third member is a live connection. The tests get the
// locked state by leaving that member empty.
SyncDb::Held open_held(const fs::path& path, DbTarget owner) { return OpenDb{path, std::move(owner), open_ok(path)}; }

// Puts a handle into five states and asks the same questions of each. Together the rows fix the
// order of the checks: nothing held first, then the owner, then the missing connection.
TEST(Handle, RefusalsWithNothingHeldLockedAndAnotherOwner) {
    TempDir dir;
    const DbTarget u1 = DbTarget::user("u1");
    struct Case {
        const char* name;
        SyncDb::Held held;
        // Expected error texts; an empty string means the call must succeed.
        std::string with_conn, if_owner_u1, path;
        std::optional<DbTarget> owner;
    };
    std::vector<Case> cases;
    // With nothing held the refusals differ: with_conn gives the combined "unavailable or locked"
    // text, while the owner-bound call and current_path give the plain "unavailable" one.
    cases.push_back({"nothing held", std::nullopt, std::string(kUnavailableOrLocked), std::string(kUnavailable),
                     std::string(kUnavailable), std::nullopt});
    // An entry without a connection is locked, yet its path and owner can still be read.
    cases.push_back({"locked u1", OpenDb{dir.path() / "a.db", u1, {}}, std::string(kUnavailableOrLocked),
                     std::string(kUnavailableOrLocked), "", u1});
    // The owner is compared before the connection is looked at: asking for u1 while Local is
    // locked reports a changed target, not a locked database.
    cases.push_back({"locked Local", OpenDb{dir.path() / "a.db", DbTarget::local(), {}}, std::string(kUnavailableOrLocked),
                     std::string(kTargetChanged), "", DbTarget::local()});
    // with_conn doesn't look at the owner, so it runs on u2's database, while the call bound to u1
    // is refused.
    cases.push_back({"open u2", open_held(dir.path() / "b.db", DbTarget::user("u2")), "", std::string(kTargetChanged), "",
                     DbTarget::user("u2")});
    cases.push_back({"open u1", open_held(dir.path() / "c.db", u1), "", "", "", u1});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Held is moved into the handle, which is why the loop takes the cases by non-const
        // reference.
        SyncDb db(std::move(c.held));
        auto r1 = db.with_conn(body);
        EXPECT_EQ(r1 ? "" : r1.error(), c.with_conn);
        if (r1) {
            EXPECT_EQ(*r1, 7);
        }
        auto r2 = db.with_conn_if_owner(u1, body);
        EXPECT_EQ(r2 ? "" : r2.error(), c.if_owner_u1);
        auto p = db.current_path();
        EXPECT_EQ(p ? "" : p.error(), c.path);
        // Holding nothing is not an error here: the call succeeds and carries an empty optional.
        EXPECT_EQ(*db.current_owner(), c.owner);
    }
    // Pins the length of the message, so an edit that changes its size fails here.
    EXPECT_EQ(kTargetChanged.size(), 160u);
}

// The exception reaches the caller of with_conn, and from then on the handle refuses the other
// calls. The poison check comes before the state checks: even a matching owner, a switch to a new
// file and a close get the same text.
TEST(Handle, AThrowingBodyPoisonsTheLockForEveryOperation) {
    TempDir dir;
    SyncDb db(open_held(dir.path() / "a.db", DbTarget::local()));
    EXPECT_THROW((void)db.with_conn([](Connection&) -> Answer { throw std::runtime_error("boom"); }), std::runtime_error);
    const std::string poisoned(kLockPoisoned);
    EXPECT_EQ(db.with_conn(body).error(), poisoned);
    EXPECT_EQ(db.with_conn_if_owner(DbTarget::local(), body).error(), poisoned);
    EXPECT_EQ(db.current_owner().error(), poisoned);
    EXPECT_EQ(db.current_path().error(), poisoned);
    EXPECT_EQ(db.switch_to(DbTarget::local(), dir.path() / "b.db").error(), poisoned);
    EXPECT_EQ(db.close_current().error(), poisoned);
}

TEST(Handle, SwitchKeepsTheOldDatabaseWhenTheNewOneCannotOpen) {
    TempDir dir;
    const fs::path a = dir.path() / "users/_local/quorvy.db";
    fs::create_directories(a.parent_path());
    SyncDb db(open_held(a, DbTarget::local()));
    // A regular file where a folder is needed makes creating "blocker/u1" fail, before any
    // database could be opened there.
    write_file(dir.path() / "blocker", "x");

    auto bad_dir = db.switch_to(DbTarget::user("u1"), dir.path() / "blocker/u1/quorvy.db");
    ASSERT_FALSE(bad_dir.has_value());
    EXPECT_EQ(bad_dir.error(), "mkdir \"" + (dir.path() / "blocker/u1").string() + "\" failed: Not a directory");
    // SQLite doesn't read the header when a file is opened, so the junk is noticed only at the
    // first real statement, the change to WAL.
    write_file(dir.path() / "junk/quorvy.db", std::string(4096, 'j'));
    EXPECT_EQ(db.switch_to(DbTarget::user("u1"), dir.path() / "junk/quorvy.db").error(), "WAL failed: file is not a database");
    // After two failed switches the old owner and its connection must both still work, so the held
    // entry may be replaced only once the new one is ready.
    EXPECT_EQ(*db.current_owner(), DbTarget::local());
    EXPECT_EQ(*db.with_conn(body), 7);

    const fs::path b = dir.path() / "users/u1/quorvy.db";
    ASSERT_TRUE(db.switch_to(DbTarget::user("u1"), b).has_value());
    EXPECT_EQ(*db.current_owner_and_path(), (std::pair<DbTarget, fs::path>(DbTarget::user("u1"), b)));
    EXPECT_EQ(*db.with_conn_if_owner(DbTarget::user("u1"), body), 7);
    // Switching to the account and path already in use must work too, although the file is still
    // open at that moment.
    ASSERT_TRUE(db.switch_to(DbTarget::user("u1"), b).has_value()) << "reopening the open account";

    // Closing drops the connection but keeps the entry, so the handle then looks like a locked
    // one: with_conn refuses and the owner is still u1.
    ASSERT_TRUE(db.close_current().has_value());
    EXPECT_EQ(db.with_conn(body).error(), kUnavailableOrLocked);
    EXPECT_EQ(*db.current_owner(), DbTarget::user("u1"));
}

// An encrypted target doesn't make switch_to fail. The handle takes the new owner without a
// connection, reports this once through the callback, and works again after sync_unlock.
TEST(Handle, SwitchToAnEncryptedFileEntersTheLockedState) {
    TempDir dir;
    const fs::path a = dir.path() / "users/_local/quorvy.db";
    fs::create_directories(a.parent_path());
    int locked_events = 0;
    SyncDb db(open_held(a, DbTarget::local()), [&] { ++locked_events; });

    const fs::path b = dir.path() / "users/u1/quorvy.db";
    {
        // The inner scope ends this connection before enable_at works on the same file.
        auto conn = open_ok(b);
        seed_rows(conn);
    }
    // Low Argon2id costs (1024 KiB, one pass, one lane) keep the test quick.
    auto enabled = crypto::enable_at(b, "correct horse", {1024, 1, 1});
    ASSERT_TRUE(enabled.has_value()) << enabled.error();

    ASSERT_TRUE(db.switch_to(DbTarget::user("u1"), b).has_value());
    EXPECT_EQ(locked_events, 1);
    EXPECT_EQ(*db.current_owner(), DbTarget::user("u1"));
    EXPECT_EQ(db.with_conn(body).error(), kUnavailableOrLocked);
    ASSERT_TRUE(sync_unlock(db, "correct horse").has_value());
    // The two seeded workspaces show that unlocking opened u1's file with its rows intact, not a
    // new empty one.
    EXPECT_EQ(*db.with_conn([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM workspaces"); }), 2);
}

TEST(Handle, ConcurrentBodiesRunOneAtATime) {
    TempDir dir;
    SyncDb db(open_held(dir.path() / "a.db", DbTarget::local()));
    // "inside" counts the bodies running at this moment and "most" its highest value seen; a
    // second body entering before the first has left would push it to 2.
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20; ++k)
                (void)db.with_conn([&](Connection& c) -> std::expected<void, std::string> {
                    most = std::max(most.load(), ++inside);
                    // The random middle value keeps the rows distinct. The results are dropped, so
                    // a failed insert shows up only in the final count: 8 threads x 20 inserts =
                    // 160.
                    auto r = c.exec("INSERT INTO device_prefs VALUES ('w', hex(randomblob(8)), 'v')");
                    --inside;
                    return r;
                });
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(*db.with_conn([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM device_prefs"); }), 160);
}

TEST(Targets, PlainPathSegmentsAndTheirAccountIds) {
    // A segment is plain if it isn't empty, isn't exactly "." or ".." and holds neither kind of
    // slash. "..a" passes because only the whole names are special.
    const std::pair<const char*, bool> ids[] = {{"u1", true}, {"user-42_x", true}, {"..a", true}, {"", false},
                                                {".", false}, {"..", false},     {"a/b", false}, {"a\\b", false},
                                                {"/", false}};
    for (auto [id, ok] : ids) {
        EXPECT_EQ(is_plain_path_segment(id), ok) << id;
        EXPECT_EQ(DbTarget::user_checked(id).has_value(), ok) << id;
    }
    EXPECT_EQ(DbTarget::local().account_id(), "_local");
    EXPECT_EQ(DbTarget::user("u1").account_id(), "u1");
    // describe() quotes and escapes the id, and user() takes an id with a quote in it as it is.
    EXPECT_EQ(DbTarget::user("u\"1").describe(), "User(\"u\\\"1\")");
    EXPECT_EQ(DbTarget::local().describe(), "Local");
    // A user whose id is spelled like the local folder name is still another target, so equality
    // can't rest on the id text alone.
    EXPECT_NE(DbTarget::user("_local"), DbTarget::local());
    EXPECT_EQ(path_for_target("/r", DbTarget::local()), fs::path("/r/users/_local/quorvy.db"));
    EXPECT_EQ(account_root_for_id("/r", "u1"), fs::path("/r/users/u1"));
}

TEST(DeviceJson, WritesTheHintInItsExactForms) {
    TempDir dir;
    // Neither "new" nor "root" exists yet; the write has to create both.
    const fs::path root = dir.path() / "new/root";
    ASSERT_TRUE(write_device_json(root, std::nullopt).has_value());
    EXPECT_EQ(read_file(root / "device.json"), "{}");
    // "{}" reads back as no hint, the same value that was written.
    EXPECT_EQ(read_device_json(root), std::nullopt);
    ASSERT_TRUE(write_device_json(root, std::string("u\"1")).has_value());
    // The comparison is byte for byte: two-space indent, escaped quote, no newline at the end.
    EXPECT_EQ(read_file(root / "device.json"), "{\n  \"lastUserId\": \"u\\\"1\"\n}");
    EXPECT_EQ(read_device_json(root), "u\"1");
    EXPECT_FALSE(fs::exists(root / "device.json.tmp"));

    write_file(dir.path() / "file", "x");
    auto blocked = write_device_json(dir.path() / "file", std::string("u"));
    ASSERT_FALSE(blocked.has_value());
    // The rest of the message comes from the system, so only the prefix is compared.
    EXPECT_TRUE(blocked.error().starts_with("device.json dir create failed: ")) << blocked.error();
}

TEST(AccountDir, FollowsTheOpenAccountAndFallsBackToLocal) {
    quorvy::testing::HeadlessApp app;
    auto& handle = app.app();
    const fs::path root = handle.paths().app_local_data;
    EXPECT_EQ(current_target(handle), DbTarget::local()) << "not registered";
    EXPECT_EQ(*account_dir(handle), root / "users/_local");
    // A default-made SyncDb holds nothing, so the folder stays the local one, as it was before the
    // state was registered.
    handle.manage_emplace<SyncDb>();
    auto* db = handle.try_state<SyncDb>();
    EXPECT_EQ(*account_dir(handle), root / "users/_local");
    // try_state gives the managed instance itself, so a switch made through this pointer is what
    // current_target and account_dir see next.
    ASSERT_TRUE(db->switch_to(DbTarget::user("u7"), path_for_target(root, DbTarget::user("u7"))).has_value());
    EXPECT_EQ(current_target(handle), DbTarget::user("u7"));
    EXPECT_EQ(*account_dir(handle), root / "users/u7");
    EXPECT_TRUE(fs::is_directory(root / "users/u7"));
}

}  // namespace
}  // namespace quorvy::sync::testing
