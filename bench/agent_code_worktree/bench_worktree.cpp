// Chat worktrees beside the git program: a turn snapshot against
// `git add -A && git write-tree` on a copy of the index (the trees agree), and
// one worktree create plus remove against `git worktree add -b` and `remove`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "agent_code/worktree/worktree.hpp"

namespace fs = std::filesystem;
namespace wt = quorvy::agent_code::worktree;
namespace wr = quorvy::agent_code::worktree_remove;
namespace ws = quorvy::agent_code::snapshot;

namespace {

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void write(const fs::path& p, const std::string& text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

struct Repo {
    fs::path home, dir;
    Repo() {
        char tmpl[] = "/tmp/quorvy-bench-wt-XXXXXX";
        home = ::mkdtemp(tmpl);
        ::setenv("HOME", home.c_str(), 1);
        dir = home / "proj";
        for (int d = 0; d < 500; ++d) {
            const fs::path sub = dir / ("pkg" + std::to_string(d));
            fs::create_directories(sub);
            for (int f = 0; f < 100; ++f) write(sub / ("f" + std::to_string(f) + ".c"), "int v" + std::to_string(f) + ";\n");
        }
        const std::string git = "cd '" + dir.string() + "' && git -c user.name=b -c user.email=b@example.test ";
        run(git + "init -q && " + git + "add -A && " + git + "commit -q -m all");
        // 3,000 changed files: 2,000 edited, 1,000 new.
        for (int d = 0; d < 20; ++d)
            for (int f = 0; f < 100; ++f) write(dir / ("pkg" + std::to_string(d)) / ("f" + std::to_string(f) + ".c"), "changed\n");
        fs::create_directories(dir / "new");
        for (int f = 0; f < 1000; ++f) write(dir / "new" / ("n" + std::to_string(f) + ".c"), "new\n");
    }
    ~Repo() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};

Repo& repo() {
    static Repo r;
    return r;
}

std::string git_tree() {
    const std::string index = (repo().home / "copied.index").string();
    return run("cd '" + repo().dir.string() + "' && cp .git/index '" + index + "' && GIT_INDEX_FILE='" + index +
               "' git add -A && GIT_INDEX_FILE='" + index + "' git write-tree");
}

void BM_Snapshot(benchmark::State& state) {
    repo();  // made before the timing starts
    std::string id;
    for (auto _ : state) {
        auto r = ws::snapshot(repo().dir);
        if (!r || !*r) {
            state.SkipWithError(r ? "no repository" : r.error().c_str());
            return;
        }
        id = **r;
    }
    if (id != git_tree()) state.SkipWithError("the snapshot differs from git write-tree");
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_GitAddWriteTree(benchmark::State& state) {
    repo();
    for (auto _ : state) benchmark::DoNotOptimize(git_tree());
}
BENCHMARK(BM_GitAddWriteTree)->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_CreateRemove(benchmark::State& state) {
    repo();
    const fs::path root = repo().home / ".quorvy" / "worktrees";
    for (auto _ : state) {
        auto w = wt::create(repo().dir, root, "bench-1234", "bench");
        if (!w) {
            state.SkipWithError(w.error().c_str());
            return;
        }
        if (auto gone = wr::remove(*w, true, true); !gone) {
            state.SkipWithError(gone.error().c_str());
            return;
        }
    }
}
BENCHMARK(BM_CreateRemove)->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_GitWorktreeAddRemove(benchmark::State& state) {
    repo();
    const std::string at = (repo().home / "git-wt").string();
    const std::string git = "cd '" + repo().dir.string() + "' && git ";
    for (auto _ : state)
        run(git + "worktree add -q -b bench-git '" + at + "' && " + git + "worktree remove '" + at + "' && " + git +
            "branch -q -D bench-git");
}
BENCHMARK(BM_GitWorktreeAddRemove)->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
