// The environment children get while the console's web process starts with
// the heap sizing added: the user's, on every thread, and a user's own value
// of an added name stands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/child_env.hpp"

extern char** environ;

namespace common = quorvy::common;

namespace {

// The first name is new to the process, the second is one the test sets as the user's own, so the
// entries show one value that is added and one that has to give way.
const std::vector<std::string> kSizing = {"QUORVY_TEST_SIZING=1073741824", "QUORVY_TEST_USER_SIZED=8388608"};

bool holds(char** env, const std::string& entry) {
    for (char** e = env; e && *e; ++e)
        if (entry == *e) return true;
    return false;
}

bool names(char** env, const std::string& name) {
    // The = keeps a longer name that merely begins with this one from matching.
    for (char** e = env; e && *e; ++e)
        if (std::string(*e).starts_with(name + "=")) return true;
    return false;
}

// What /usr/bin/env prints when started with `env`.
std::string env_of_child(char** env) {
    int out[2];
    // Close-on-exec keeps both ends from leaking into this child or one started on another thread;
    // the copy on descriptor 1 does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char program[] = "/usr/bin/env";
    char* argv[] = {program, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program, &actions, nullptr, argv, env);
    // Our write end is closed next, before reading: while it is open, read would not report the
    // end and the loop would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Reaps the child, or the loop of 200 and more below would pile up zombies. If the spawn
    // failed there is no child to wait for.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    return text;
}

}  // namespace

TEST(ChildEnv, TheAddedNamesAreInTheProcessOnlyWhileTheyAreAddedAndNeverInAChilds) {
    ::setenv("QUORVY_TEST_USER_SIZED", "4194304", 1);  // the user's own value
    common::with_added_environment(kSizing, [&] {
        EXPECT_TRUE(holds(environ, "QUORVY_TEST_SIZING=1073741824"));
        EXPECT_TRUE(holds(environ, "QUORVY_TEST_USER_SIZED=4194304")) << "the user's value stands";
        EXPECT_FALSE(holds(environ, "QUORVY_TEST_USER_SIZED=8388608"));
        EXPECT_STREQ(std::getenv("QUORVY_TEST_SIZING"), "1073741824");
        char** user = common::user_environ();
        EXPECT_FALSE(names(user, "QUORVY_TEST_SIZING"));
        EXPECT_TRUE(holds(user, "QUORVY_TEST_USER_SIZED=4194304"));
        EXPECT_TRUE(names(user, "PATH"));
        const std::string child = env_of_child(user);
        EXPECT_EQ(child.find("QUORVY_TEST_SIZING"), std::string::npos) << child;
        EXPECT_NE(child.find("QUORVY_TEST_USER_SIZED=4194304"), std::string::npos) << child;
    });
    // With the call over, the added name is gone and user_environ is again the process's own
    // array, not a copy.
    EXPECT_EQ(std::getenv("QUORVY_TEST_SIZING"), nullptr);
    EXPECT_EQ(common::user_environ(), environ);
    ::unsetenv("QUORVY_TEST_USER_SIZED");
}

// Children started on other threads while the event loop starts web
// processes again and again get the user's environment every time.
TEST(ChildEnv, ChildrenStartedMeanwhileOnOtherThreadsGetTheUsersEnvironment) {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread loop([&] {
        while (!stop) common::with_added_environment(kSizing, [&] { ++swaps; });
    });
    int children = 0;
    // Runs until there are 200 children and 200 swaps, so a slow side can't leave the other
    // without overlap to test.
    for (; children < 200 || swaps < 200; ++children) {
        const std::string child = env_of_child(common::user_environ());
        ASSERT_EQ(child.find("QUORVY_TEST_SIZING"), std::string::npos) << "child " << children;
        ASSERT_NE(child.find("PATH="), std::string::npos) << child;
    }
    // Set before the join, since the loop ends on nothing else.
    stop = true;
    loop.join();
    EXPECT_GE(swaps.load(), 200);
}
