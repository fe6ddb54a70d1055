// Two real processes (quorvy-invoke) on one data folder: the second says so
// and ends before any sweep, so what the first is writing stays; and the
// sweeps of a process that does start leave every file or folder a live
// writer still holds, while they clear the same leftovers nobody holds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/time_scale.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A quorvy-invoke process with its script on a pipe the test writes.
class Invoke {
public:
    explicit Invoke(const fs::path& home) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::string tool = QUORVY_INVOKE, flag = "--home", dir = home.string();
        char* argv[] = {tool.data(), flag.data(), dir.data(), nullptr};
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    Invoke(const Invoke&) = delete;
    Invoke& operator=(const Invoke&) = delete;
    ~Invoke() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {in_, out_, err_})
            if (fd >= 0) ::close(fd);
    }
    pid_t pid() const { return pid_; }
    // What it printed and nobody read yet (all of it after finish).
    const std::string& output() const { return buffer_; }
    void send(const std::string& line) { (void)!::write(in_, (line + "\n").data(), line.size() + 1); }
    // The next answer line, skipping events; empty when none came in time.
    std::string answer() {
        const auto deadline = Clock::now() + quorvy::testing::scaled(60s);
        for (;;) {
            for (auto at = buffer_.find('\n'); at != std::string::npos; at = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                if (line.find("\"type\":\"answer\"") != std::string::npos) return line;
            }
            if (!read_some(out_, buffer_, deadline)) return {};
        }
    }
    // Ends the script and waits for the process: its exit status and what it wrote to stderr.
    std::pair<int, std::string> finish() {
        ::close(in_);
        in_ = -1;
        const auto deadline = Clock::now() + quorvy::testing::scaled(60s);
        std::string err;
        while (read_some(out_, buffer_, deadline)) {
        }
        while (read_some(err_, err, deadline)) {
        }
        if (Clock::now() >= deadline) ::kill(pid_, SIGKILL);
        int status = -1;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return {status, err};
    }

private:
    // False at the end of the stream or past the deadline.
    static bool read_some(int fd, std::string& into, Clock::time_point deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        into.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string buffer_;
};

class TempHome {
public:
    TempHome() {
        char tmpl[] = "/tmp/quorvy-one-folder-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    ~TempHome() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const fs::path& path() const { return dir_; }
    fs::path data() const { return dir_ / ".local/share/com.quorvy.app"; }
    fs::path config() const { return dir_ / ".config/com.quorvy.app"; }

private:
    fs::path dir_;
};

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A writer's hold on its file or folder, as the program's writers take it.
class Held {
public:
    explicit Held(const fs::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

const std::string kTakePending = R"({"cmd":"deep_link_take_pending"})";

TEST(OneDataFolder, TheSecondProcessSaysSoAndSweepsNothing) {
    TempHome home;
    Invoke first(home.path());
    ASSERT_GT(first.pid(), 0);
    first.send(kTakePending);
    ASSERT_NE(first.answer(), "") << "the first process did not start";
    // What the first is writing: a settings file's temporary file, an
    // attachment's copy before its record, a remote replacement's record.
    const fs::path account = home.data() / "users" / "_local";
    const std::string pid = std::to_string(first.pid());
    const std::vector<fs::path> writing = {
        account / "terminal" / (".config.json." + pid + ".0.tmp"),
        account / "agent-attachments" / "chat-1" / ".0123456789abcdef0123456789abcdef.part",
        account / "agent-attachments" / "chat-1" / "0123456789abcdef-shot.png",
        home.data() / "ftp" / "replace-5d9f3c1e-2b7a-4c8e-9f10-6a2b3c4d5e6f.json",
    };
    for (const auto& p : writing) put(p, "in progress");

    Invoke second(home.path());
    second.send(kTakePending);
    const auto [status, err] = second.finish();
    ASSERT_TRUE(WIFEXITED(status)) << err;
    EXPECT_EQ(WEXITSTATUS(status), 1) << err;
    EXPECT_NE(err.find("Quorvy is already running with the data folder " + home.data().string() + " (process " + pid +
                       "); quit it before starting another"),
              std::string::npos)
        << err;
    for (const auto& p : writing) EXPECT_TRUE(fs::exists(p)) << p << " was swept by the refused process";
    // Beside standard error, the reason goes where a user who started it from
    // the desktop's menu sees it: a dialog (which the headless backend dismisses).
    const std::string reason = "Quorvy is already running with the data folder " + home.data().string() +
                               " (process " + pid + "); quit it before starting another";
    EXPECT_NE(second.output().find(std::string(R"({"type":"dialog","kind":"error","title":"Quorvy","message":)") +
                                   "\"" + reason + "\"}"),
              std::string::npos)
        << second.output();

    // The first still answers, and ends as usual.
    first.send(kTakePending);
    EXPECT_NE(first.answer(), "");
    const auto [first_status, first_err] = first.finish();
    EXPECT_TRUE(WIFEXITED(first_status) && WEXITSTATUS(first_status) == 0) << first_err;

    // With the first gone, the next start takes the folder and clears what
    // the dead writer left (the record waits for its server's connect).
    Invoke third(home.path());
    third.send(kTakePending);
    EXPECT_NE(third.answer(), "") << "the data folder stayed locked";
    const auto [third_status, third_err] = third.finish();
    EXPECT_TRUE(WIFEXITED(third_status) && WEXITSTATUS(third_status) == 0) << third_err;
    for (std::size_t i = 0; i + 1 < writing.size(); ++i) EXPECT_FALSE(fs::exists(writing[i])) << writing[i];
}

// A writer of another process (this test) holds its files; a process that
// starts on the folder sweeps around them. Each held one has an unheld twin
// that a dead writer left, which goes.
TEST(OneDataFolder, SweepsTakeOnlyWhatNoLiveWriterHolds) {
    TempHome home;
    const fs::path account = home.data() / "users" / "_local";
    const fs::path chat = account / "agent-attachments" / "chat-1";
    const fs::path skills = home.data() / "agent-skills";
    struct Pair {
        fs::path held, dead;
    };
    const std::vector<Pair> files = {
        {account / "terminal" / ".config.json.999991.0.tmp", account / "terminal" / ".config.json.999992.0.tmp"},
        {account / "mcp" / "settings.json.tmp-999991-1", account / "mcp" / "settings.json.tmp-999992-1"},
        {chat / ".0123456789abcdef0123456789abcdef.part", chat / ".fedcba9876543210fedcba9876543210.part"},
        {chat / "0123456789abcdef-shot.png", chat / "fedcba9876543210-old.png"},
        {home.config() / "external_editors.json.tmp", home.config() / "external_editors.json.tmp-999992-1"},
    };
    std::vector<std::unique_ptr<Held>> holds;
    for (const auto& [held, dead] : files) {
        put(held, "live");
        put(dead, "dead");
        holds.push_back(std::make_unique<Held>(held));
    }
    // A skill copy being made and a first save's still empty folder, beside a dead copy.
    const std::vector<Pair> folders = {{skills / "demo.installing-999991", skills / "old.installing-999992"},
                                       {skills / "fresh", skills / "stale"}};
    for (const auto& [held, dead] : folders) {
        fs::create_directories(held);
        fs::create_directories(dead);
        holds.push_back(std::make_unique<Held>(held));
    }
    put(skills / "demo.installing-999991" / "SKILL.md", "copying");
    put(skills / "old.installing-999992" / "SKILL.md", "left");

    Invoke other(home.path());
    other.send(kTakePending);
    other.send(R"({"cmd":"skills_list"})");
    EXPECT_NE(other.answer(), "");
    EXPECT_NE(other.answer(), "");
    const auto [status, err] = other.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    for (const auto& [held, dead] : files) {
        EXPECT_TRUE(fs::exists(held)) << held << " was taken from its live writer";
        EXPECT_FALSE(fs::exists(dead)) << dead << " was left";
    }
    for (const auto& [held, dead] : folders) {
        EXPECT_TRUE(fs::exists(held)) << held << " was taken from its live writer";
        EXPECT_FALSE(fs::exists(dead)) << dead << " was left";
    }
}

}  // namespace
