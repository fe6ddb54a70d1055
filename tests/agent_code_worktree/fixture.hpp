/*
 * Runs git through the shell and gives tests a base class with a ready repository. Each git call
 * goes through sh and fails the test on a non-zero status, so fixture code need not check results.
 * Repos builds its home and repository with these helpers, and made calls the create function
 * under test on them. SetUp changes HOME for the whole process before the first git call, and
 * TearDown puts the old value back before it deletes the folder.
 */
#pragma once
// Real git repositories for the worktree tests: a throwaway HOME (so the
// worktrees root is private), the git program to build and inspect fixtures.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "agent_code/worktree/worktree.hpp"

namespace quorvy::agent_code::worktree::test {

namespace fs = std::filesystem;

// The status is what pclose returns, not the exit code: on Linux exit 3 arrives as 768. Compare it
// with 0 only. It is -1 when the shell could not be started.
struct Ran {
    int status = 0;
    std::string output;
};

// Trailing newlines are dropped, as $(...) does in a shell, so a hash can be compared directly.
// Leading blanks stay.
inline Ran sh(const std::string& command) {
    Ran out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.output.append(buf, n);
    out.status = ::pclose(pipe);
    while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
    return out;
}

// The path must not contain a single quote, which would end the quoting.
inline std::string shq(const fs::path& p) { return "'" + p.string() + "'"; }

// git in a folder with a fixed identity; the test fails when git does.
inline std::string git(const fs::path& cwd, const std::string& args) {
    // The arguments reach the shell as they are, so callers quote paths themselves. The -c
    // settings outrank the configuration files.
    Ran r = sh("cd " + shq(cwd) + " && git -c init.defaultBranch=main -c commit.gpgsign=false " + args);
    EXPECT_EQ(r.status, 0) << "git " << args << "\n" << r.output;
    return r.output;
}

// Replaces an existing file. The stream is a temporary, closed at the end of the statement, so the
// text is written out before a following git call reads it.
inline void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A private HOME with a repository "proj" holding one commit.
class Repos : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the chosen name into it.
        char tmpl[] = "/tmp/quorvy-wt-test-XXXXXX";
        home = ::mkdtemp(tmpl);
        // Resolves symbolic links, so that paths built from home equal those reported by git.
        home = fs::canonical(home);
        if (const char* old = std::getenv("HOME")) old_home = old;
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("GIT_CONFIG_GLOBAL", (home / ".gitconfig").c_str(), 1);
        write_file(home / ".gitconfig", "[user]\n\tname = Fixture\n\temail = fixture@example.test\n"
                                        "[safe]\n\tdirectory = *\n[init]\n\tdefaultBranch = main\n");
        root = home / ".quorvy" / "worktrees";
        repo = make_repo("proj");
    }
    void TearDown() override {
        if (old_home) ::setenv("HOME", old_home->c_str(), 1);
        std::error_code ec;
        // Folders without write permission could not be emptied, so the permissions come back
        // first.
        sh("chmod -R u+rwx " + shq(home));
        fs::remove_all(home, ec);
    }

    fs::path make_repo(const std::string& name) {
        const fs::path dir = home / name;
        fs::create_directories(dir);
        git(dir, "init -q");
        // libgit2 reads the global configuration of the HOME it started with.
        git(dir, "config user.name Fixture");
        git(dir, "config user.email fixture@example.test");
        write_file(dir / "README.md", "hello\n");
        write_file(dir / "src" / "main.c", "int main(void) { return 0; }\n");
        git(dir, "add -A");
        git(dir, "commit -q -m first");
        return dir;
    }

    // An empty from means repo. A failed create is recorded and yields an empty Worktree, since
    // ASSERT cannot be used in a function that returns a value.
    Worktree made(const std::string& chat, const std::string& title = "", const fs::path& from = {}) {
        auto wt = create(from.empty() ? repo : from, root, chat, title);
        EXPECT_TRUE(wt) << wt.error();
        return wt.value_or(Worktree{});
    }

    fs::path home, root, repo;
    std::optional<std::string> old_home;
};

}  // namespace quorvy::agent_code::worktree::test
