// kill -9 in the middle of enabling and disabling encryption: the next start
// opens the database in its old state or its new one, never lost.
#include <signal.h>
#include <spawn.h>

#include <chrono>
#include <thread>

#include "support.hpp"

// Declared outside the namespaces so that it names the C library's variable; inside one it would
// declare a different variable that nothing defines.
extern char** environ;

namespace quorvy::sync::testing {
namespace {

// The child has the same passphrase written into it, so the two must change together, or the
// unlock after the restart fails.
constexpr const char* kPassphrase = "crash-test-passphrase";

// Starts the child, waits until it reports the point, kills it with SIGKILL.
void run_and_kill(const fs::path& root, const std::string& op, const std::string& point) {
    // Named strings keep the pointers in argv valid until the spawn has returned.
    const std::string child = QUORVY_CRASH_CHILD, r = root.string();
    char* argv[] = {const_cast<char*>(child.c_str()), const_cast<char*>(r.c_str()), const_cast<char*>(op.c_str()),
                    const_cast<char*>(point.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ), 0);
    // Bounds the wait for a child that never reports. The child is killed and reaped in that case
    // too, and the comparison of the marker below then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(root / "reached") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    // Waiting for the child's end makes sure its open files and locks are gone before the test
    // opens the same database.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that runs past the requested point reports "end" instead, so this also catches a
    // point that was never reached.
    ASSERT_EQ(read_file(root / "reached"), point) << "the child did not stop where asked";
    fs::remove(root / "reached");
}

// Opens the account the way the next start does; unlocks when it is locked.
std::int64_t rows_after_restart(const fs::path& root, bool* was_locked) {
    // was_locked is set before the unlock, so the caller learns the state the restart found. The
    // result is the number of workspaces, or -1 when they cannot be read.
    auto started = start_at(root, {});
    SyncDb db(std::move(started.held));
    auto status = sync_encryption_status(db);
    *was_locked = status && (*status)["locked"].get<bool>();
    if (*was_locked) {
        auto unlocked = sync_unlock(db, kPassphrase);
        EXPECT_TRUE(unlocked.has_value()) << unlocked.error();
    }
    auto n = db.with_conn([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM workspaces"); });
    EXPECT_TRUE(n.has_value()) << n.error();
    return n ? *n : -1;
}

fs::path local_db(const fs::path& root) { return path_for_target(root, DbTarget::local()); }

// The connection closes on return, so the child finds the database with no other user. The parent
// folder must exist already.
void make_plain(const fs::path& root) {
    auto conn = open_ok(local_db(root));
    seed_rows(conn);
}

// Every file under the folder that SQLite reads without a key.
std::vector<fs::path> readable_without_key(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        sqlite3* db = nullptr;
        bool readable = false;
        // Opening proves nothing, as SQLite does not read the file until the first query.
        // Selecting from sqlite_master forces that read, and it fails on encrypted content.
        if (sqlite3_open_v2(e.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
            readable = sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
        // Called even after a failed open, since SQLite usually hands back a handle then too;
        // closing a null one does nothing.
        sqlite3_close(db);
        if (readable) out.push_back(e.path());
    }
    return out;
}

TEST(Crash, KilledDuringEnable) {
    // The flag says whether the database is encrypted after the restart. It turns at the swap: a
    // kill at any earlier point leaves the plain database in use.
    const std::pair<const char*, bool> points[] = {
        {"after-sidecar", false}, {"after-export", false}, {"after-verify", false}, {"after-swap", true}};
    for (const auto& [point, encrypted] : points) {
        SCOPED_TRACE(point);
        TempDir dir;
        fs::create_directories(local_db(dir.path()).parent_path());
        make_plain(dir.path());
        run_and_kill(dir.path(), "enable", point);
        bool locked = false;
        EXPECT_EQ(rows_after_restart(dir.path(), &locked), 2);
        EXPECT_EQ(locked, encrypted);
        EXPECT_EQ(crypto::encryption_enabled(local_db(dir.path())), encrypted);
        EXPECT_FALSE(fs::exists(crypto::rewrite_file_for(local_db(dir.path()))));
        // Once an enable has gone through, no copy in the account folder opens without the key.
        if (!encrypted) {
            // A kill before the swap left the database plain, so the enable is run again. That
            // also shows that an interrupted attempt does not block the next.
            auto again = crypto::enable_at(local_db(dir.path()), kPassphrase, {1024, 1, 1});
            ASSERT_TRUE(again.has_value()) << again.error();
        }
        EXPECT_EQ(readable_without_key(local_db(dir.path()).parent_path()), std::vector<fs::path>{});
    }
}

TEST(Crash, KilledDuringDisable) {
    // The flags are the reverse of those for enabling: until the swap the encrypted database stays
    // in use.
    const std::pair<const char*, bool> points[] = {{"after-export", true}, {"after-verify", true}, {"after-swap", false}};
    for (const auto& [point, encrypted] : points) {
        SCOPED_TRACE(point);
        TempDir dir;
        fs::create_directories(local_db(dir.path()).parent_path());
        make_plain(dir.path());
        ASSERT_TRUE(crypto::enable_at(local_db(dir.path()), kPassphrase, {1024, 1, 1}).has_value());
        run_and_kill(dir.path(), "disable", point);
        // Looked at before the restart: the leftover has to exist first, or its absence afterwards
        // would prove nothing. After the swap it need not be there any more.
        EXPECT_TRUE(fs::exists(crypto::rewrite_file_for(local_db(dir.path()))) || std::string(point) == "after-swap");
        bool locked = false;
        EXPECT_EQ(rows_after_restart(dir.path(), &locked), 2);
        EXPECT_EQ(locked, encrypted);
        EXPECT_FALSE(fs::exists(crypto::rewrite_file_for(local_db(dir.path())))) << "no plain copy survives the restart";
    }
}

}  // namespace
}  // namespace quorvy::sync::testing
