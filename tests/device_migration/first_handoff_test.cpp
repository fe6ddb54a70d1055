// The first hand-off: the signed-out file becomes an empty account's
// database, by rename or across file systems, and finishes at the next start
// when a run was cut short.
#include <sys/stat.h>

#include "common/step_hook.hpp"
#include "device_migration/support.hpp"
#include "sync/db/startup.hpp"

namespace quorvy::device_migration::testing {
namespace {

using sync::testing::read_file;
using sync::testing::write_file;

constexpr const char* kZero =
    R"({"workspace_rows_merged":0,"personal_docs_merged":0,"id_collisions_rekeyed":0,"vault_left_orphaned_in_local":false})";

class FirstHandoff : public HandoffFixture {
protected:
    // The account database holds exactly what the signed-out one held, with
    // its records moved into the account's personal scope.
    void expect_moved_into(const std::string& user) {
        EXPECT_FALSE(fs::exists(local_path));
        EXPECT_FALSE(fs::exists(local_path.string() + "-wal"));
        EXPECT_FALSE(fs::exists(account_path(user).string() + ".copying"));
        EXPECT_FALSE(fs::exists(root / "users" / user / kMarkerName));
        EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 2);
        EXPECT_EQ(column("SELECT DISTINCT workspace_id FROM extension_documents ORDER BY 1"),
                  (std::vector<std::string>{"personal:" + user, "team:t1"}));
        EXPECT_EQ(sync::read_device_json(root), std::optional<std::string>(user));
    }
};

TEST_F(FirstHandoff, EmptyAccountTakesTheFileByRename) {
    sign_in("u2");
    {
        auto l = local();
        populate_local(l);
        // A committed row that only the write-ahead log holds when the hand-off starts.
        run(l, "PRAGMA wal_autocheckpoint = 0");
        run(l, "INSERT INTO environments (id, workspace_id, data, updated_at) VALUES ('e9', 'w1', '{}', 1)");
        EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())),
                  R"({"state":"Offered","local_only_count":11})");
        EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())), kZero);
    }
    expect_moved_into("u2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = 'e9'"), 1);
    EXPECT_EQ(compact_json(ok("local_handoff_status", Json::object())), R"({"state":"NothingToOffer"})");
    // A second accept finds nothing left to move or re-scope.
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())), kZero);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 2);
}

// Anything in the account database means merge: the file is never replaced.
TEST_F(FirstHandoff, AccountHoldingAnythingIsMergedIntoNotReplaced) {
    const std::vector<std::string> holdings = {
        "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at) VALUES "
        "('t', 'team:t9', 'x', 'y', '{}', 1)",
        "INSERT INTO extension_documents (id, workspace_id, extension_id, record_type, data, updated_at) VALUES "
        "('p', 'personal:local', 'x', 'y', '{}', 1)",
        "INSERT INTO vault_meta (workspace_id, vault_id, version, updated_at) VALUES ('vault:local', 'v', 2, 1)",
        "INSERT INTO outbox (workspace_id, entity_type, entity_id, op, fields, created_at) VALUES ('device:d', "
        "'workspaces', 'x', 'upsert', '{}', 1)",
        "INSERT INTO device_prefs VALUES ('device:d', 'theme', 'dark')",
    };
    int n = 0;
    for (const auto& holding : holdings) {
        SCOPED_TRACE(holding);
        const std::string user = "h" + std::to_string(n++);
        sign_in(user);
        sql(holding);
        {
            auto l = local();
            populate_local(l);
        }
        EXPECT_EQ(ok("local_handoff_accept", Json::object())["workspace_rows_merged"], 8);
        EXPECT_TRUE(fs::exists(local_path));
        EXPECT_EQ(count("SELECT COUNT(*) FROM device_prefs WHERE key LIKE 'local_handoff_adopted:%'"), 11);
        sync_db()->close_current();
        remove_local();
    }
}

// Moving the plain signed-out file over an encrypted account would turn its
// encryption off; an encrypted account is merged into instead.
TEST_F(FirstHandoff, EncryptedEmptyAccountIsMergedIntoAndStaysEncrypted) {
    sign_in("u6");
    ASSERT_TRUE(ok("sync_encryption_enable", args({{"passphrase", "correct horse battery staple 42"}})).is_array());
    {
        auto l = local();
        populate_local(l);
    }
    EXPECT_EQ(ok("local_handoff_accept", Json::object())["workspace_rows_merged"], 8);
    EXPECT_TRUE(fs::exists(local_path));
    EXPECT_EQ(compact_json(ok("sync_encryption_status", Json::object())), R"({"enabled":true,"locked":false})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspaces"), 2);
}

TEST_F(FirstHandoff, AcrossFileSystemsTheCopyIsCheckedBeforeTheSourceGoes) {
    char tmpl[] = "/dev/shm/quorvy-handoff-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path shm = tmpl;
    struct stat a{}, b{};
    ASSERT_EQ(::stat(shm.c_str(), &a), 0);
    ASSERT_EQ(::stat(root.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and /tmp are one file system here";

    // The signed-out folder lives on the other file system.
    sign_in("u3");
    fs::remove_all(local_path.parent_path());
    fs::create_directory_symlink(shm, local_path.parent_path());
    {
        auto l = local();
        populate_local(l);
    }
    const std::string before = read_file(local_path);
    EXPECT_EQ(compact_json(ok("local_handoff_accept", Json::object())), kZero);
    expect_moved_into("u3");
    EXPECT_EQ(fs::file_size(account_path("u3")) >= before.size(), true);

    // A copy whose size does not match names both sizes and keeps both files
    // until the partial copy is discarded.
    const fs::path src = shm / "db", dst = root / "copy" / "db";
    fs::create_directories(dst.parent_path());
    write_file(src, std::string(4096, 'x'));
    write_file(sidecar(src, "-wal"), "wal");
    set_copy_hook([](const fs::path& d) { sync::testing::write_file(d, std::string(100, 'y')); });
    auto r = rename_or_copy(src, dst);
    set_copy_hook({});
    EXPECT_EQ(r.has_value() ? std::string("moved") : r.error(),
              "cross-volume copy size mismatch: source 4096 bytes, destination 100 bytes \u2014 leaving both files in "
              "place");
    EXPECT_EQ(read_file(src), std::string(4096, 'x'));
    EXPECT_TRUE(fs::exists(sidecar(src, "-wal")));
    EXPECT_TRUE(fs::exists(dst.string() + ".copying"));
    sync::discard_partial_copy(dst);
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(dst.string() + ".copying"));

    // Without the fault the copy and its side file arrive whole.
    r = rename_or_copy(src, dst);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(dst), std::string(4096, 'x'));
    EXPECT_EQ(read_file(sidecar(dst, "-wal")), "wal");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(sidecar(src, "-wal")));
    EXPECT_FALSE(fs::exists(dst.string() + ".copying"));
    fs::remove_all(shm);
}

// A kill at each step of a cross-volume copy, then the next start: one whole
// database is always left, with its write-ahead log.
TEST_F(FirstHandoff, AKillDuringACopyAcrossFileSystemsLeavesAWholeDatabase) {
    char tmpl[] = "/dev/shm/quorvy-handoff-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path shm = tmpl;
    struct stat a{}, b{};
    ASSERT_EQ(::stat(shm.c_str(), &a), 0);
    ASSERT_EQ(::stat(root.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and /tmp are one file system here";

    struct Killed {};
    const fs::path src = shm / "db", dst = root / "copy" / "db";
    fs::create_directories(dst.parent_path());
    for (std::string_view at : {kStepCopyFlushed, kStepCopyMarkerGone}) {
        write_file(src, std::string(4096, 'x'));
        write_file(sidecar(src, "-wal"), "wal");
        common::set_step_hook([at](std::string_view step) {
            if (step == at) throw Killed{};
        });
        EXPECT_THROW((void)rename_or_copy(src, dst), Killed);
        common::set_step_hook({});
        sync::discard_partial_copy(dst);
        const bool source_whole = fs::exists(src) && read_file(src) == std::string(4096, 'x') &&
                                  fs::exists(sidecar(src, "-wal")) && read_file(sidecar(src, "-wal")) == "wal";
        const bool copy_whole = fs::exists(dst) && read_file(dst) == std::string(4096, 'x') &&
                                fs::exists(sidecar(dst, "-wal")) && read_file(sidecar(dst, "-wal")) == "wal";
        EXPECT_TRUE(source_whole || copy_whole) << "killed at step " << at;
        for (const fs::path& p : {src, sidecar(src, "-wal"), dst, sidecar(dst, "-wal")}) fs::remove(p);
    }
    fs::remove_all(shm);
}

TEST_F(FirstHandoff, RunCutShortAfterTheMarkerFinishesAtTheNextStart) {
    // What a run killed between the move and the re-scoping leaves behind:
    // the moved file with records still signed out, and the marker.
    sync_db()->close_current();
    const fs::path moved = account_path("u4");
    fs::create_directories(moved.parent_path());
    {
        auto c = sync::open_sync_db(moved);
        ASSERT_TRUE(c.has_value());
        populate_local(*c);
    }
    write_file(moved.parent_path() / kMarkerName, "stale");
    fs::remove(root / "device.json");

    auto started = sync::start_at(root, {});
    ASSERT_TRUE(started.chosen.has_value());
    EXPECT_EQ(*started.chosen, sync::DbTarget::user("u4"));
    sign_in("u4");
    auto r = resume_if_marked(app.app(), *started.chosen);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(fs::exists(moved.parent_path() / kMarkerName));
    EXPECT_EQ(column("SELECT DISTINCT workspace_id FROM extension_documents ORDER BY 1"),
              (std::vector<std::string>{"personal:u4", "team:t1"}));
    EXPECT_EQ(sync::read_device_json(root), std::optional<std::string>("u4"));

    // A marker in another account's folder, or a signed-out start, is left alone.
    write_file(root / "users/u5" / kMarkerName, "");
    ASSERT_TRUE(resume_if_marked(app.app(), sync::DbTarget::user("u4")).has_value());
    ASSERT_TRUE(resume_if_marked(app.app(), sync::DbTarget::local()).has_value());
    EXPECT_TRUE(fs::exists(root / "users/u5" / kMarkerName));
}

TEST_F(FirstHandoff, MarkerGuardLeavesAnEmptyFileAndRemovesItUnlessFinished) {
    const fs::path path = root / "m";
    write_file(path, "old content");
    {
        auto guard = HandoffMarkerGuard::write(path);
        ASSERT_TRUE(guard.has_value());
        EXPECT_EQ(fs::file_size(path), 0u);
    }
    EXPECT_FALSE(fs::exists(path));
    {
        auto guard = HandoffMarkerGuard::write(path);
        ASSERT_TRUE(guard.has_value());
        guard->finish();
        write_file(path, "");
    }
    EXPECT_TRUE(fs::exists(path));
    auto missing = HandoffMarkerGuard::write(root / "no/such/folder/m");
    EXPECT_FALSE(missing.has_value());
}

}  // namespace
}  // namespace quorvy::device_migration::testing
