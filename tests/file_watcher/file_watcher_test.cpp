// The workspace watcher on real folders: events reach the page through the
// headless backend.
#include "file_watcher/file_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "file_watcher/recursive_watcher.hpp"
#include "fs_guard/run_as_nobody.hpp"
#include "support/headless_app.hpp"

namespace fs = std::filesystem;
namespace fw = quorvy::file_watcher;
using json = nlohmann::ordered_json;

namespace {

void write_file(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

class Watcher : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::path(std::getenv("HOME"));
        root = home / "code/w";
        fs::create_directories(root / "src");
        fs::create_directories(root / ".git");
        fs::create_directories(root / "lib/.git");
        state = app.app().try_state<fw::SharedWatcherState>();
        ASSERT_NE(state, nullptr);
    }
    void TearDown() override { fw::shutdown(app.app()); }

    std::vector<json> changes() {
        std::vector<json> out;
        for (auto& [name, payload] : app.events())
            if (name == "workspace-file-changed") out.push_back(payload);
        return out;
    }
    bool saw(const fs::path& path) {
        for (const auto& c : changes())
            if (c["path"] == path.string()) return true;
        return false;
    }
    bool wait_for(const fs::path& path) {
        for (int i = 0; i < 100; ++i) {
            if (saw(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Writes a marker last: once its event came, earlier changes have been reported too.
    void settle(const fs::path& dir) {
        auto marker = dir / ("marker-" + std::to_string(markers++));
        write_file(marker);
        ASSERT_TRUE(wait_for(marker));
    }
    std::expected<void, std::string> start(const fs::path& p) { return fw::start_workspace_watcher(app.app(), *state, p); }

    quorvy::testing::HeadlessApp app;
    fs::path home, root;
    fw::SharedWatcherState* state = nullptr;
    int markers = 0;
};

}  // namespace

TEST_F(Watcher, ReportsChangesBelowTheRootButNotInItsGitFolder) {
    ASSERT_TRUE(start(root));
    write_file(root / ".git/index");
    write_file(root / "lib/.git/x");
    write_file(root / "src/a.txt");
    ASSERT_TRUE(wait_for(root / "src/a.txt"));
    settle(root);
    json first;
    for (const auto& c : changes())
        if (c["path"] == (root / "src/a.txt").string()) first = c;
    EXPECT_EQ(first.dump(), json({{"path", (root / "src/a.txt").string()}, {"relativePath", "src/a.txt"}}).dump());
    EXPECT_TRUE(saw(root / "lib/.git/x"));
    for (const auto& c : changes()) {
        const auto& rel = c["relativePath"].get_ref<const std::string&>();
        EXPECT_FALSE(rel == ".git" || rel.starts_with(".git/")) << rel;
    }
}

TEST_F(Watcher, FollowsFoldersMadeAndMovedAfterTheStart) {
    ASSERT_TRUE(start(root));
    fs::create_directories(root / "new/deeper");
    settle(root);
    write_file(root / "new/deeper/b.txt");
    EXPECT_TRUE(wait_for(root / "new/deeper/b.txt"));
    fs::rename(root / "new", root / "moved");
    settle(root);
    write_file(root / "moved/deeper/c.txt");
    EXPECT_TRUE(wait_for(root / "moved/deeper/c.txt"));
    EXPECT_FALSE(saw(root / "new/deeper/c.txt"));
}

TEST_F(Watcher, CoalescesRepeatedChangesOfOnePath) {
    ASSERT_TRUE(start(root));
    auto began = std::chrono::steady_clock::now();
    {
        std::ofstream out(root / "src/busy.txt");
        for (int i = 0; i < 200; ++i) out << i << std::flush;
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(wait_for(root / "src/busy.txt"));
    settle(root);
    int count = 0;
    for (const auto& c : changes()) count += c["path"] == (root / "src/busy.txt").string();
    // One event per 100 ms window that saw writes, however many writes it saw.
    EXPECT_LE(count, 2 + took.count() / 100) << "200 writes in " << took.count() << " ms";
}

TEST_F(Watcher, ANewStartReplacesTheOldWatcherAndAFailedOneLeavesItRunning) {
    fs::path other = home / "code/other";
    fs::create_directories(other);
    write_file(home / "code/file.txt");
    ASSERT_TRUE(start(root));
    EXPECT_EQ(start(home / "code/file.txt").error(), "Path is not a directory: " + (home / "code/file.txt").string());
    write_file(root / "src/still.txt");
    EXPECT_TRUE(wait_for(root / "src/still.txt"));

    ASSERT_TRUE(start(other));
    write_file(root / "src/after.txt");
    settle(other);
    EXPECT_FALSE(saw(root / "src/after.txt"));

    EXPECT_TRUE(fw::stop_workspace_watcher(*state));
    EXPECT_TRUE(fw::stop_workspace_watcher(*state));
    write_file(other / "late.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(saw(other / "late.txt"));
}

// A folder that cannot be opened passes the checks before the lock: the
// running watcher is stopped first, and the failed start leaves none.
TEST_F(Watcher, AStartThatFailsToWatchLeavesNoWatcherRunning) {
    const fs::path locked = home / "code/locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    fs::permissions(home, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(start(root));
    std::expected<void, std::string> failed;
    {
        quorvy::testing::AsNobody nobody;
        failed = start(locked);
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Failed to watch directory: cannot read " + locked.string() + ": Permission denied");
    {
        auto held = (*state)->lock();
        ASSERT_TRUE(held);
        EXPECT_EQ((*held)->watcher, nullptr);
        EXPECT_FALSE((*held)->root);
    }
    write_file(root / "src/after.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(saw(root / "src/after.txt"));
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(Watcher, RefusesUnsafeRootsBeforeWatching) {
    const std::string pre = "workspace_scope_refused: ";
    EXPECT_EQ(start(home).error(), pre + "the home folder (or a folder containing it) cannot be a workspace folder");
    EXPECT_EQ(start("code/w").error(), pre + "the folder path must be absolute, without \"..\"");
    fs::create_directories(home / ".ssh/keys");
    EXPECT_EQ(start(home / ".ssh/keys").error(),
              pre + "a hidden or application folder in your home (.ssh, AppData, Library, ...) cannot be a workspace folder");
    auto locked = (*state)->lock();
    ASSERT_TRUE(locked);
    EXPECT_EQ((*locked)->watcher, nullptr);
}

// The watched folder is swapped for a link to another folder: the watcher
// opens and compares it when a folder is made, finds it changed and stops;
// nothing of the other folder is reported, and a start through the link
// watches the folder it now leads to, not the old one.
TEST_F(Watcher, AWatchedFolderSwappedForALinkStopsTheWatcher) {
    const fs::path other = home / "code/other";
    fs::create_directories(other / "inner");
    ASSERT_TRUE(start(root));
    write_file(root / "src/before.txt");
    ASSERT_TRUE(wait_for(root / "src/before.txt"));
    fs::rename(root, home / "code/w.away");
    fs::create_directory_symlink(other, root);
    // A folder made in the watched tree is a use of the root; by name, it
    // would lead to the other folder's folder of that name.
    fs::create_directories(home / "code/w.away/inner");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write_file(other / "inner/secret.txt");
    write_file(home / "code/w.away/inner/late.txt");
    write_file(home / "code/w.away/src/late.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& c : changes()) {
        const auto& path = c["path"].get_ref<const std::string&>();
        EXPECT_EQ(path.find("secret"), std::string::npos) << path;
        EXPECT_EQ(path.find("late"), std::string::npos) << "the stopped watcher reported " << path;
    }
    // Started again through the link, the folder it leads to is watched.
    ASSERT_TRUE(start(root));
    write_file(other / "inner/now.txt");
    EXPECT_TRUE(wait_for(root / "inner/now.txt"));
}

// The folder kept is compared when the watch starts: a name that leads to
// another folder is refused with the root_changed text, and nothing is watched.
TEST(RecursiveWatcher, AStoredRootThatChangedIsNotWatched) {
    quorvy::testing::TempHome home;
    const fs::path root = home.path() / "w", other = home.path() / "other";
    fs::create_directories(root);
    fs::create_directories(other);
    auto chosen = quorvy::fs_guard::choose_root(root, {});
    ASSERT_TRUE(chosen) << chosen.error();
    fs::rename(root, home.path() / "w.away");
    fs::create_directory_symlink(other, root);
    std::vector<fs::path> seen;
    auto watcher = fw::RecursiveWatcher::create([&](const std::vector<fs::path>& paths) {
        seen.insert(seen.end(), paths.begin(), paths.end());
    });
    ASSERT_TRUE(watcher);
    auto watched = (*watcher)->watch(*chosen, {}, root);
    ASSERT_FALSE(watched);
    EXPECT_EQ(watched.error(), quorvy::fs_guard::root_changed_text(chosen->path));
    fs::remove(root);
    fs::create_directory(root);
    EXPECT_EQ((*watcher)->watch(*chosen, {}, root).error(), quorvy::fs_guard::root_changed_text(chosen->path))
        << "a new folder at the name is another folder";
}

TEST(WatcherEvent, RelativePathDropsTheRootAsGiven) {
    EXPECT_EQ(fw::changed_event("/w/src/a.txt", "/w/").dump(), R"({"path":"/w/src/a.txt","relativePath":"src/a.txt"})");
    EXPECT_EQ(fw::changed_event("/w", "/w").dump(), R"({"path":"/w","relativePath":""})");
    EXPECT_EQ(fw::changed_event("/x/a\\b", "/w").dump(), R"({"path":"/x/a\\b","relativePath":"/x/a/b"})");
}

// A reader held up long enough overflows the kernel's event queue; the watcher
// then picks up the folders made meanwhile, so their changes are still seen.
TEST(RecursiveWatcher, KeepsWatchingNewFoldersAfterAnOverflow) {
    quorvy::testing::TempHome home;
    fs::path root = home.path() / "w";
    fs::create_directories(root);
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::vector<fs::path> seen;
    auto watcher = fw::RecursiveWatcher::create([&](const std::vector<fs::path>& paths) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return released; });
        seen.insert(seen.end(), paths.begin(), paths.end());
        cv.notify_all();
    });
    ASSERT_TRUE(watcher);
    ASSERT_TRUE((*watcher)->watch(root));
    write_file(root / "first");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reader now waits inside the handler
    long limit = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
    for (long i = 0; i < limit / 2 + 100; ++i) write_file(root / ("f" + std::to_string(i)));
    fs::create_directories(root / "late");
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    cv.notify_all();
    // Files keep coming into the new folder until one of them is reported.
    auto in_late = [&] {
        return std::ranges::any_of(seen, [&](const fs::path& p) { return p.parent_path() == root / "late"; });
    };
    std::unique_lock lock(mutex);
    bool reported = false;
    for (int i = 0; i < 50 && !reported; ++i) {
        lock.unlock();
        write_file(root / "late" / ("x" + std::to_string(i)));
        lock.lock();
        reported = cv.wait_for(lock, std::chrono::milliseconds(200), in_late);
    }
    EXPECT_TRUE(reported);
}
