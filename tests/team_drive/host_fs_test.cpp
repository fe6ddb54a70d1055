// The host's file work on real file systems: path resolution, the layout
// rules, root moves (also from tmpfs to ext4), the bookmarks file, the file
// watchers over real inotify, and the sign-out leave pass on a real database.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "fs_guard/run_as_nobody.hpp"
#include "fs_guard/fs_guard.hpp"
#include "sync/db/open.hpp"
#include "team_drive/core/copy_tree.hpp"
#include "team_drive/host/layout.hpp"
#include "team_drive/host/place.hpp"
#include "team_drive/host/sidebar.hpp"
#include "team_drive/host/signout.hpp"
#include "team_drive/host/watcher.hpp"
#include "team_drive/state/state.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a new folder for the length of a test and deletes it with its contents at the end. The path
// is made canonical, so a resolved path can be compared with it by plain equality even where the
// parent is reached through a link.
class TempDir {
public:
    explicit TempDir(const std::string& under = "/tmp") {
        std::string tmpl = under + "/quorvy-drive-host-XXXXXX";
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = fs::canonical(tmpl);
    }
    ~TempDir() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Creates the parent folders first and replaces earlier content. A file that cannot be opened is
// passed over silently, which the watcher burst test relies on when it writes to a folder's name.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A missing file reads as an empty string, so a match with non-empty text also shows that the
    // file exists.
    return {std::istreambuf_iterator<char>(in), {}};
}

// ---- resolution and layout -------------------------------------------------------

TEST(DrivePlace, ResolutionAndComponentRules) {
    TempDir t;
    fs::create_directories(t / "real/inner");
    fs::create_directory_symlink(t / "real", t / "link");
    // Resolution follows links in the part that exists and appends the rest unchanged, so a place
    // that has yet to be created can be judged too.
    EXPECT_EQ(place::real(t / "link/not/yet"), t / "real/not/yet");
    EXPECT_EQ(place::real(t / "link/"), t / "real");
    EXPECT_TRUE(place::same_path("/a//b/./", "/a/b"));
    EXPECT_FALSE(place::same_path("/a/b", "/a/c"));
    EXPECT_TRUE(place::starts_with("/a/b", "/a"));
    // Prefixes are compared by whole components: "/ab" starts with the text "/a" but does not lie
    // in that folder.
    EXPECT_FALSE(place::starts_with("/ab", "/a"));
    // The link is resolved before comparing: link/inner/x is real/inner/x, which lies inside real.
    EXPECT_TRUE(place::overlaps(t / "link/inner/x", t / "real"));
}

TEST(DriveLayout, DefaultRootsAndReservedPlaces) {
    TempDir t;
    const auto home = t.path();
    const auto drive = home / "Quorvy Drive";
    fs::create_directories(drive);
    fs::create_directory_symlink(drive, home / "to-drive");
    settings::TeamDrive design{"Design", true, std::nullopt, false, {}};
    // The label "x" plays no part in the result below: this drive goes to "My files", while the
    // other one goes to a folder named after its label under Teams.
    settings::TeamDrive mine{"x", true, std::nullopt, true, {}};
    EXPECT_EQ(layout::root_for(home, design, "t1", std::nullopt), drive / "Teams" / "Design");
    EXPECT_EQ(layout::root_for(home, mine, "me", std::nullopt), drive / "My files");
    // Choosing the drive folder itself, also with a trailing slash or through a link, gives the
    // default place and not a team folder directly under the drive.
    for (auto where : {drive, fs::path(drive.string() + "/"), home / "to-drive"})
        EXPECT_EQ(layout::root_for(home, design, "t1", where), drive / "Teams" / "Design") << where;
    EXPECT_EQ(layout::root_for(home, mine, "me", drive), drive / "My files");
    // At any other location the label is appended directly, with no Teams level between.
    EXPECT_EQ(layout::root_for(home, design, "t1", home / "Work"), home / "Work" / "Design");

    struct Case {
        fs::path chosen;
        bool personal;
        std::optional<std::string_view> reason;
    };
    // No reason means the place is allowed. The same folder can get different answers: Teams/A is
    // refused for personal files but open to a team, and "My files" is the other way round. The
    // to-drive row shows that links are resolved before the rules apply.
    const Case cases[] = {
        {home, false, "reserved"},
        {drive, false, "reserved"},
        {drive / "Teams", true, "reserved"},
        {drive / "Teams" / "A", true, "reserved"},
        {drive / "Teams" / "A", false, std::nullopt},
        {drive / "My files" / "A", false, "my_files"},
        {drive / "My files", true, std::nullopt},
        {home / "to-drive" / "My files" / "deep", false, "my_files"},
        {home / "Work", false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(layout::check(c.chosen, home, c.personal), c.reason) << c.chosen;
}

// ---- moving a root ---------------------------------------------------------------

TEST(DriveMove, RefusalsAndTheEmptyFolderAtTheTarget) {
    TempDir t;
    fs::create_directories(t / "from/sub");
    write(t / "from/sub/a.txt", "a");
    EXPECT_EQ(place::move_root(t / "gone", t / "to", t / "record"), std::unexpected(std::string("root_missing")));
    // A hidden file is enough to make the target count as not empty. A plain file at the target's
    // name, tried next, gets the same answer.
    write(t / "full/.hidden", "");
    EXPECT_EQ(place::move_root(t / "from", t / "full", t / "record"), std::unexpected(std::string("target_not_empty")));
    write(t / "file", "");
    EXPECT_EQ(place::move_root(t / "from", t / "file", t / "record"), std::unexpected(std::string("target_not_empty")));
    fs::create_directories(t / "empty");
    EXPECT_FALSE(fs::exists(t / "record")) << "a refusal changes nothing";
    // An empty folder at the target is accepted, and the content lands directly in it, not in a
    // subfolder named after the source.
    ASSERT_TRUE(place::move_root(t / "from", t / "empty", t / "record"));
    EXPECT_EQ(read(t / "empty/sub/a.txt"), "a");
    // Missing parents of the target are created by the move.
    ASSERT_TRUE(place::move_root(t / "empty", t / "new/parents/root", t / "record"));
    EXPECT_EQ(read(t / "new/parents/root/sub/a.txt"), "a");
    EXPECT_FALSE(fs::exists(t / "empty"));
}

TEST(DriveMove, AcrossFileSystemsKeepsLinksModesAndTimes) {
    // A rename cannot cross file systems, so this pair of folders forces the copying path. The
    // check of record->copied below depends on the two being separate file systems.
    TempDir shm("/dev/shm"), disk("/tmp");
    const auto from = shm / "root";
    write(from / "docs/a.txt", "alpha");
    ::chmod((from / "docs/a.txt").c_str(), 0640);
    fs::create_symlink("docs/a.txt", from / "link");
    // A time far in the past cannot be mistaken for the time of the copy, and the 123 ms part
    // shows whether fractions of a second survive.
    const struct timespec old[2] = {{1'600'000'000, 123'000'000}, {1'600'000'000, 123'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (from / "docs/a.txt").c_str(), old, 0), 0);
    // Creating a.txt changed the time of docs, so the folder's time has to be set after its
    // content is in place. The copy is bound by the same order: a folder time applied before the
    // files are written would be lost.
    ASSERT_EQ(::utimensat(AT_FDCWD, (from / "docs").c_str(), old, 0), 0);

    const auto to = disk / "moved/root";
    ASSERT_TRUE(place::move_root(from, to, disk / "moves/t.json"));
    EXPECT_FALSE(fs::exists(from));
    // The record of the copied move stays until the caller has saved the new root.
    const auto record = place::read_move_record(disk / "moves/t.json");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->from, from);
    EXPECT_EQ(record->to, to);
    // This flag tells a finished copy from one cut short. With it false, the next apply would
    // treat the new place as a partial copy and remove it if the recorded id matched.
    EXPECT_TRUE(record->copied);
    EXPECT_EQ(read(to / "docs/a.txt"), "alpha");
    // The link has to arrive as a link with its text unchanged; being relative, it then leads to
    // the copied file and not back to the old root.
    ASSERT_TRUE(fs::is_symlink(to / "link"));
    EXPECT_EQ(fs::read_symlink(to / "link"), "docs/a.txt");
    struct stat st {};
    ASSERT_EQ(::stat((to / "docs/a.txt").c_str(), &st), 0);
    // A newly created file would get its mode from the umask, typically 0644 or 0600, so 0640
    // shows that the source's mode was carried over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);
    ASSERT_EQ(::stat((to / "docs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
}

// 0 when a copy that fails half way leaves no trace at the new place.
int failed_copy_scenario() {
    // Both folders are made here and not in the caller, so they are created and removed under the
    // same user that runs the move.
    TempDir shm("/dev/shm"), disk("/tmp");
    write(shm / "root/a.txt", "a");
    // With its mode set to 0, this file cannot be read even by its owner, so the copy has to fail
    // here whether or not a.txt was copied before it.
    write(shm / "root/locked.txt", "b");
    ::chmod((shm / "root/locked.txt").c_str(), 0);
    auto moved = place::move_root(shm / "root", disk / "to", disk / "record");
    // The result tells which check failed: 1 for a move that succeeded or gave another error, 2
    // for something left at the target or a remaining record, 3 for a damaged source.
    if (moved || !moved.error().starts_with("copy_failed: ")) return 1;
    if (fs::exists(disk / "to") || fs::exists(disk / "record")) return 2;
    return read(shm / "root/a.txt") == "a" ? 0 : 3;
}

TEST(DriveMove, FailedCopyLeavesNoTraceAtTheTarget) {
    // Root reads every file, so the case runs as an unprivileged user.
    int failed = -1;
    {
        // The inner scope ends the switch of user before the result is judged. The starting value
        // of -1 keeps a scenario that never finished from counting as a pass.
        quorvy::testing::AsNobody nobody;
        failed = failed_copy_scenario();
    }
    EXPECT_EQ(failed, 0);
}

// The root as chosen, then swapped: the move refuses before it copies, and
// the old folder's removal never leaves the folder it checked.
TEST(DriveMove, OnlyTheFolderThatWasChosenIsCopiedOrRemoved) {
    TempDir shm("/dev/shm"), disk("/tmp");
    write(shm / "root/a.txt", "drive");
    write(shm / "other/keep.txt", "not the drive's");
    auto chosen = fs_guard::choose_root(shm / "root", {});
    ASSERT_TRUE(chosen) << chosen.error();
    // A rename keeps device and inode, so the chosen id now belongs to root.away, while the old
    // name leads through a link to a folder the user never chose.
    fs::rename(shm / "root", shm / "root.away");
    fs::create_directory_symlink(shm / "other", shm / "root");
    // Passing the chosen root instead of a path lets the move compare what stands at the name with
    // the recorded identity before it creates anything.
    EXPECT_EQ(place::move_root(*chosen, disk / "to", disk / "record", {}),
              std::unexpected(fs_guard::root_changed_text(shm / "root")));
    EXPECT_FALSE(fs::exists(disk / "to"));
    EXPECT_FALSE(fs::exists(disk / "record"));

    // The copy is done and the name now leads elsewhere: nothing of there goes.
    EXPECT_FALSE(place::remove_old_folder(shm / "root", chosen->id));
    fs::remove(shm / "root");
    // This time a real directory takes the name. Refusing links would not be enough here; only the
    // comparison of ids tells this folder from the chosen one.
    fs::create_directory(shm / "root");
    write(shm / "root/new.txt", "another folder");
    EXPECT_FALSE(place::remove_old_folder(shm / "root", chosen->id));
    EXPECT_EQ(read(shm / "other/keep.txt"), "not the drive's");
    EXPECT_EQ(read(shm / "root/new.txt"), "another folder");
    fs::remove_all(shm / "root");
    // The chosen folder is back under its name with its old inode, and the same call now removes
    // it. That shows the two refusals came from the identity and not from the path.
    fs::rename(shm / "root.away", shm / "root");
    EXPECT_TRUE(place::remove_old_folder(shm / "root", chosen->id));
    EXPECT_FALSE(fs::exists(shm / "root"));
}

// A copy to a full disk names the file it could not write, not the source.
TEST(DriveMove, AFullTargetIsNamedInTheFailure) {
    TempDir shm("/dev/shm"), disk("/tmp");
    // 512 KiB cannot fit the 128 KiB file system mounted below, so the write fails part of the way
    // through.
    write(shm / "root/big.bin", std::string(512 * 1024, 'x'));
    fs::create_directories(disk / "small");
    // Mounting needs privileges that an ordinary user or a container may lack, hence the skip
    // instead of a failure.
    if (::mount("tmpfs", (disk / "small").c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    // The outcome is stored and checked after the unmount, because TempDir could not remove a
    // folder that is still a mount point.
    auto moved = place::move_root(shm / "root", disk / "small/to", disk / "record");
    ::umount((disk / "small").c_str());
    EXPECT_EQ(moved, std::unexpected("copy_failed: " + (disk / "small/to/big.bin").string() + ": " +
                                     std::strerror(ENOSPC)));
    EXPECT_EQ(read(shm / "root/big.bin").size(), 512u * 1024);
}

// A file copied to a full disk leaves no part of itself behind under its name.
TEST(DriveMove, AFileCopyThatFailsLeavesNothing) {
    TempDir shm("/dev/shm"), disk("/tmp");
    write(shm / "big.bin", std::string(512 * 1024, 'x'));
    fs::create_directories(disk / "small");
    if (::mount("tmpfs", (disk / "small").c_str(), "tmpfs", 0, "size=128k") != 0)
        GTEST_SKIP() << "no tmpfs mount here: " << std::strerror(errno);
    // copy_file works on an open source and an open target folder, with the name given relative to
    // that folder. The full target path passed along is the one that appears in the error text.
    const int in = ::open((shm / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    const int dir = ::open((disk / "small").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    ASSERT_EQ(::fstat(in, &st), 0);
    auto copied = copy_tree::copy_file(in, shm / "big.bin", dir, "big.bin", disk / "small/big.bin", st);
    // This has to be counted before the unmount: afterwards the name shows the empty folder
    // beneath the mount, and the check would pass whatever the copy had left.
    const bool left = std::distance(fs::directory_iterator(disk / "small"), fs::directory_iterator()) != 0;
    ::close(in);
    ::close(dir);
    ::umount((disk / "small").c_str());
    EXPECT_EQ(copied, std::unexpected((disk / "small/big.bin").string() + ": " + std::strerror(ENOSPC)));
    EXPECT_FALSE(left);
}

// ---- the bookmarks file ----------------------------------------------------------

TEST(DriveBookmark, ChosenFolder) {
    const fs::path home = "/home/u";
    settings::DriveSettings s;
    // With no teams there is nothing to show in the sidebar, so no folder is chosen.
    EXPECT_EQ(sidebar::chosen_folder(s, home), std::nullopt);
    // Only the first of these three entries affects the answer: "off" is disabled and "unplaced"
    // has no root. As the remaining root lies in the default drive folder, that folder is chosen
    // and not the team's own.
    s.teams["a"] = {"A", true, fs::path("/home/u/Quorvy Drive/Teams/A"), false, {}};
    s.teams["off"] = {"Off", false, fs::path("/elsewhere"), false, {}};
    s.teams["unplaced"] = {"U", true, std::nullopt, false, {}};
    EXPECT_EQ(sidebar::chosen_folder(s, home), fs::path("/home/u/Quorvy Drive"));
    // A single active root outside the drive folder is chosen itself.
    s.teams["a"].root = "/home/u/Work/Design";
    EXPECT_EQ(sidebar::chosen_folder(s, home), fs::path("/home/u/Work/Design"));
    // One entry cannot stand for two separate roots, so the choice falls back to the drive folder,
    // although neither root lies in it.
    s.teams["b"] = {"B", true, fs::path("/data/B"), false, {}};
    EXPECT_EQ(sidebar::chosen_folder(s, home), fs::path("/home/u/Quorvy Drive"));
}

TEST(DriveBookmark, RewritesOnlyWhatDiffersFromTheNormalForm) {
    TempDir t;
    const auto file = t / "config/gtk-3.0/bookmarks";
    const fs::path drive = "/home/u/Quorvy Drive";
    // The result is false when the file already says what it should, true when it was rewritten,
    // and an error when it could not be handled. Having nothing to add must not create the file.
    EXPECT_EQ(sidebar_gtk::sync(file, std::nullopt), false);
    EXPECT_FALSE(fs::exists(file));

    EXPECT_EQ(sidebar_gtk::sync(file, drive), true);
    // The first space on a line separates the address from the label, so the space in the address
    // is written as %20 while the label keeps its own.
    EXPECT_EQ(read(file), "file:///home/u/Quorvy%20Drive Quorvy Drive\n");
    EXPECT_EQ(sidebar_gtk::sync(file, drive), false);

    // Entries are recognised by their exact label: /old and /old2 are dropped, while "Quorvy Drive
    // extra" belongs to someone else and stays. The new address loses its trailing slash, its #
    // becomes %23, and the CRLF endings become plain newlines.
    write(file, "file:///a A\r\nfile:///old Quorvy Drive\r\nfile:///x Quorvy Drive extra\r\nfile:///old2 Quorvy Drive");
    EXPECT_EQ(sidebar_gtk::sync(file, fs::path("/w/D#1/")), true);
    EXPECT_EQ(read(file), "file:///a A\nfile:///x Quorvy Drive extra\nfile:///w/D%231 Quorvy Drive\n");

    // The entry is already right here, yet the CRLF endings alone cause one rewrite. The second
    // call finds the normal form and changes nothing, so repeated calls settle.
    write(file, "file:///a A\r\nfile:///home/u/Quorvy%20Drive Quorvy Drive\r\n");
    EXPECT_EQ(sidebar_gtk::sync(file, drive), true);
    EXPECT_EQ(read(file), "file:///a A\nfile:///home/u/Quorvy%20Drive Quorvy Drive\n");
    EXPECT_EQ(sidebar_gtk::sync(file, drive), false);

    write(file, "file:///home/u/Quorvy%20Drive Quorvy Drive\n");
    EXPECT_EQ(sidebar_gtk::sync(file, std::nullopt), true);
    EXPECT_EQ(read(file), "");

    // The byte 0xff never occurs in UTF-8. Such a file is refused and left byte for byte as it
    // was, so a user's bookmarks are not lost to a rewrite.
    const std::string bad = "file:///\xff Quorvy Drive\n";
    write(file, bad);
    // This expects an error, not the value false, which the checks above compare with EXPECT_EQ.
    EXPECT_FALSE(sidebar_gtk::sync(file, drive));
    EXPECT_EQ(read(file), bad);
}

// ---- file watchers ---------------------------------------------------------------

class Collected {
public:
    // Batches can arrive on a watcher's thread while the test is reading, so the list is touched
    // only under the mutex.
    void add(watcher::DirtyBatch b) {
        std::lock_guard lock(mutex_);
        batches_.push_back(std::move(b));
        cv_.notify_all();
    }
    // Waits (generously) for n batches.
    std::vector<watcher::DirtyBatch> wait_for(std::size_t n, std::chrono::seconds limit = 60s) {
        std::unique_lock lock(mutex_);
        // n counts batches since the start, not since the last call: after wait_for(1),
        // wait_for(2) waits for one more. On a timeout the shorter list is returned, so callers
        // check its size before indexing.
        cv_.wait_for(lock, limit, [&] { return batches_.size() >= n; });
        return batches_;
    }
    std::vector<watcher::DirtyBatch> now() {
        std::lock_guard lock(mutex_);
        return batches_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<watcher::DirtyBatch> batches_;
};

class DriveWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        sinks_->by_team["t1"] = [this](watcher::DirtyBatch b) { got_.add(std::move(b)); };
    }
    // The settings are, in order, the quiet time, the longest wait and the number of paths a batch
    // may hold. set returns the teams it could not watch with their reasons, so an empty list
    // means the watcher is running.
    void start(watcher::Debounce d) {
        watchers_ = std::make_unique<watcher::DriveWatchers>(d);
        auto failed = watchers_->set({{"t1", dir_.path()}}, sinks_);
        ASSERT_TRUE(failed.empty()) << failed.front().second;
    }
    TempDir dir_;
    watcher::SharedSinks sinks_ = std::make_shared<watcher::Sinks>();
    Collected got_;
    // Declared last so that it is destroyed first, while got_, which the sink reaches through
    // this, is still alive.
    std::unique_ptr<watcher::DriveWatchers> watchers_;
};

TEST(DriveWatcherRules, IgnoredPathsAndCoveringPaths) {
    for (auto p : {".quorvy", ".quorvy/tmp/dl-1", "a/.b.swp", "x/~$doc.docx", "Thumbs.db"})
        EXPECT_TRUE(watcher::is_ignored_rel(p)) << p;
    // A name that merely begins with .quorvy is an ordinary file. The empty path stands for the
    // root itself and must never be ignored, as it is what asks for everything.
    for (auto p : {"", "a//b", ".quorvyx", "a/.quorvy-not"}) EXPECT_FALSE(watcher::is_ignored_rel(p)) << p;

    auto sinks = std::make_shared<watcher::Sinks>();
    // flush calls the sink before it returns, on this thread, so a plain vector without a lock is
    // enough.
    std::vector<watcher::DirtyBatch> got;
    sinks->by_team["t"] = [&](watcher::DirtyBatch b) { got.push_back(std::move(b)); };
    // "a-b" sorts between "a" and "a/b": a cover need not be the last path kept.
    std::set<std::string> pending{"a/b/c", "a/b", "a/bc", "b", "b/x/y", "b-c", "b/z", "c", "c.d/e", "c/e"};
    bool full = false;
    // In sorted order "b" is followed by "b-c" and then "b/x/y", since '-' sorts before '/'.
    // Comparing "b/x/y" with the last kept path, "b-c", would wrongly keep it; it has to be found
    // under "b". "a/bc" stays because it is a sibling of "a/b", not below it.
    watcher::flush("t", pending, full, sinks);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].paths, (std::vector<std::string>{"a/b", "a/bc", "b", "b-c", "c", "c.d/e"}));
    EXPECT_TRUE(pending.empty());
    // The root covers every other path, so "a" disappears into it.
    pending = {"", "a"};
    watcher::flush("t", pending, full, sinks);
    EXPECT_EQ(got[1].paths, (std::vector<std::string>{""}));
    watcher::flush("t", pending, full, sinks);  // nothing pending: nothing handed over
    // A full batch for a team without a sink is dropped without an error, so the count stays at
    // two.
    watcher::flush("nobody", pending, full = true, sinks);
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(DriveWatcherTest, BurstGivesOneBatchAfterTheQuietTime) {
    // The longest wait and the path limit are far out of reach here, so only 700 ms without events
    // can end the batch. The quiet time must exceed the gaps between the writes, or the burst
    // would be split.
    start({std::chrono::milliseconds(700), 60s, 10'000});
    fs::create_directories(dir_ / ".quorvy/tmp");
    fs::create_directories(dir_ / "a/b");
    for (int i = 0; i < 5; ++i) {
        write(dir_ / "a/b/c.txt", std::to_string(i));
        write(dir_ / "a/b/.c.txt.swp", "x");
        write(dir_ / ".quorvy/tmp/dl-x", "x");
    }
    write(dir_ / "a/b", "");  // a folder can't be opened as a file: only its events count
    auto batches = got_.wait_for(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_FALSE(batches[0].rescan_all);
    // "a" was created in the root; everything below it is covered by it.
    EXPECT_EQ(batches[0].paths, (std::vector<std::string>{"a"}));
    // Now "a" already exists, so no creation event covers the change and the batch names the file
    // itself.
    write(dir_ / "a/b/c.txt", "again");
    batches = got_.wait_for(2);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1].paths, (std::vector<std::string>{"a/b/c.txt"}));
}

TEST_F(DriveWatcherTest, SteadyStreamIsHandedOverAtTheLongestWait) {
    // Writes 100 ms apart never leave 30 s of quiet, so a batch can come only from the 1.5 s
    // limit. Two batches show that the limit starts again after a delivery.
    start({std::chrono::seconds(30), std::chrono::milliseconds(1500), 10'000});
    const auto began = std::chrono::steady_clock::now();
    // Writes never pause for the quiet time; batches still come at the longest wait.
    while (got_.now().size() < 2 && std::chrono::steady_clock::now() - began < 60s) {
        write(dir_ / "f.txt", "x");
        std::this_thread::sleep_for(100ms);
    }
    auto batches = got_.now();
    ASSERT_GE(batches.size(), 2u);
    // Many writes to one file collapse into a single path.
    EXPECT_EQ(batches[0].paths, (std::vector<std::string>{"f.txt"}));
}

TEST_F(DriveWatcherTest, TooManyPathsGiveAFullBatchAndStopDropsPending) {
    // Eleven files exceed the limit of ten. The batch then gives up on single paths and names the
    // root with rescan_all set. The 1.5 s quiet time also leaves room below to stop the watcher
    // before late.txt is handed over.
    start({std::chrono::milliseconds(1500), 60s, 10});
    for (int i = 0; i < 11; ++i) write(dir_ / ("f" + std::to_string(i)), "x");
    auto batches = got_.wait_for(1);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_TRUE(batches[0].rescan_all);
    EXPECT_EQ(batches[0].paths, (std::vector<std::string>{""}));

    write(dir_ / "late.txt", "x");
    watchers_->clear();  // stops with the change still pending
    // The sleep outlasts the 1.5 s quiet time, so a pending batch that survived the stop would
    // have arrived by now.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(got_.now().size(), 1u);
}

TEST_F(DriveWatcherTest, SetKeepsMatchingWatchersAndReportsMissingRoots) {
    start({});
    // The trailing slash still names the same root, so t1 is accepted, and the missing root of t2
    // is reported without costing t1 its watcher.
    auto failed = watchers_->set({{"t1", fs::path(dir_.path().string() + "/")}, {"t2", dir_ / "missing"}}, sinks_);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], (std::pair<std::string, std::string>{"t2", "root_missing"}));
    EXPECT_EQ(watchers_->size(), 1u);
    // set takes the complete wanted list, so an empty one stops the watchers that remain.
    watchers_->set({}, sinks_);
    EXPECT_EQ(watchers_->size(), 0u);
}

// ---- sign-out ----------------------------------------------------------------------

TEST(DriveSignout, OfflineRemoteFailsEverything) {
    signout::Offline offline;
    auto control = remote::Control::defaults();
    std::vector<team_files::transfer::TransferError> errors;
    // Changes, transfers and edits are tried alike, and they must fail with the same code and text
    // whatever ids they are given.
    errors.push_back(offline.changes(0).error());
    errors.push_back(offline.download("v", "/tmp/x", control).error());
    errors.push_back(offline.create_folder(std::nullopt, "n").error());
    errors.push_back(offline.move_node("n", std::nullopt, std::nullopt).error());
    errors.push_back(offline.trash("unknown").error());
    errors.push_back(offline.store_copy("u", "n", std::nullopt, control).error());
    for (const auto& e : errors) {
        EXPECT_EQ(e.code(), "network");
        EXPECT_EQ(e.text, "signed_out");
    }
}

TEST(DriveSignout, UnchangedFilesGoEditedOnesMoveToLostAccess) {
    TempDir account, home;
    // An account without settings has no drive folders: the result is a count of zero, not a
    // failure.
    EXPECT_EQ(signout::remove_folders(account.path(), home.path()).folders, 0u);  // no settings

    const auto root = home / "Quorvy Drive/Teams/Design";
    write(root / "same.txt", "abc");
    write(root / "edited.txt", "abc");
    write(root / "new.txt", "fresh");
    // Cuts the time to whole milliseconds, the unit stored in the base entry: 1 s and 234'567'890
    // ns gives 1234.
    auto mtime_ms = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    };
    {
        // The connection is closed at the end of this block, before the leave pass works on the
        // same account folder.
        auto conn = sync::open_sync_db(account / "quorvy.db");
        ASSERT_TRUE(conn) << conn.error();
        // Both files are recorded as synced with their present size of 3 and time, so this must
        // run before edited.txt is changed. new.txt gets no record, which marks it as never
        // uploaded.
        for (auto [id, name] : {std::pair{"n1", "same.txt"}, std::pair{"n2", "edited.txt"}}) {
            model::BaseEntry b{id, std::nullopt, name, model::Kind::File, "v1", 3, mtime_ms(root / name), std::nullopt, std::nullopt};
            ASSERT_TRUE(state::put_base(*conn, "t1", b));
            ASSERT_TRUE(state::upsert_remote(*conn, "t1", {id, std::nullopt, name, model::Kind::File, "v1", 3, true}));
        }
    }
    // The size goes from 3 to 8 bytes, so the edit shows even if it falls within the same
    // millisecond as the recorded time.
    write(root / "edited.txt", "changed!");

    settings::DriveSettings s;
    s.teams["t1"] = {"Design", true, root, false, {}};
    // A disabled team and one without a root are passed over: they appear neither in the folder
    // count nor in unfinished.
    s.teams["t2"] = {"Off", false, home / "elsewhere", false, {}};
    s.teams["t3"] = {"Unplaced", true, std::nullopt, false, {}};
    ASSERT_TRUE(settings::save_to(account / "team-drive/settings.json", s));

    auto removed = signout::remove_folders(account.path(), home.path());
    // Only same.txt still matches its record and is deleted. The edited file and the new one exist
    // nowhere else in that form, so both are kept by moving them to Lost access under the team's
    // label.
    EXPECT_EQ(removed.folders, 1u);
    EXPECT_EQ(removed.files_deleted, 1u);
    EXPECT_EQ(removed.files_kept, 2u);
    EXPECT_TRUE(removed.unfinished.empty());
    EXPECT_FALSE(fs::exists(root / "same.txt"));
    const auto lost = home / "Quorvy Drive/Lost access/Design";
    EXPECT_EQ(read(lost / "edited.txt"), "changed!");
    EXPECT_EQ(read(lost / "new.txt"), "fresh");
}

// The drive folder was swapped for a link into the account folder before the
// sign-out (a local process, or a user's mistake): the leave pass checks the
// root as a pass does and leaves that team untouched, with the chosen root
// and with a settings file from before roots were kept by device and inode.
TEST(DriveSignout, ARootSwappedForALinkIntoTheAccountIsLeftAlone) {
    for (const bool kept : {true, false}) {
        SCOPED_TRACE(kept ? "root kept by device and inode" : "root by name only");
        TempDir account, home;
        const auto root = home / "Quorvy Drive/Teams/Design";
        write(root / "mine.txt", "user's");
        settings::DriveSettings s;
        s.teams["t1"] = {"Design", true, root, false, {}};
        if (kept) {
            // The identity must be taken while the real folder still stands at the name. In the
            // other round the settings hold just the path, and the link itself has to be the
            // reason to refuse.
            auto chosen = fs_guard::choose_root(root, {});
            ASSERT_TRUE(chosen) << chosen.error();
            s.teams["t1"].root_check = *chosen;
        }
        ASSERT_TRUE(settings::save_to(account / "team-drive/settings.json", s));
        { ASSERT_TRUE(sync::open_sync_db(account / "quorvy.db")); }
        write(account / "notes/private.txt", "account data");
        // Records names and contents before the pass. The database files are left out because
        // opening the database may change them or add files beside it.
        std::map<std::string, std::string> before;
        for (const auto& e : fs::recursive_directory_iterator(account.path()))
            if (e.is_regular_file() && !e.path().filename().string().starts_with("quorvy.db"))
                before[e.path().string()] = read(e.path());

        // The user's folder survives under another name while the team's root now leads into the
        // account folder. A pass that followed the link would take the notes there for unsynced
        // files and move them away.
        fs::rename(root, home / "away");
        fs::create_directory_symlink(account.path(), root);
        auto removed = signout::remove_folders(account.path(), home.path());
        EXPECT_EQ(removed.folders, 0u);
        EXPECT_EQ(removed.unfinished, (std::vector<std::string>{"t1"}));
        std::map<std::string, std::string> after;
        for (const auto& e : fs::recursive_directory_iterator(account.path()))
            if (e.is_regular_file() && !e.path().filename().string().starts_with("quorvy.db"))
                after[e.path().string()] = read(e.path());
        // Comparing whole maps catches a file that was removed, added or altered.
        EXPECT_EQ(after, before);
        EXPECT_TRUE(fs::exists(account / "quorvy.db"));
        EXPECT_FALSE(fs::exists(home / "Quorvy Drive/Lost access"));
        EXPECT_EQ(read(home / "away/mine.txt"), "user's");
    }
}

// A settings entry from before roots were kept by device and inode names a
// drive folder that is now a link to another folder of the user, which holds
// a file of the same name and size as one the drive synced and one of its
// own. The leave pass refuses that root: nothing of the other folder goes,
// moves to "Lost access" or is removed.
TEST(DriveSignout, ARootByNameThatIsALinkToAnotherFolderLosesNothing) {
    TempDir account, home;
    const auto root = home / "Quorvy Drive/Teams/Design";
    const auto other = home / "Projects";
    // This file will match the synced record in size and time, so a pass that followed the link
    // would delete it as unchanged. keep.txt has no record and would be moved to Lost access.
    write(other / "synced.txt", "abc");
    write(other / "keep.txt", "the user's own");
    fs::create_directories(root.parent_path());
    fs::create_directory_symlink(other, root);
    struct stat st {};
    ASSERT_EQ(::stat((other / "synced.txt").c_str(), &st), 0);
    {
        auto conn = sync::open_sync_db(account / "quorvy.db");
        ASSERT_TRUE(conn) << conn.error();
        // The time is read from the file itself, so the record matches it exactly and only the
        // refusal of the root can save the file.
        const std::int64_t mtime = std::int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        model::BaseEntry b{"n1", std::nullopt, "synced.txt", model::Kind::File, "v1", 3, mtime, std::nullopt, std::nullopt};
        ASSERT_TRUE(state::put_base(*conn, "t1", b));
        ASSERT_TRUE(state::upsert_remote(*conn, "t1", {"n1", std::nullopt, "synced.txt", model::Kind::File, "v1", 3, true}));
    }
    settings::DriveSettings s;
    s.teams["t1"] = {"Design", true, root, false, {}};
    ASSERT_TRUE(settings::save_to(account / "team-drive/settings.json", s));

    auto removed = signout::remove_folders(account.path(), home.path());
    EXPECT_EQ(removed.folders, 0u);
    // The refused team is reported by its id, so the caller can tell that its folder was not dealt
    // with.
    EXPECT_EQ(removed.unfinished, (std::vector<std::string>{"t1"}));
    EXPECT_EQ(read(other / "synced.txt"), "abc");
    EXPECT_EQ(read(other / "keep.txt"), "the user's own");
    EXPECT_FALSE(fs::exists(home / "Quorvy Drive/Lost access"));
    // The link is left in place as well, not just the folder behind it.
    EXPECT_TRUE(fs::is_symlink(root));
}

}  // namespace
}  // namespace quorvy::team_drive
