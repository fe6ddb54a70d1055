#pragma once
// A test that needs a process of its own (one killed mid-write, say) runs its
// own program again, limited to itself, with a variable that tells it to play
// the child's part; never a fork of the test program, whose threads and locks
// a child would inherit mid-use.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_limits.hpp"

extern char** environ;

namespace quorvy::testing {

// The running test's own name as a gtest filter.
inline std::string this_test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "." + info->name();
}

// Starts this program again for the running test alone, with name=value added
// to its environment; the child's pid, or -1.
inline pid_t spawn_self(const std::string& name, const std::string& value) {
    std::vector<std::string> env{name + "=" + value};
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with(name + "=")) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--gtest_filter=" + this_test_filter();
    char* argv[] = {self.data(), filter.data(), nullptr};
    // Its own test report is not this one's.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &quiet, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&quiet);
    return spawned == 0 ? pid : -1;
}

}  // namespace quorvy::testing
