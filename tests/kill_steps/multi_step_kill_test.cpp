// Every multi-step write of the program, killed with SIGKILL at each of its
// steps in a child process, then started again: nothing is lost and the next
// start finishes or undoes the write. The writes and their code live in
// multi_step_child; the steps are the ones each write passes (common::step).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ftp/ftp_peers.hpp"
#include "ssh_term/sshd_peer.hpp"
#include "standins/team_storage/standin.hpp"
#include "support/time_scale.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How long one child may take to print its next output or to end.
constexpr auto kChildLimit = 120s;

struct Ran {
    int status = -1;
    std::string out;
};

class Child {
public:
    explicit Child(std::vector<std::string> args) {
        args.insert(args.begin(), QUORVY_MULTI_STEP_CHILD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        from_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (from_ >= 0) ::close(from_);
    }
    // The next line, empty once the child ended or when it printed none
    // within the limit (then it is killed).
    std::string line() {
        const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(kChildLimit);
        while (read_some(until) && pending_.find('\n') == std::string::npos) {
        }
        const auto end = pending_.find('\n');
        std::string s = pending_.substr(0, end);
        pending_.erase(0, end == std::string::npos ? end : end + 1);
        return s;
    }
    // Everything it prints until it ends; a child still running after the limit is killed.
    Ran finish() {
        Ran r;
        const auto until = std::chrono::steady_clock::now() + quorvy::testing::scaled(kChildLimit);
        while (read_some(until)) {
        }
        if (!eof_) {
            ADD_FAILURE() << "a child ran past " << quorvy::testing::scaled(kChildLimit).count() << " ms; killed";
            kill();
        }
        r.out = std::move(pending_);
        if (pid_ > 0) ::waitpid(pid_, &r.status, 0);
        pid_ = -1;
        return r;
    }
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    // Appends what the child printed next; false once it closed its output
    // or nothing came before until.
    bool read_some(std::chrono::steady_clock::time_point until) {
        if (from_ < 0 || eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd p{from_, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0) return errno == EINTR;
        if (ready == 0) return false;
        char buf[4096];
        const ssize_t n = ::read(from_, buf, sizeof buf);
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) {
            eof_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int from_ = -1;
    bool eof_ = false;
    std::string pending_;
};

Ran run(std::vector<std::string> args) { return Child(std::move(args)).finish(); }
bool exited_ok(const Ran& r) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}

fs::path temp_dir(const char* under) {
    std::string tmpl = std::string(under) + "/quorvy-kill-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

bool same_file_system(const fs::path& a, const fs::path& b) {
    struct stat sa{}, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// A fresh pair of folders for one run, gone afterwards.
struct Folders {
    fs::path dir = temp_dir("/tmp"), other = temp_dir("/dev/shm");
    ~Folders() {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::remove_all(other, ec);
    }
};

// The temporary files of our writes under dir, by their names.
std::string leftovers(const fs::path& dir) {
    static const std::regex ours(R"((\.tmp-\d+-\d+|^\..+\.\d+\.\d+\.tmp|\.keyparams\.tmp|\.rewrite-tmp(-journal|-wal|-shm)?|\.json\.tmp|\.quorvy-tmp|\.installing-\d+|^\.[0-9a-f]{32}\.part)$)");
    std::string out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec))
    {
        if (std::regex_search(it->path().filename().string(), ours)) out += " " + it->path().lexically_relative(dir).string();
    }
    return out;
}

// The writes that pass steps in the code: the part of each step name before its dot.
std::set<std::string> writes_in_source() {
    std::set<std::string> out;
    const std::regex step(R"(kStep\w+\s*=\s*"([a-z-]+)\.)");
    for (const auto& e : fs::recursive_directory_iterator(fs::path(QUORVY_SOURCE_DIR_PATH) / "src")) {
        if (!e.is_regular_file() || (e.path().extension() != ".hpp" && e.path().extension() != ".cpp")) continue;
        std::ifstream in(e.path());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), step), end; it != end; ++it) out.insert((*it)[1]);
    }
    return out;
}

// The peers of the remote rows, for every child of this run: sshd, vsftpd
// (plain FTP) and the team storage's stand-in, its user and team made.
class WithSshd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sshd_ = new quorvy::ssh_term::test::Sshd();
        ::setenv("QUORVY_KILL_SSHD_PORT", std::to_string(sshd_->port()).c_str(), 1);
        ftpd_ = new quorvy::ftp::test::ScriptPeer("vsftpd.sh", {"plain"});
        ::setenv("QUORVY_KILL_FTP_PORT", std::to_string(ftpd_->port()).c_str(), 1);
        ::setenv("QUORVY_KILL_FTP_ROOT", (ftpd_->dir() / "root").c_str(), 1);
        // Its folders are the run's: the children of every row reach them.
        ::chmod(ftpd_->dir().c_str(), 0755);
        storage_ = new quorvy::testing::TeamStorageStandIn();
        ::setenv("QUORVY_KILL_TEAM_STORAGE", storage_->base().c_str(), 1);
        storage_->token("tok-alice", "alice");
        storage_->team("team-1", {"alice"});
    }
    static void TearDownTestSuite() {
        delete storage_;
        delete ftpd_;
        delete sshd_;
        storage_ = nullptr;
        ftpd_ = nullptr;
        sshd_ = nullptr;
    }
    static quorvy::ssh_term::test::Sshd* sshd_;
    static quorvy::ftp::test::ScriptPeer* ftpd_;
    static quorvy::testing::TeamStorageStandIn* storage_;
};
quorvy::ssh_term::test::Sshd* WithSshd::sshd_ = nullptr;
quorvy::ftp::test::ScriptPeer* WithSshd::ftpd_ = nullptr;
quorvy::testing::TeamStorageStandIn* WithSshd::storage_ = nullptr;

// Runs body(i) for every i below n, a few at once: the kill points of a row
// are independent (each its own folders), and most of their time is spent
// starting child programs.
void each_at_once(std::size_t n, const std::function<void(std::size_t)>& body) {
    const std::size_t width = std::min<std::size_t>(n, std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < width; ++t)
        threads.emplace_back([&] {
            for (std::size_t i; (i = next++) < n;) body(i);
        });
    for (auto& t : threads) t.join();
}

// Runs the row killed at each of its steps, a few kill points at once; answers the writes whose steps it passed.
std::set<std::string> kill_at_each_step(const std::string& name, bool across) {
    std::set<std::string> writes_seen;
    SCOPED_TRACE(name);
    {
        Folders f;
        if (f.dir.empty()) {
            ADD_FAILURE() << "no folder for " << name;
            return writes_seen;
        }
        if (across && (f.other.empty() || same_file_system(f.dir, f.other))) {
            ADD_FAILURE() << "no second file system at /dev/shm for " << name;
            return writes_seen;
        }
    }
    std::vector<std::string> steps;
    {
        Folders f;
        EXPECT_TRUE(exited_ok(run({name, f.dir, f.other, "setup"})));
        const Ran whole = run({name, f.dir, f.other, "list"});
        EXPECT_TRUE(exited_ok(whole)) << "the write itself failed";
        if (!exited_ok(whole)) return writes_seen;
        steps = lines_of(whole.out);
        EXPECT_EQ(run({name, f.dir, f.other, "check"}).out, "") << "after the whole write";
    }
    EXPECT_FALSE(steps.empty()) << "the write passes no step";
    for (const auto& s : steps) writes_seen.insert(s.substr(0, s.find('.')));
    each_at_once(steps.size(), [&](std::size_t i) {
        SCOPED_TRACE(name);  // traces are per thread
        SCOPED_TRACE("killed at step " + std::to_string(i) + ", " + steps[i]);
        Folders f;
        if (!exited_ok(run({name, f.dir, f.other, "setup"}))) {
            ADD_FAILURE() << "the setup failed";
            return;
        }
        {
            Child killed({name, f.dir, f.other, "kill:" + std::to_string(i)});
            const std::string stopped = killed.line();
            killed.kill();
            if (stopped != steps[i]) {
                ADD_FAILURE() << "the child did not stop where asked: " << stopped;
                return;
            }
        }
        const Ran restarted = run({name, f.dir, f.other, "restart"});
        EXPECT_TRUE(exited_ok(restarted)) << "the next start failed";
        EXPECT_EQ(run({name, f.dir, f.other, "check"}).out, "");
        EXPECT_EQ(leftovers(f.dir), "") << "temporary files of ours the next start left";
    });
    return writes_seen;
}

// The rows of the table, "<name> here|across [apart]": the rows apart are the
// second test's, the others the first's.
std::vector<std::pair<std::string, std::string>> table_rows() {
    const Ran listed = run({"entries"});
    EXPECT_TRUE(exited_ok(listed));
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string& line : lines_of(listed.out)) {
        const auto space = line.find(' ');
        const std::string name = line.substr(0, space);
        // One row alone, while working on it (the table's last check then fails).
        if (const char* only = std::getenv("QUORVY_KILL_ONLY"); only && name != only) continue;
        out.emplace_back(name, space == std::string::npos ? "" : line.substr(space + 1));
    }
    return out;
}

TEST_F(WithSshd, AKillAtEveryStepLosesNothingAndTheNextStartFinishesOrUndoesIt) {
    std::set<std::string> writes_seen;
    for (const auto& [name, kind] : table_rows()) {
        if (kind.ends_with(" apart")) continue;
        writes_seen.merge(kill_at_each_step(name, kind == "across"));
    }
    // A write that has steps of its own joins the table, or this fails.
    for (const auto& write : writes_in_source()) EXPECT_TRUE(writes_seen.contains(write)) << write << " has no entry";
}

// The writes of the user's and the program's files killed at each call that
// writes below their folders, on a file system with O_TMPFILE and without
// (and the drive's moves to a location spelled with "..", at each step); the
// downloads among them from the same sshd, vsftpd and team storage.
class WriteCalls : public WithSshd {};

// The rows run as QUORVY_KILL_SHARD ("<index>/<count>") asks: ctest runs the
// shards side by side, each its share of the rows.
bool in_this_shard(std::size_t row) {
    const char* shard = std::getenv("QUORVY_KILL_SHARD");
    if (!shard) return true;
    unsigned index = 0, count = 1;
    if (std::sscanf(shard, "%u/%u", &index, &count) != 2 || count == 0) return true;
    return row % count == index;
}

TEST_F(WriteCalls, AKillAtEachCallThatWritesLosesNothingAndTheNextUseFinishesOrUndoesIt) {
    int rows = 0;
    std::size_t apart = 0;
    for (const auto& [name, kind] : table_rows()) {
        if (!kind.ends_with(" apart")) continue;
        if (!in_this_shard(apart++)) continue;
        ++rows;
        (void)kill_at_each_step(name, kind.starts_with("across"));
    }
    EXPECT_GT(rows, 0);
}

// The names a listing of the child prints, one a line.
std::vector<std::string> listed(const std::string& what) {
    const Ran r = run({what});
    EXPECT_TRUE(exited_ok(r));
    std::vector<std::string> out;
    for (const auto& name : lines_of(r.out))
        if (const char* only = std::getenv("QUORVY_KILL_ONLY"); !only || name == only) out.push_back(name);
    return out;
}

// The steps of `mode` ("cuts", "repair-cuts") whose call writing a file can be
// cut inside, after the modes in `before` ran in turn; none when one failed.
std::vector<std::size_t> cuts_of(const std::string& name, const std::vector<std::string>& before, const std::string& mode) {
    Folders f;
    for (const auto& m : before)
        if (!exited_ok(run({name, f.dir, f.other, m}))) ADD_FAILURE() << m << " failed";
    const Ran listing = run({name, f.dir, f.other, mode});
    EXPECT_TRUE(exited_ok(listing)) << mode << " failed";
    std::vector<std::size_t> out;
    for (const auto& line : lines_of(listing.out))
        if (line.starts_with("cut ")) out.push_back(std::stoul(line.substr(4)));
    return out;
}

// One run of the row: setup, then each of the killing modes (each kills its
// child, or the child kills itself inside a write), then the next start and
// the check; nothing is lost and nothing of ours is left.
void killed_then_started(const std::string& name, const std::vector<std::string>& kills) {
    Folders f;
    if (!exited_ok(run({name, f.dir, f.other, "setup"}))) {
        ADD_FAILURE() << "the setup failed";
        return;
    }
    for (const auto& k : kills) {
        Child killed({name, f.dir, f.other, k});
        const std::string stopped = killed.line();
        killed.kill();
        if (stopped.empty()) {
            ADD_FAILURE() << "the child did not stop at " << k;
            return;
        }
    }
    const Ran restarted = run({name, f.dir, f.other, "restart"});
    EXPECT_TRUE(exited_ok(restarted)) << "the next start failed";
    EXPECT_EQ(run({name, f.dir, f.other, "check"}).out, "");
    EXPECT_EQ(leftovers(f.dir), "") << "temporary files of ours the next start left";
}

// Each writer killed inside each of its calls that write a file (a short
// write, as a fatal signal leaves it: the bytes up to a page of the file),
// in the steps of the write in place and in the copy of its old text: the
// next start finds the file old or new and whole.
class WriteCuts : public WithSshd {};

TEST_F(WriteCuts, AKillInsideEachWriteLosesNothingAndTheNextStartRepairsIt) {
    const auto names = listed("cut-entries");
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto cuts = cuts_of(name, {"setup"}, "cuts");
        EXPECT_GE(cuts.size(), 2u) << "no step of the write in place is cut";
        each_at_once(cuts.size(), [&](std::size_t i) {
            SCOPED_TRACE(name);
            SCOPED_TRACE("cut at step " + std::to_string(cuts[i]));
            killed_then_started(name, {"cut:" + std::to_string(cuts[i])});
        });
    }
}

// The next start's repair killed in turn, between each two of its calls and
// inside each call that writes, from two states of the write: cut inside its
// last step (its old text goes back), and killed at its last cut with the
// whole new text written (the repair cuts the old text's tail off). The
// start after it takes the repair up again and ends with the file whole.
class RepairKills : public WithSshd {};

// The lines a mode of the repair prints, from the state `killing` leaves.
std::vector<std::string> repair_listing(const std::string& name, const std::string& killing, const std::string& mode) {
    Folders f;
    EXPECT_TRUE(exited_ok(run({name, f.dir, f.other, "setup"})));
    {
        Child killed({name, f.dir, f.other, killing});
        (void)killed.line();
        killed.kill();
    }
    const Ran listing = run({name, f.dir, f.other, mode});
    EXPECT_TRUE(exited_ok(listing)) << mode << " from " << killing;
    return lines_of(listing.out);
}

TEST_F(RepairKills, ARepairKilledBetweenOrInsideItsBlocksIsTakenUpByTheNextStart) {
    const auto names = listed("repair-entries");
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const auto run_cuts = cuts_of(name, {"setup"}, "cuts");
        ASSERT_FALSE(run_cuts.empty());
        const std::string torn = "cut:" + std::to_string(run_cuts.back());
        std::vector<std::string> steps;
        {
            Folders f;
            EXPECT_TRUE(exited_ok(run({name, f.dir, f.other, "setup"})));
            steps = lines_of(run({name, f.dir, f.other, "list"}).out);
        }
        const auto last_cut = std::find(steps.rbegin(), steps.rend(), "fs.ftruncate");
        ASSERT_NE(last_cut, steps.rend()) << "the write never cuts its file";
        const std::string ended = "kill:" + std::to_string(steps.rend() - last_cut - 1);
        std::vector<std::vector<std::string>> runs;
        for (const auto& from : {torn, ended}) {
            const std::size_t repair_steps = repair_listing(name, from, "repair-list").size();
            EXPECT_GE(repair_steps, 3u) << "the repair from " << from << " passes too few steps";
            for (std::size_t j = 0; j < repair_steps; ++j) runs.push_back({from, "repair-kill:" + std::to_string(j)});
        }
        std::vector<std::size_t> repair_cuts;
        for (const auto& line : repair_listing(name, torn, "repair-cuts"))
            if (line.starts_with("cut ")) repair_cuts.push_back(std::stoul(line.substr(4)));
        EXPECT_FALSE(repair_cuts.empty()) << "no block of the repair is cut";
        for (const auto j : repair_cuts) runs.push_back({torn, "repair-cut:" + std::to_string(j)});
        each_at_once(runs.size(), [&](std::size_t i) {
            SCOPED_TRACE(name);
            SCOPED_TRACE(runs[i][0] + " then " + runs[i][1]);
            killed_then_started(name, runs[i]);
        });
    }
}

// What a multi-step write makes is on disk before the swap that lets the old
// version go: every file and folder its row names, flushed when it reaches its step.
TEST(MultiStepWrites, WhatASwapPutsInPlaceIsFlushedFirst) {
    const Ran listed = run({"flush-entries"});
    ASSERT_TRUE(exited_ok(listed));
    const auto names = lines_of(listed.out);
    EXPECT_FALSE(names.empty());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        Folders f;
        ASSERT_TRUE(exited_ok(run({name, f.dir, f.other, "setup"})));
        const Ran flushed = run({name, f.dir, f.other, "flushes"});
        EXPECT_TRUE(exited_ok(flushed));
        EXPECT_EQ(flushed.out, "");
    }
}

}  // namespace
