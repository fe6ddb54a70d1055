// The per-team worker on its own thread against the stand-in team storage:
// the first pass, wakes during a pass, a failed pull that keeps its relist,
// a drop during a download, and the end after leaving the team.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "fs_guard/fs_guard.hpp"
#include "team_drive/device_fixture.hpp"
#include "team_files/transfer_fixture.hpp"

namespace quorvy::team_drive {
namespace {

namespace fs = std::filesystem;
using Json = common::json::Json;
namespace tr = team_files::transfer;
using testing::Device;

// The outcomes the worker reported, in order.
class Recorder {
public:
    // Stores the outcome and picks the hook under the lock, then runs the hook without it, because
    // a hook that called back into the recorder would otherwise deadlock. A waiter already asleep
    // is notified after the hook; one that arrives later may see the outcome while the hook still
    // runs.
    void add(const pass::PassOutcome& o) {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            outcomes_.push_back(o);
            // The size is read after the push, so hook numbers start at 1 like the pass numbers in
            // wait_for().
            if (auto h = hooks_.find(outcomes_.size()); h != hooks_.end()) hook = h->second;
        }
        if (hook) hook();
        ready_.notify_all();
    }
    // Runs on the worker thread right after pass n was reported.
    void after(std::size_t n, std::function<void()> hook) {
        // Replaces an earlier hook for the same number. A hook set for a pass that was already
        // reported does not run, since the count has moved past it.
        std::lock_guard lock(mutex_);
        hooks_[n] = std::move(hook);
    }
    // Returns at once for a pass already reported. The outcome is copied out under the lock, since
    // the vector may grow and move its elements. After 90 seconds it throws, which ends the test
    // with the number of the missing pass.
    pass::PassOutcome wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        const bool got = ready_.wait_for(lock, std::chrono::seconds(90), [&] { return outcomes_.size() >= n; });
        if (!got) throw std::runtime_error("no pass " + std::to_string(n));
        return outcomes_[n - 1];
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return outcomes_.size();
    }

private:
    // Guards the outcomes and the hooks, which the worker thread and the test thread both touch.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<pass::PassOutcome> outcomes_;
    std::map<std::size_t, std::function<void()>> hooks_;
};

// A failed pass counts as 0 uploads, so a test that expects 0 has to check first that the pass
// succeeded.
std::size_t uploads_in(const pass::PassOutcome& o) {
    if (!o) return 0;
    return static_cast<std::size_t>(std::count_if(o->report.done.begin(), o->report.done.end(),
                                                  [](const auto& a) { return a.template as<actions::Action::Upload>(); }));
}

class Worker : public quorvy::testing::StandInSuite<false> {
protected:
    void SetUp() override {
        StandInSuite::SetUp();
        d = std::make_unique<Device>(storage(), "tok-alice", "Ana", "/tmp");
        // Retries after a failure come within 50 ms, so tests can wait for the next pass without
        // waking the worker. The idle wait is left alone, which keeps unasked passes out of the
        // counts.
        d->config().failed_wait = std::chrono::milliseconds(50);
        d->config().short_wait = std::chrono::milliseconds(50);
    }
    void TearDown() override {
        // The order matters: dropping the runner ends and joins its thread, which uses the
        // device's folder and remote. The device goes next and the storage server it talks to
        // last.
        runner.reset();
        d.reset();
        StandInSuite::TearDown();
    }
    // A team that is not empty, so that a pull after the first reads the feed.
    void seed() { ASSERT_TRUE(api().create_folder(std::nullopt, "seed")); }
    // Hands the configuration over to the runner, so tests change it before this call. The runner
    // gets a database connection of its own, moved in, and does not share the one the test reads
    // through d->conn().
    void start() {
        auto conn = sync::open_sync_db(d->root().parent_path() / "quorvy.db");
        ASSERT_TRUE(conn) << conn.error();
        // The callback runs on the worker thread, which is why the recorder locks.
        auto r = runner::DriveRunner::start(d->config(), std::move(*conn), d->remote_ptr(),
                                            [this](const pass::PassOutcome& o) { passes.add(o); });
        ASSERT_TRUE(r) << r.error();
        runner = std::move(*r);
    }
    // Drops the result of send(). Tests that need to know whether the worker still accepts
    // messages call send() themselves.
    void wake(runner::Wake w) const { runner->send({std::move(w)}); }

    std::unique_ptr<Device> d;
    Recorder passes;
    // Declared last and so destroyed first, before the recorder that its callback writes to.
    std::unique_ptr<runner::DriveRunner> runner;
};

// Linux lists each thread of the process as a folder under /proc/self/task, and its comm file
// holds the thread's name.
std::vector<std::string> thread_names() {
    std::vector<std::string> out;
    for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream in(t.path() / "comm");
        std::string name;
        std::getline(in, name);
        out.push_back(name);
    }
    return out;
}

TEST_F(Worker, TheFirstPassRescansEverythingAndADeltaBeyondTheCursorRunsAnother) {
    d->write("a.txt", "a");
    d->write("sub/b.txt", "b");
    seed();
    start();
    const auto first = passes.wait_for(1);
    ASSERT_TRUE(first);
    // Two files were written. The folder sub is also new but is not created by an Upload action,
    // so it does not count.
    EXPECT_EQ(uploads_in(first), 2u);
    EXPECT_TRUE(first->pull.relisted);
    const auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "team-drive-sync"), names.end());

    // Read after the first pass has moved the cursor; since + 1 is then the lowest position that
    // still calls for a pass.
    const auto since = state::cursor(d->conn(), "team-1")->since;
    wake({runner::Wake::StorageDelta{since + 1}});
    const auto second = passes.wait_for(2);
    ASSERT_TRUE(second);
    // With a cursor in place the pull reads the change feed and does not list the team afresh.
    EXPECT_FALSE(second->pull.relisted);
    EXPECT_EQ(uploads_in(second), 0u) << "nothing pending: no rescan, nothing to do";
}

TEST_F(Worker, FiveBatchesDuringAPassGiveOnePassOverTheirUnion) {
    start();
    // The hook runs on the worker thread between two passes, so all five batches are queued before
    // the worker can take the next message. That makes the merge into one pass certain and not a
    // matter of timing.
    passes.after(1, [this] {
        auto sink = runner->local_sink();
        for (int i = 0; i < 5; ++i) {
            const std::string p = "f" + std::to_string(i) + ".txt";
            d->write(p, p);
            // Each batch names one dirty path, and false means that no full rescan is asked for.
            sink({{p}, false});
        }
    });
    ASSERT_TRUE(passes.wait_for(1));
    const auto second = passes.wait_for(2);
    EXPECT_EQ(uploads_in(second), 5u);
    // One first pass and one for the union of the batches; a pass per batch would give six.
    EXPECT_EQ(passes.count(), 2u);
}

TEST_F(Worker, AFailedPullKeepsTheRelistForTheNextPass) {
    seed();
    start();
    passes.after(1, [this] {
        // The fault is in place before the wake, so the pull of pass 2 is the one that meets the
        // 400 answer.
        storage().faults(Json::array({{{"match", {{"route", "changes"}}}, {"status", 400}, {"json", {{"error", "bad_request"}}}}}));
        wake({runner::Wake::AccessChanged{}});
    });
    ASSERT_TRUE(passes.wait_for(1));
    const auto failed = passes.wait_for(2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "bad_request");
    // Nothing wakes the worker here: pass 3 comes from the 50 ms failed wait.
    const auto retried = passes.wait_for(3);
    ASSERT_TRUE(retried);
    // The relist asked for by AccessChanged survived the failed pass. Pass 4 below shows that the
    // successful one used it up.
    EXPECT_TRUE(retried->pull.relisted);
    wake({runner::Wake::Rejoined{}});
    const auto plain = passes.wait_for(4);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->pull.relisted);
}

TEST_F(Worker, DroppingTheRunnerMidDownloadReturnsAfterThatPass) {
    upload_bytes(quorvy::testing::random_bytes_of(2 << 20, 3), "big.bin");
    auto throttle = std::make_shared<tr::control::Throttle>();
    // 2 MiB at 64 KiB per second takes about 32 seconds, so the download is still under way when
    // the runner is dropped.
    throttle->set_rate(64 * 1024);
    d->config().control.shared_throttle = throttle;
    std::mutex m;
    std::condition_variable cv;
    bool busy = false;
    d->config().busy = [&](std::uint64_t n) {
        std::lock_guard lock(m);
        // The flag is set once and not taken back, so the test cannot miss a short busy spell.
        if (n > 0) busy = true;
        cv.notify_all();
    };
    start();
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return busy; }));
    }
    // Returns after the thread has ended, so the count can be read directly and must be exactly 1.
    runner.reset();
    ASSERT_EQ(passes.count(), 1u);
    const auto pass = passes.wait_for(1);
    ASSERT_TRUE(pass);
    ASSERT_EQ(pass->report.failed.size(), 1u);
    // The cut-off download appears as a failed action inside a successful pass, and no partial
    // file is left at the final path.
    EXPECT_EQ(pass->report.failed[0].second, "cancelled");
    EXPECT_FALSE(fs::exists(d->at("big.bin")));
}

TEST_F(Worker, DroppingTheRunnerEndsAFeedCallToAHangingServer) {
    seed();
    // Every try of the feed would wait 65 s for its answer, past the 60 s limit of a call.
    storage().faults(Json::array({{{"match", {{"route", "changes"}}}, {"delay_ms", 65000}, {"times", 6}}}));
    auto config = d->config();
    // The same flag goes into the runner's configuration and into the remote, so that dropping the
    // runner can reach a call already waiting for its answer.
    config.control.cancel = std::make_shared<std::atomic<bool>>(false);
    auto remote = std::make_shared<remote_http::HttpRemote>(d->remote().api(), config.control.cancel);
    auto conn = sync::open_sync_db(d->root().parent_path() / "quorvy.db");
    ASSERT_TRUE(conn) << conn.error();
    auto started = runner::DriveRunner::start(config, std::move(*conn), remote,
                                              [this](const pass::PassOutcome& o) { passes.add(o); });
    ASSERT_TRUE(started) << started.error();
    runner = std::move(*started);
    // The first try is in progress once the server has taken one of the six.
    bool hanging = false;
    // Polls for up to 30 seconds (600 times 50 ms). The count falling from 6 to 5 shows that one
    // request has arrived and is being delayed.
    for (int i = 0; i < 600 && !hanging; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Json queued = storage().queued_faults();
        hanging = queued.size() == 1 && queued[0]["times"] == 5;
    }
    ASSERT_TRUE(hanging);
    // The drop runs on a second thread so that its length can be bounded. 30 seconds is well under
    // the 65 second delay, so finishing in time means that the call was cut short. The future also
    // joins that thread when it goes out of scope.
    auto dropped = std::async(std::launch::async, [this] { runner.reset(); });
    EXPECT_EQ(dropped.wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the runner waited for the feed call";
    storage().clear_faults();
}

TEST_F(Worker, AnAcceptedAnswerRunsAPassWithAFullRescan) {
    // Twelve files clear the minimum of ten below which an empty root is not held.
    for (int i = 0; i < 12; ++i) d->write("f" + std::to_string(i), std::to_string(i));
    start();
    passes.after(1, [this] {
        for (int i = 0; i < 12; ++i) fs::remove(d->at("f" + std::to_string(i)));
        // No paths but a full rescan: the worker has to find the twelve removals itself.
        runner->local_sink()({{}, true});
    });
    passes.after(2, [this] {
        // Copies the hold out of the shared slot; the lock is released at the end of this
        // statement, before the answer is sent.
        const auto hold = **runner->held()->lock();
        if (!hold) return;
        // The token ties the answer to this very hold.
        runner->send({guard::Answer::restore(hold->token)});
    });
    ASSERT_EQ(uploads_in(passes.wait_for(1)), 12u);
    const auto held = passes.wait_for(2);
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->hold);
    EXPECT_EQ(held->hold->reason, guard::HoldReason::RootEmpty);
    const auto restored = passes.wait_for(3);
    ASSERT_TRUE(restored);
    // Each of the twelve files is brought back by one action, and the file count on disk below
    // confirms it.
    EXPECT_EQ(restored->report.done.size(), 12u);
    EXPECT_FALSE(restored->hold);
    EXPECT_FALSE(**runner->held()->lock()) << "the next pass cleared the slot";
    EXPECT_EQ(d->files().size(), 12u);
}

TEST_F(Worker, AfterLeavingTheTeamTheThreadEnds) {
    d->write("a.txt", "a");
    start();
    ASSERT_TRUE(passes.wait_for(1));
    // Replaces the member list with one that lacks this device's user, so the next pass learns
    // that it is out of the team.
    storage().team("team-1", {"bob"});
    wake({runner::Wake::Rejoined{}});
    const auto left = passes.wait_for(2);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->left);
    // The channel closes with the thread; the drop then only joins.
    for (int i = 0; i < 600 && runner->send({runner::Wake{runner::Wake::Rejoined{}}}); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A refused send shows that the thread has ended. The messages sent while polling must not
    // have caused a third pass.
    EXPECT_FALSE(runner->send({runner::Wake{runner::Wake::Rejoined{}}}));
    runner.reset();
    EXPECT_EQ(passes.count(), 2u);
}

// The root swapped for a link into another folder after it was chosen: the
// next pass reads, uploads and removes nothing, and the worker stops with
// the text that names the folder.
TEST_F(Worker, AChangedRootStopsTheWorkerBeforeItReadsAnything) {
    d->write("a.txt", "a");
    // Keeps the identity of the real folder before the worker starts, so that a later pass has
    // something to compare the path with.
    auto chosen = fs_guard::choose_root(d->root(), {});
    ASSERT_TRUE(chosen) << chosen.error();
    d->config().stored_root = *chosen;
    start();
    ASSERT_TRUE(passes.wait_for(1));
    // Taken as the baseline: any upload begun after the swap would raise this number.
    const auto uploads = storage().requests("start").size();
    EXPECT_EQ(uploads, 1u);

    const fs::path other = d->root().parent_path() / "other";
    testing::write_text(other / "secret.txt", "not the drive's");
    // The configured path stays the same but now leads to another folder, so comparing path names
    // alone would not notice it.
    fs::rename(d->root(), d->root().string() + ".away");
    fs::create_directory_symlink(other, d->root());
    // Asks for a full rescan, which would index and upload secret.txt if the root were not checked
    // first.
    runner->local_sink()(watcher::DirtyBatch{{}, true});
    const auto changed = passes.wait_for(2);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, pass::PassError::Kind::RootChanged);
    EXPECT_EQ(changed.error().code(), "root_changed");
    EXPECT_EQ(changed.error().message(), fs_guard::root_changed_text(d->root()));

    // The thread ends: no further pass, and the other folder stays as it was.
    for (int i = 0; i < 600 && runner->send({runner::Wake{runner::Wake::Rejoined{}}}); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(runner->send({runner::Wake{runner::Wake::Rejoined{}}}));
    EXPECT_EQ(passes.count(), 2u);
    EXPECT_EQ(storage().requests("start").size(), uploads);
    EXPECT_EQ(testing::inventory(other), (std::map<std::string, std::string>{{"secret.txt", "not the drive's"}}));
    // Removes the link and not the folder behind it, which frees the name for the real root to
    // move back.
    fs::remove(d->root());
    fs::rename(d->root().string() + ".away", d->root());
}

}  // namespace
}  // namespace quorvy::team_drive
