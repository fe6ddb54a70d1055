// Program detection against real login shells.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "env_guard.hpp"
#include "support/headless_app.hpp"
#include "terminal/detect.hpp"
#include "terminal/terminal.hpp"

namespace fs = std::filesystem;
namespace detect = quorvy::terminal::detect;
using namespace std::chrono_literals;
using quorvy::testing::EnvGuard;
using quorvy::testing::TempHome;

namespace {

// Missing parent folders are created and old text is dropped. The temporary stream closes at the
// end of its statement, so chmod works on the finished file and sets the exact mode whatever the
// umask. The default 0755 lets scripts run as they are.
void write_file(const fs::path& p, const std::string& text, unsigned mode = 0755) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    ::chmod(p.c_str(), mode);
}

class Detect : public ::testing::Test {
protected:
    // Declared first because `h` is initialised from it. Members are destroyed in reverse order,
    // so the variables are restored before the home folder object goes.
    TempHome home;
    EnvGuard env;
    fs::path h = home.path();
};

TEST_F(Detect, TheLoginShellIsAskedFirst) {
    // The login shell's start-up adds a folder and prints noise before the answer.
    write_file(h / ".bash_profile", "export PATH=\"$HOME/loginbin:$PATH\"\necho welcome\n", 0644);
    write_file(h / "loginbin/loginonly", "#!/bin/sh\n");
    // The same name exists in both folders, so the path in the answer shows who was asked: a plain
    // PATH search would stop at pathbin.
    write_file(h / "pathbin/loginonly", "#!/bin/sh\n");
    env.set("SHELL", "/bin/bash");
    env.set("PATH", (h / "pathbin").string() + ":/usr/bin:/bin");
    auto found = detect::resolve("loginonly");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->via, "login-shell");
    EXPECT_EQ(found->path, (h / "loginbin/loginonly").string());

    // The same probe through zsh, whose start-up files are its own.
    write_file(h / ".zprofile", "path=($HOME/zbin $path)\n", 0644);
    write_file(h / ".zshrc", "", 0644);
    write_file(h / "zbin/zonly", "#!/bin/sh\n");
    env.set("SHELL", "/usr/bin/zsh");
    found = detect::resolve("zonly");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->via, "login-shell");
}

TEST_F(Detect, ThenThePathThenTheExtraFolders) {
    // A login shell that answers nothing useful (as for an alias).
    write_file(h / "fake/sh", "#!/bin/sh\necho \"ll: aliased to ls -l\"\n");
    env.set("SHELL", (h / "fake/sh").string());
    // Mode 0644 is deliberate: a regular file on PATH counts as found even when it cannot be
    // executed.
    write_file(h / "pathbin/onpath", "no execute bit", 0644);
    write_file(h / ".local/bin/extraonly", "#!/bin/sh\n");
    write_file(h / "here/dotonly", "#!/bin/sh\n");
    // Only the first entry is absolute. The empty one, "." and "relative" all depend on the
    // current folder, which holds dotonly, so using any of the first two would make the lookup of
    // dotonly succeed.
    env.set("PATH", (h / "pathbin").string() + "::.:relative");
    fs::current_path(h / "here");
    auto on_path = detect::resolve("onpath");
    ASSERT_TRUE(on_path);
    EXPECT_EQ(on_path->via, "path");
    auto extra = detect::resolve("extraonly");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->via, "extra-dir");
    EXPECT_EQ(extra->path, (h / ".local/bin/extraonly").string());
    EXPECT_FALSE(detect::resolve("dotonly"));
    auto absolute = detect::resolve((h / "here/dotonly").string());
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute->via, "absolute");
    // Leaves the temporary home before it goes, so that later tests do not start in a deleted
    // folder.
    fs::current_path("/");

    auto listed = quorvy::terminal::terminal_detect_programs({"onpath", "nothing-here", h.string() + "/"});
    EXPECT_EQ(listed.dump(), R"([{"name":"onpath","path":")" + (h / "pathbin/onpath").string() +
                                 R"(","via":"path"},{"name":"nothing-here","path":null,"via":null},)"
                                 R"({"name":")" + h.string() + R"(/","path":null,"via":null,"problem":"folder"}])");
}

TEST_F(Detect, AHangingProbeIsKilledWithItsChildren) {
    const fs::path pids = h / "pids";
    // The script records its own pid and that of the background sleep, then blocks in wait, so it
    // is still running when the 400 ms are over.
    write_file(h / "fake/sh", "#!/bin/sh\nsleep 30 &\necho $$ $! > " + pids.string() + "\nwait\n");
    env.set("SHELL", (h / "fake/sh").string());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(detect::ask_login_shell("anything", 400ms));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    pid_t shell = 0, child = 0;
    std::ifstream(pids) >> shell >> child;
    // Stops here if the script never got to write the pids; a 0 would make the /proc checks below
    // meaningless.
    ASSERT_GT(child, 0);
    // The background child was in the probe's group: it is dead (perhaps a
    // zombie until its new parent reaps it).
    auto dead = [](pid_t pid) {
        // The fields are pid, name in parentheses and state. Splitting at spaces works because
        // "sh" and "sleep" contain none. A file that cannot be read means the process is gone.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_text, comm, state;
        return !(stat >> pid_text >> comm >> state) || state == "Z";
    };
    // Polls for up to 50 x 20 ms, one second, since a killed process does not vanish at once.
    for (int i = 0; i < 50 && !dead(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(dead(child));
    EXPECT_TRUE(dead(shell));
}

}  // namespace
