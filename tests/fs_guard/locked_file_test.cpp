// A file written in place while another program holds a lock on it (an
// office suite's whole-file lock, a reader's open-file-description lock, a
// database's lock byte at 1 GiB): each writer refuses within its bound,
// naming the file and the holder where the kernel tells it, and writes
// nothing afterwards; the start's repair never waits on it and leaves the
// file for the next start, which repairs it once the lock is gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_code/files/edit.hpp"
#include "framework/headless/headless_backend.hpp"
#include "fs_guard/fs_guard.hpp"
#include "lib/context.hpp"
#include "lib/run.hpp"
#include "support/child_limits.hpp"
#include "support/linked_file.hpp"
#include "support/lock_holder.hpp"
#include "support/self_child.hpp"
#include "support/time_scale.hpp"

namespace quorvy::testing {
namespace {

namespace fs = std::filesystem;
namespace guard = quorvy::fs_guard;
using Clock = std::chrono::steady_clock;
constexpr const char* kTearChild = "QUORVY_LOCKED_TEAR_CHILD";
const std::string kOld = [] {
    std::string s;
    while (s.size() < 200 * 1024) s += "old line of the user's text\n";
    return s;
}();
const std::string kNew(180 * 1024, 'n');

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child's part: half the new text over "<file>|<kept folder>", then gone
// without a word, as a killed writer goes.
void tear_child() {
    const char* args = std::getenv(kTearChild);
    if (!args) return;
    const std::string a = args;
    const auto bar = a.find('|');
    guard::set_kept_copies_folder(a.substr(bar + 1));
    auto file = guard::NewFile::create(a.substr(0, bar), {});
    if (!file || !file->in_place()) std::_Exit(3);
    if (!file->write(std::string_view(kNew).substr(0, kNew.size() / 2))) std::_Exit(4);
    std::_Exit(0);
}

// The linked file holding old, its kept copies' folder the program's while it lasts.
struct Linked : LinkedFile {
    Linked() : LinkedFile(kOld) { guard::set_kept_copies_folder(kept); }
    ~Linked() { guard::set_kept_copies_folder({}); }
    bool torn() const { return run_child(kTearChild); }
    std::size_t copies() const {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(kept)) n += e.path().string().ends_with(".kept");
        return n;
    }
};

const auto& kKinds = kLockKinds;

// The text that names the holder: its pid and name; for an
// open-file-description lock, for which the kernel gives no pid, the
// process that has it open as its fdinfo tells.
void expect_names_holder(const std::string& text, const Linked& l, pid_t pid) {
    EXPECT_NE(text.find("another program holds a lock on"), std::string::npos) << text;
    EXPECT_NE(text.find(l.dir.filename().string()), std::string::npos) << "the file is not named: " << text;
    EXPECT_NE(text.find(pid > 0 ? "process " + std::to_string(pid) : std::string("process ")), std::string::npos) << text;
    EXPECT_NE(text.find("python3"), std::string::npos) << text;
}

TEST(LockedFile, EveryWriterRefusesWithinItsBoundNamingTheHolderAndWritesNothingAfter) {
    tear_child();
    struct Writer {
        const char* name;
        std::function<std::string(const Linked&)> write;  // its error, "" once written
    };
    const std::vector<Writer> writers = {
        {"agent_file_write",
         [](const Linked& l) {
             auto r = agent_code::edit::write(l.file.parent_path(), l.file.filename().string(), kNew);
             return r ? std::string() : r.error();
         }},
        {"agent_file_edit",
         [](const Linked& l) {
             auto r = agent_code::edit::edit(l.file.parent_path(), l.file.filename().string(), "old line", "new line", true);
             return r ? std::string() : r.error();
         }},
        {"NewFile over the file (the downloads' and the local saves' writer)",
         [](const Linked& l) {
             auto f = guard::NewFile::create(l.file, {});
             if (!f) return f.error();
             if (auto w = f->write(kNew); !w) return w.error().text;
             auto c = f->commit();
             return c ? std::string() : c.error().text;
         }},
    };
    for (const auto& kind : kKinds)
        for (const auto& w : writers) {
            SCOPED_TRACE(kind + " / " + w.name);
            Linked l;
            ASSERT_FALSE(l.dir.empty());
            LockHolder holder(l.file, kind);
            ASSERT_TRUE(holder.held()) << "the holder took no lock";
            const pid_t pid = holder.pid();
            const auto started = Clock::now();
            const std::string error = w.write(l);
            const auto took = Clock::now() - started;
            EXPECT_LT(took, scaled(std::chrono::seconds(5)));
            ASSERT_FALSE(error.empty()) << "written under another program's lock";
            expect_names_holder(error, l, pid);
            // The lock goes: nothing writes after the answer.
            holder.release();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_TRUE(read_file(l.twin) == kOld) << "written after it answered";
            EXPECT_EQ(l.copies(), 0u) << "a copy is left";
        }
    // What a user compares it with: cp, which takes no lock, writes at once.
    Linked l;
    LockHolder holder(l.file, "posix-write");
    const fs::path source = l.dir / "source.txt";
    std::ofstream(source, std::ios::binary) << kNew;
    const auto started = Clock::now();
    ASSERT_EQ(std::system(("cp '" + source.string() + "' '" + l.file.string() + "'").c_str()), 0);
    std::cout << "cp over the locked file: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
    EXPECT_TRUE(read_file(l.twin) == kNew);
}

TEST(LockedFile, TheStartNeverWaitsOnALockAndTheNextStartRepairs) {
    tear_child();
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind);
        Linked l;
        ASSERT_FALSE(l.dir.empty());
        ASSERT_TRUE(l.torn());
        const std::string torn = read_file(l.file);
        ASSERT_FALSE(torn == kOld);
        std::vector<guard::KeptNotice> told;
        guard::set_kept_notices([&](const guard::KeptNotice& n) { told.push_back(n); });
        {
            LockHolder holder(l.file, kind);
            ASSERT_TRUE(holder.held());
            const pid_t pid = holder.pid();
            const auto started = Clock::now();
            guard::repair_kept_copies();
            EXPECT_LT(Clock::now() - started, scaled(std::chrono::seconds(1)));
            EXPECT_TRUE(read_file(l.file) == torn) << "written under the lock";
            EXPECT_EQ(l.copies(), 1u) << "the copy is not kept for the next start";
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].kind, "locked");
            EXPECT_NE(told[0].text.find("notes.txt"), std::string::npos) << told[0].text;
            if (pid > 0) {
                EXPECT_NE(told[0].text.find("process " + std::to_string(pid)), std::string::npos) << told[0].text;
            }
            EXPECT_NE(told[0].text.find("python3"), std::string::npos) << told[0].text;
        }
        told.clear();
        guard::repair_kept_copies();
        guard::set_kept_notices({});
        EXPECT_TRUE(read_file(l.twin) == kOld) << "not repaired once the lock went";
        EXPECT_EQ(l.copies(), 0u);
        EXPECT_TRUE(told.empty());
    }
}

// The start's repair runs beside the window: the program answers at once,
// and the owner's stop ends it.
TEST(LockedFile, TheRepairRunsOnAThreadItsOwnerStopsAndJoins) {
    tear_child();
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    ASSERT_TRUE(l.torn());
    {
        guard::KeptRepairs repairs;
        const auto started = Clock::now();
        repairs.start();
        EXPECT_LT(Clock::now() - started, scaled(std::chrono::milliseconds(200)));
        repairs.stop();
    }
    guard::repair_kept_copies();
    EXPECT_TRUE(read_file(l.twin) == kOld);
}

// The program itself, started with a torn file another program locks in its
// folder of kept copies: it answers at once (the repair runs beside it and
// leaves that file), and its local save of the file refuses, naming the lock.
TEST(LockedFile, TheProgramAnswersAtOnceWhileALockedFileAwaitsItsRepair) {
    tear_child();
    Linked l;
    ASSERT_FALSE(l.dir.empty());
    const fs::path home = l.dir / "home";
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    auto backend = std::make_unique<framework::headless::HeadlessBackend>();
    auto* shown = backend.get();
    auto built = lib::make_builder({}).build(lib::generate_context(lib::embedded_assets()), std::move(backend));
    ASSERT_TRUE(built) << built.error();
    std::unique_ptr<framework::App> app = std::move(*built);
    const fs::path kept = app->paths().app_local_data / "kept-copies";
    fs::create_directories(kept);
    fs::permissions(kept, fs::perms::owner_all);
    const pid_t child = spawn_self(kTearChild, l.file.string() + "|" + kept.string());
    const auto status = child > 0 ? wait_within(child, std::chrono::seconds(60)) : std::nullopt;
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string torn = read_file(l.file);
    LockHolder holder(l.file, "posix-write");
    ASSERT_TRUE(holder.held());
    const auto started = Clock::now();
    std::thread loop([&] { app->run(lib::handle_run_event); });
    shown->wait_ready();
    auto read = shown->invoke(*app, "ftp_local_read_text", {{"path", l.twin.string()}}).get();
    EXPECT_LT(Clock::now() - started, scaled(std::chrono::seconds(1))) << "the start waited";
    EXPECT_TRUE(read.ok) << read.value.dump();
    const auto asked = Clock::now();
    auto saved = shown->invoke(*app, "ftp_local_write_text", {{"path", l.file.string()}, {"content", kNew}}).get();
    EXPECT_LT(Clock::now() - asked, scaled(std::chrono::seconds(5)));
    EXPECT_FALSE(saved.ok);
    expect_names_holder(saved.value.dump(), l, holder.pid());
    // The local save of a file another program locks, each kind of lock.
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind);
        const fs::path other = l.file.parent_path() / (kind + ".txt");
        std::ofstream(other, std::ios::binary) << kOld;
        fs::create_hard_link(other, l.dir / (kind + "-twin.txt"));
        LockHolder lock(other, kind);
        ASSERT_TRUE(lock.held());
        const auto at = Clock::now();
        auto a = shown->invoke(*app, "ftp_local_write_text", {{"path", other.string()}, {"content", kNew}}).get();
        EXPECT_LT(Clock::now() - at, scaled(std::chrono::seconds(5)));
        EXPECT_FALSE(a.ok);
        expect_names_holder(a.value.dump(), l, lock.pid());
        lock.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(read_file(other) == kOld) << "written after it answered";
    }
    app->exit(0);
    loop.join();
    app.reset();
    EXPECT_TRUE(read_file(l.file) == torn) << "written under the lock";
    holder.release();
    guard::set_kept_notices({});
    guard::set_kept_copies_folder(kept);
    guard::repair_kept_copies();
    EXPECT_TRUE(read_file(l.twin) == kOld) << "not repaired at the next start";
}

}  // namespace
}  // namespace quorvy::testing
