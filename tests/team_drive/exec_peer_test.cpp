// The executor's failure codes, one small fixture each, on a real drive
// folder against the stand-in team storage: local checks, a lying feed, a
// file that only root may read, a full disk, a cancel in the settle wait,
// a linked folder in the root and what was parked in the work folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "team_drive/device_fixture.hpp"
#include "team_drive/exec/exec.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;
namespace tr = team_files::transfer;
using actions::Action;
using testing::Device;
using Json = common::json::Json;

// A local process that keeps exchanging a folder of the drive with a link
// beside it (its name and ".swap") into another folder, for moments at a time;
// when stopped, everything is back in place.
class FolderSwapper {
public:
    // Both names are resolved against an open descriptor of the parent, so the exchanges stay in
    // that folder. The link must already exist when this is constructed, because an exchange needs
    // both names present and a failed call is ignored here.
    FolderSwapper(const fs::path& dir, std::string name)
        : dir_(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), name_(std::move(name)) {
        // Started in the body rather than the initializer list: by then the stop flag and the
        // counter, which the thread reads and writes, are initialised.
        thread_ = std::thread([this] {
            const std::string link = name_ + ".swap";
            // The flag is tested only between rounds. A stop request during the first sleep still
            // lets the second exchange run, which is what puts the folder back under its own name.
            while (!stop_.load(std::memory_order_relaxed)) {
                // Swapped for a moment, then in place a little longer, off
                // the processor both times so that the runs go on meanwhile.
                (void)::renameat2(dir_, name_.c_str(), dir_, link.c_str(), RENAME_EXCHANGE);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                (void)::renameat2(dir_, name_.c_str(), dir_, link.c_str(), RENAME_EXCHANGE);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                ++rounds_;
            }
        });
    }
    // The thread has to be joined before the descriptor is closed, since its loop passes that
    // descriptor to every exchange.
    ~FolderSwapper() {
        stop();
        ::close(dir_);
    }
    // Exchange returns the old value, so only the first call joins. Tests call this before
    // checking the disk and the destructor calls it again; a second join on the same thread would
    // throw.
    void stop() {
        if (!stop_.exchange(true)) thread_.join();
    }
    // Lets a test prove that the swapping thread got to run at all; a count of zero would make its
    // other checks meaningless.
    std::uint64_t rounds() const { return rounds_; }

private:
    int dir_;
    std::string name_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> rounds_{0};
    std::thread thread_;
};

class ExecCodes : public quorvy::testing::StandInSuite<false> {
protected:
    // The device is built on the base suite's storage, so it comes after the base set-up, and
    // TearDown drops it before the base goes.
    void SetUp() override {
        StandInSuite::SetUp();
        d = std::make_unique<Device>(storage(), "tok-alice", "Ana", "/tmp");
    }
    void TearDown() override {
        d.reset();
        StandInSuite::TearDown();
    }

    // The remote state is read from the database at each call, so an executor made after a sync
    // works with what that sync stored.
    std::expected<exec::Exec, std::string> make_exec() {
        return exec::Exec::create({"team-1", d->root(), d->lost(), "Ana", pass::today()}, d->conn(), d->remote(),
                                  d->config().control, d->index(), *state::load_remote(d->conn(), "team-1"));
    }
    // With the default settle time of zero the plan runs without a wait. An error of the run as a
    // whole fails the test and gives an empty report; failures of single actions are left in the
    // report for the caller to check.
    exec::Report run(const actions::Plan& plan, std::chrono::nanoseconds settle = {}) {
        auto ex = make_exec();
        EXPECT_TRUE(ex);
        auto r = ex->run(plan, settle);
        // The streamed error is evaluated only when the check fails, so error() is not called on a
        // result that holds a report.
        EXPECT_TRUE(r) << r.error();
        return r ? *r : exec::Report{};
    }
    // The code the single action failed with, "" when it succeeded.
    std::string code_of(const Action& a) {
        auto r = run({a});
        return r.failed.empty() ? "" : r.failed.front().second;
    }
    // Looks in the stored base, so the item must have been synced first. It compares the bare name
    // and not the path: "f0.txt" finds docs/f0.txt, and the first match wins if two folders hold
    // the same name.
    std::string node_of(const std::string& name) {
        const auto base = state::load_base(d->conn(), "team-1");
        for (const auto& b : *base)
            if (b.name == name) return b.node_id;
        return "unknown";
    }
    // Throws for a node that is not in the stored remote state; a node without a version, such as
    // a folder, gives an empty string.
    std::string version_of(const std::string& node) {
        return state::load_remote(d->conn(), "team-1")->nodes.at(node).version_id.value_or("");
    }
    // The file must exist, as the result is dereferenced unchecked.
    local_ops::Stamp stamp_of(const std::string& rel) { return *local_ops::stamp_at(d->at(rel), std::nullopt); }

    std::unique_ptr<Device> d;
};

TEST_F(ExecCodes, EachLocalCheckHasItsCode) {
    d->write("doc.txt", "synced");
    d->write("dir/inner.txt", "inner");
    d->sync_clean();
    const std::string doc = node_of("doc.txt");
    // Taken before any case runs. The first case then edits doc.txt, so the removal carries a
    // stamp that no longer fits the file and is refused.
    const auto synced = stamp_of("doc.txt");
    const actions::Parent root{actions::Parent::Root{}};

    struct Case {
        std::string what;
        std::function<void()> arrange;
        Action action;
        std::string code;
    };
    // The cases share one drive and run in this order, so what one leaves behind is there for the
    // next. The "reappeared" case relies on this: doc.txt is still on disk because the first case
    // refused to remove it. Stamps and versions in the actions are fixed when the list is built,
    // while the arrange steps run later.
    const std::vector<Case> cases = {
        {"edited before removal", [&] { d->write("doc.txt", "edited since"); },
         {Action::RemoveLocalFile{"doc.txt", doc, synced}}, "changed_locally"},
        {"a folder where a download goes", [&] { fs::create_directories(d->at("new")); },
         {Action::Download{doc, version_of(doc), "new", std::nullopt}}, "appeared_locally"},
        {"trashed but back on disk", [] {}, {Action::TrashRemote{doc, "doc.txt"}}, "reappeared"},
        {"moved in storage but gone here", [] {}, {Action::MoveRemote{root, doc, "x.txt", "gone.txt"}}, "moved_again"},
        {"no parent folder", [] {}, {Action::Download{doc, version_of(doc), "nowhere/doc.txt", std::nullopt}},
         "parent_missing"},
        {"parent not created in this pass", [&] { d->write("loose.txt", "loose"); },
         {Action::Upload{{actions::UploadTo::New{{actions::Parent::Created{"never"}}, "loose.txt", std::nullopt}},
                         "loose.txt"}},
         "parent_not_created"},
        {"node not in the tree", [] {}, {Action::MoveRemote{root, "n-unknown", "x", "doc.txt"}}, "not_in_tree"},
        {"upload of nothing", [] {}, {Action::Upload{{actions::UploadTo::New{root, "ghost", std::nullopt}}, "ghost"}},
         "missing"},
        {"folder still in use", [] {}, {Action::RemoveLocalFolder{"dir", std::nullopt}}, "not_empty"},
        {"a file where a folder goes", [&] { d->write("plain", "x"); }, {Action::CreateLocalFolder{doc, "plain"}},
         "exists"},
    };
    for (const auto& c : cases) {
        c.arrange();
        EXPECT_EQ(code_of(c.action), c.code) << c.what;
    }
    // The refused folder removal must not have emptied the folder on the way.
    EXPECT_EQ(d->read("dir/inner.txt"), "inner");

    // A file that changes after the settle snapshot is not uploaded.
    d->write("doc.txt", "synced");
    // The change comes from the plan itself: the download replaces doc.txt after the snapshot, so
    // the upload behind it meets a different file. The download's own stamp is taken after the
    // rewrite above, so it is accepted and just one failure remains.
    auto r = run({{Action::Download{doc, version_of(doc), "doc.txt", stamp_of("doc.txt")}},
                  {Action::Upload{{actions::UploadTo::Existing{doc, version_of(doc)}}, "doc.txt"}}});
    ASSERT_EQ(r.failed.size(), 1u);
    EXPECT_EQ(r.failed[0].second, "not_stable");
}

TEST_F(ExecCodes, ALyingFeedGivesSizeMismatch) {
    const auto up = upload_bytes(quorvy::testing::random_bytes_of(100), "x.bin");
    // Node and version ids are the real ones, so the content can be fetched; only the size is
    // false, 999 against the 100 bytes uploaded.
    const Json lying = {{"id", up.node_id}, {"kind", "file"}, {"name", "x.bin"}, {"permission", "edit"},
                        {"current_version", {{"id", up.version_id}, {"size", 999}}}, {"seq", 1}};
    storage().faults(Json::array({{{"match", {{"route", "changes"}}},
                                   {"json", {{"changes", Json::array({lying})}, {"max_seq", 1}, {"has_more", false}}}}}));
    auto r = d->sync();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->report.failed.size(), 1u);
    EXPECT_EQ(r->report.failed[0].second, "size_mismatch");
    EXPECT_FALSE(fs::exists(d->at("x.bin")));
    EXPECT_TRUE(fs::is_empty(d->root() / ".quorvy/tmp")) << "the fetched file is gone";
}

TEST_F(ExecCodes, AFileOnlyRootMayReadIsLockedForNobody) {
    d->write("secret.txt", "for root only");
    ::chmod(d->at("secret.txt").c_str(), 0);
    // Opens each folder from the drive up to, but not including, /tmp, so that the unprivileged
    // child can reach it. The loop ends only because the drive lies below /tmp.
    for (auto p = d->root(); p != "/tmp"; p = p.parent_path()) ::chmod(p.c_str(), 0777);
    // One level only: this opens the database and whatever else lies beside the drive, while
    // secret.txt inside the drive keeps mode 0 and stays the one obstacle.
    for (const auto& e : fs::directory_iterator(d->root().parent_path())) ::chmod(e.path().c_str(), 0777);
    const auto db = d->root().parent_path() / "quorvy.db";
    const Action upload{Action::Upload{{actions::UploadTo::New{{actions::Parent::Root{}}, "secret.txt", std::nullopt}},
                                       "secret.txt"}};
    // The statement runs in a child process, so giving up root there does not affect the later
    // tests. The group is changed first, because after the user is changed the right to do so is
    // gone. Each step has its own exit code: 2 for dropping rights, 3 for the database, 4 for
    // creating the executor, 5 for any result other than a single "locked".
    EXPECT_EXIT(
        {
            if (::setegid(65534) != 0 || ::seteuid(65534) != 0) std::_Exit(2);
            auto conn = sync::open_sync_db(db);
            if (!conn) std::_Exit(3);
            scan::LocalIndex index;
            auto ex = exec::Exec::create({"team-1", d->root(), d->lost(), "Ana", "2024-05-01"}, *conn, d->remote(),
                                         d->config().control, index, {});
            if (!ex) std::_Exit(4);
            auto r = ex->run({upload}, {});
            std::_Exit(r && r->failed.size() == 1 && r->failed[0].second == "locked" ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ExecCodes, AFullDiskStopsTheLaterActions) {
    if (::mount("tmpfs", d->root().c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
    // Unmounts on each way out of the test, a failed ASSERT included, and before TearDown drops
    // the device. MNT_DETACH lets it succeed even while something in the mount is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{d->root()};
    // 1 << 20 is 1048576 bytes, four times the 262144 bytes of the mount, so this download cannot
    // fit whatever else is there.
    upload_bytes(quorvy::testing::random_bytes_of(1 << 20, 7), "big.bin");
    for (int i = 0; i < 4; ++i) upload_bytes(quorvy::testing::random_bytes_of(10, i), "small" + std::to_string(i));
    auto r = d->sync();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->report.stop, std::optional<std::string>("disk_full"));
    bool seen = false;
    for (const auto& [a, code] : r->report.failed) {
        // The flag is set after this check, so the disk_full entry itself is exempt and each later
        // one must be "stopped". Failures listed before it may carry other codes.
        if (seen) EXPECT_EQ(code, "stopped") << actions::reported_path(a);
        seen = seen || code == "disk_full";
    }
    EXPECT_TRUE(seen);
    EXPECT_FALSE(fs::exists(d->at("big.bin")));
}

TEST_F(ExecCodes, ACancelInTheSettleWaitWritesNothing) {
    d->write("a.txt", "a");
    d->write("b.txt", "b");
    // Indexing both files first puts their rows into the count below, so a row added or dropped by
    // the run would show as a difference.
    ASSERT_TRUE(d->index().refresh(d->root(), {""}));
    const auto before = *d->conn().query_int("SELECT count(*) FROM team_drive_local");
    const actions::Parent root{actions::Parent::Root{}};
    // Sets the flag after 200 ms, far inside the 120 second settle time given to the run.
    std::thread cancel([flag = d->config().control.cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flag->store(true);
    });
    // Three different kinds of action, one of which only reports a problem: after a cancel even
    // that one counts as failed and does not reach the problem list.
    auto r = run({{Action::Upload{{actions::UploadTo::New{root, "a.txt", std::nullopt}}, "a.txt"}},
                  {Action::Problem{"b.txt", actions::Problem::read_only()}},
                  {Action::RemoveLocalFile{"b.txt", std::nullopt, stamp_of("b.txt")}}},
                 std::chrono::seconds(120));
    // Joined before the first ASSERT, which returns from the test when it fails; destroying a
    // thread that is still joinable would end the whole program.
    cancel.join();
    ASSERT_EQ(r.failed.size(), 3u);
    for (const auto& [a, code] : r.failed) EXPECT_EQ(code, "cancelled");
    EXPECT_TRUE(r.done.empty());
    EXPECT_TRUE(r.problems.empty());
    EXPECT_TRUE(fs::exists(d->at("b.txt")));
    EXPECT_EQ(*d->conn().query_int("SELECT count(*) FROM team_drive_local"), before);
    EXPECT_TRUE(storage().requests("start").empty());
}

TEST_F(ExecCodes, ALinkedFolderInTheRootGetsNothing) {
    const auto outside = testing::make_temp_dir("/tmp", "quorvy-drive-outside");
    fs::create_directory_symlink(outside, d->at("link"));
    auto folder = api().create_folder(std::nullopt, "link");
    ASSERT_TRUE(folder);
    quorvy::testing::write_file(work("inside.txt"), {'x'});
    ASSERT_TRUE(tr::upload::upload_file(api(), work("inside.txt"), tr::wire::NewFile{folder->id, "inside.txt"},
                                        quorvy::testing::fast_control()));
    // The second pass starts from what the first one stored. It must give the same two failures,
    // and not take the items that are missing here for local deletions to be trashed in storage.
    for (int pass = 0; pass < 2; ++pass) {
        auto r = d->sync();
        ASSERT_TRUE(r);
        std::map<std::string, std::string> failed;
        for (const auto& [a, code] : r->report.failed) failed[std::string(actions::reported_path(a))] = code;
        // The folder fails because the link holds its name, and the file inside then has no real
        // folder to go into.
        EXPECT_EQ(failed, (std::map<std::string, std::string>{{"link", "exists"}, {"link/inside.txt", "parent_missing"}}));
    }
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(storage().requests("trash").empty());
    fs::remove_all(outside);
}

TEST_F(ExecCodes, ALinkedWorkFolderIsNeverWrittenThrough) {
    const auto outside = testing::make_temp_dir("/tmp", "quorvy-drive-outside");
    // The target already has a "tmp" folder, the name the drive uses in its work folder, so
    // writing through the link would find a place ready.
    testing::write_text(outside / "tmp" / "keep.txt", "not the drive's");
    fs::create_directory_symlink(outside, d->root() / ".quorvy");
    upload_bytes(quorvy::testing::random_bytes_of(10), "remote.txt");
    auto r = d->sync();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->report.failed.size(), 1u);
    EXPECT_EQ(r->report.failed[0].second, "missing");
    // Compares names and contents together, so an added, removed or altered file would each be
    // noticed.
    EXPECT_EQ(testing::inventory(outside), (std::map<std::string, std::string>{{"tmp/keep.txt", "not the drive's"}}));
    fs::remove_all(outside);
}

// A local process keeps swapping a folder of the drive for a link into the
// account's folder while files are downloaded into it: each download lands in
// the drive's folder or fails, and nothing reaches the account's.
TEST_F(ExecCodes, DownloadsRacedByAFolderSwappedForALinkLandNowhereElse) {
    const auto account = testing::make_temp_dir("/tmp", "quorvy-drive-account");
    testing::write_text(account / "keep.txt", "account data");
    d->write("docs/seed.txt", "seed");
    d->sync_clean();
    const std::string docs = node_of("docs");
    std::vector<std::pair<std::string, std::string>> files;  // node, version
    for (int i = 0; i < 4; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        const std::string text = "team file " + std::to_string(i) + "\n";
        quorvy::testing::write_file(work(name), quorvy::testing::Bytes(text.begin(), text.end()));
        auto up = tr::upload::upload_file(api(), work(name), tr::wire::NewFile{docs, name}, quorvy::testing::fast_control());
        ASSERT_TRUE(up);
    }
    // Brings the four uploads into the stored base and remote state, where node_of and version_of
    // look them up.
    d->sync_clean();
    for (int i = 0; i < 4; ++i) {
        const std::string node = node_of("f" + std::to_string(i) + ".txt");
        files.emplace_back(node, version_of(node));
    }
    fs::create_directory_symlink(account, d->at("docs.swap"));
    std::size_t done = 0;
    std::map<std::string, int> codes;
    FolderSwapper racer(d->root(), "docs");
    // 40 rounds of four files make 160 downloads, from docs/r0-0.txt to docs/r39-3.txt. Each name
    // is new, so no download expects an existing file and none depends on how an earlier one
    // ended.
    for (int round = 0; round < 40; ++round) {
        actions::Plan plan;
        for (std::size_t i = 0; i < files.size(); ++i)
            plan.push_back({Action::Download{files[i].first, files[i].second,
                                             "docs/r" + std::to_string(round) + "-" + std::to_string(i) + ".txt",
                                             std::nullopt}});
        const auto r = run(plan);
        done += r.done.size();
        // Any failure code is accepted, since the outcome depends on when the swap happens; the
        // tally only serves the message below.
        for (const auto& [a, code] : r.failed) ++codes[code];
    }
    racer.stop();
    EXPECT_GT(racer.rounds(), 0u);
    std::string seen;
    for (const auto& [code, n] : codes) seen += " " + code + " " + std::to_string(n);
    EXPECT_GT(done, 0u) << "no download went through, so nothing was raced; failures:" << seen;
    EXPECT_EQ(testing::inventory(account), (std::map<std::string, std::string>{{"keep.txt", "account data"}}));
    // After the stop this name is the link again, and remove deletes the link itself without
    // following it.
    fs::remove(d->at("docs.swap"));
    fs::remove_all(account);
}

// The same swap while files move into a lost-access folder on another file
// system (copied there, then deleted): only the drive's files move.
TEST_F(ExecCodes, LostAccessCopiesRacedByAFolderSwappedForALinkTakeNothingElse) {
    const auto lost = testing::make_temp_dir("/dev/shm", "quorvy-drive-lost");
    struct stat a {}, b {};
    ASSERT_EQ(::stat(d->root().c_str(), &a), 0);
    ASSERT_EQ(::stat(lost.c_str(), &b), 0);
    // A rename cannot cross file systems, so two different devices force the copy and delete that
    // this test is about. On one file system it would prove nothing.
    if (a.st_dev == b.st_dev) {
        fs::remove_all(lost);
        GTEST_SKIP() << "the drive and /dev/shm are one file system";
    }
    const auto account = testing::make_temp_dir("/tmp", "quorvy-drive-account");
    constexpr int kFiles = 150;
    std::map<std::string, std::string> account_files;
    // The account holds the same names, m0.txt to m149.txt, that the drive's files get. A move
    // that followed the link would therefore find a file to take, recognisable by its text.
    for (int i = 0; i < kFiles; ++i) account_files["m" + std::to_string(i) + ".txt"] = "account data";
    account_files["sub/m.txt"] = "account data";
    for (const auto& [rel, text] : account_files) testing::write_text(account / rel, text);
    fs::create_directories(d->at("docs"));
    fs::create_directory_symlink(account, d->at("docs.swap"));
    // The test writes through the real folder's descriptor, never its name.
    const int docs = ::open(d->at("docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(docs, 0);
    // Each name is created once, as O_EXCL refuses an existing file. A failed ASSERT leaves only
    // this lambda, not the test.
    auto put = [&](const std::string& name) {
        const int fd = ::openat(docs, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(::write(fd, "drive", 5), 5);
        ::close(fd);
    };
    std::size_t done = 0;
    FolderSwapper racer(d->root(), "docs");
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "m" + std::to_string(i) + ".txt";
        put(name);
        // Built directly instead of through make_exec, which would use the device's own
        // lost-access folder and not the one on the other file system.
        auto ex = exec::Exec::create({"team-1", d->root(), lost, "Ana", pass::today()}, d->conn(), d->remote(),
                                     d->config().control, d->index(), *state::load_remote(d->conn(), "team-1"));
        ASSERT_TRUE(ex);
        auto r = ex->run({{Action::MoveToLostAccess{"docs/" + name, std::nullopt}}}, {});
        ASSERT_TRUE(r);
        done += r->done.size();
    }
    racer.stop();
    ::close(docs);
    EXPECT_GT(racer.rounds(), 0u);
    EXPECT_GT(done, 0u) << "no move went through, so nothing was raced";
    EXPECT_EQ(testing::inventory(account), account_files);
    // Not every move has to succeed, but whatever arrived must hold the drive's text and not the
    // account's.
    for (const auto& [rel, text] : testing::inventory(lost)) EXPECT_EQ(text, "drive") << rel;
    fs::remove(d->at("docs.swap"));
    fs::remove_all(account);
    fs::remove_all(lost);
}

TEST_F(ExecCodes, ParkedItemsComeBack) {
    d->write("p.txt", "parked");
    d->write("docs/a.txt", "a");
    d->sync_clean();
    // Parked by a move that nothing follows: back in place, and indexed.
    auto r = run({{Action::MoveLocal{"p.txt", ".quorvy/moving/p.txt", node_of("p.txt"), false}}});
    EXPECT_TRUE(r.failed.empty());
    EXPECT_EQ(d->read("p.txt"), "parked");
    EXPECT_TRUE(d->index().entries.contains("p.txt"));
    EXPECT_TRUE(fs::is_empty(d->root() / ".quorvy/moving"));

    // Found at a worker's start: to the base entry's place by file id, else
    // to the root, beside what is there.
    fs::rename(d->at("docs/a.txt"), d->root() / ".quorvy/moving/x1");
    // This file has no base entry and its name is taken in the root, so it must come back as "p
    // (2).txt". The one above is named x1, which says nothing of its origin; a rename keeps the
    // file id, and that leads it back to docs/a.txt.
    d->write(".quorvy/moving/p.txt", "a stranger");
    EXPECT_EQ(exec::recover_parked(d->root(), *state::load_base(d->conn(), "team-1")), 2u);
    EXPECT_EQ(d->read("docs/a.txt"), "a");
    EXPECT_EQ(d->read("p (2).txt"), "a stranger");
    // The recovery must not overwrite the file that already had the name.
    EXPECT_EQ(d->read("p.txt"), "parked");
}

}  // namespace
}  // namespace quorvy::team_drive
