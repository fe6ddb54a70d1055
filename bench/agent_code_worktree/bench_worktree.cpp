// Chat worktrees beside the git program: a turn snapshot against
// `git add -A && git write-tree` on a copy of the index (the trees agree), and
// one worktree create plus remove against `git worktree add -b` and `remove`,
// and a chat worktree's confined push against plain `git push`.
// Both move far with the machine's state (a snapshot's ratio to its floor
// went from 1.39 to 0.96 between two single runs), so every case runs five
// times (a snapshot's run as many snapshots as fit in a second), the runs of
// all cases in a random order, and the summary takes the medians.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <git2.h>
#include <git2/sys/repository.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent_code/worktree/worktree.hpp"
#include "fs_guard/fs_guard.hpp"
#include "support/interleaved_runs.hpp"

namespace fs = std::filesystem;
namespace wt = quorvy::agent_code::worktree;
namespace wr = quorvy::agent_code::worktree_remove;
namespace ws = quorvy::agent_code::snapshot;
namespace wg = quorvy::agent_code::worktree_git;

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
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

// The least a snapshot may do: libgit2's add-all (with a filter that only
// counts), update-all and tree write on a copy of the index; what
// BM_Snapshot adds on top is its own cost.
int count_only(const char*, const char*, void* payload) {
    ++*static_cast<std::size_t*>(payload);
    return 0;
}

std::string libgit2_tree() {
    git_repository* r = nullptr;
    if (git_repository_open(&r, repo().dir.c_str()) < 0) return {};
    const fs::path file = repo().home / "floor.index";
    std::error_code ec;
    fs::copy_file(repo().dir / ".git" / "index", file, fs::copy_options::overwrite_existing, ec);
    git_index* index = nullptr;
    std::string id;
    if (git_index_open(&index, file.c_str()) == 0 && git_repository_set_index(r, index) == 0) {
        char star[] = "*";
        char* patterns[] = {star};
        const git_strarray spec{patterns, 1};
        std::size_t offered = 0;
        git_oid tree{};
        if (git_index_add_all(index, &spec, GIT_INDEX_ADD_DEFAULT, count_only, &offered) == 0 &&
            git_index_update_all(index, &spec, nullptr, nullptr) == 0 && git_index_write_tree(&tree, index) == 0)
            id = git_oid_tostr_s(&tree);
    }
    git_index_free(index);
    git_repository_free(r);
    fs::remove(file, ec);
    return id;
}

void BM_Snapshot_Floor(benchmark::State& state) {
    repo();
    git_libgit2_init();
    std::string id;
    for (auto _ : state) id = libgit2_tree();
    if (id != git_tree()) state.SkipWithError("the floor's tree differs from git write-tree");
    git_libgit2_shutdown();
}
BENCHMARK(BM_Snapshot_Floor)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

void BM_GitAddWriteTree(benchmark::State& state) {
    repo();
    for (auto _ : state) benchmark::DoNotOptimize(git_tree());
}
BENCHMARK(BM_GitAddWriteTree)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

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
BENCHMARK(BM_CreateRemove)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// The least a create plus remove may do: libgit2's branch create and
// worktree add, the link-safe tree removal, libgit2's prune and branch delete,
// in the folder chat worktrees live in (libgit2's checkout resolves every
// file's path, so a deeper folder costs more).
void BM_CreateRemove_Floor(benchmark::State& state) {
    repo();
    git_libgit2_init();
    git_repository* r = nullptr;
    git_oid head{};
    git_commit* base = nullptr;
    if (git_repository_open(&r, repo().dir.c_str()) < 0 || git_reference_name_to_id(&head, r, "HEAD") < 0 ||
        git_commit_lookup(&base, r, &head) < 0) {
        state.SkipWithError("the repository cannot be opened");
        return;
    }
    const fs::path at = repo().home / ".quorvy" / "worktrees" / "floor-wt";
    std::error_code ec;
    fs::create_directories(at.parent_path(), ec);
    for (auto _ : state) {
        git_reference* branch = nullptr;
        git_worktree* added = nullptr;
        git_worktree_add_options options = GIT_WORKTREE_ADD_OPTIONS_INIT;
        if (git_branch_create(&branch, r, "bench-floor", base, 0) < 0) {
            state.SkipWithError("the branch cannot be made");
            break;
        }
        options.ref = branch;
        const bool made = git_worktree_add(&added, r, "floor-wt", at.c_str(), &options) == 0;
        git_worktree_free(added);
        const bool gone = made && wr::remove_tree(at) && wr::prune(r, "floor-wt");
        git_branch_delete(branch);
        git_reference_free(branch);
        if (!gone) {
            state.SkipWithError("the floor worktree failed");
            break;
        }
    }
    git_commit_free(base);
    git_repository_free(r);
    git_libgit2_shutdown();
}
BENCHMARK(BM_CreateRemove_Floor)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

void BM_GitWorktreeAddRemove(benchmark::State& state) {
    repo();
    const std::string at = (repo().home / "git-wt").string();
    const std::string git = "cd '" + repo().dir.string() + "' && git ";
    for (auto _ : state)
        run(git + "worktree add -q -b bench-git '" + at + "' && " + git + "worktree remove '" + at + "' && " + git +
            "branch -q -D bench-git");
}
BENCHMARK(BM_GitWorktreeAddRemove)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// A chat worktree's push to a local bare origin (up to date after the first,
// so each run is git's spawn, the confinement's rules, the ref exchange and
// the hooks' lookup) beside plain git's push of the same branch. ~/.quorvy
// is kept out, so the rules are built for every entry of /, /tmp and HOME.
struct Pushed {
    wt::Worktree w;
    std::string error;
    Pushed() {
        const fs::path home = repo().home;
        const std::string git = "cd '" + repo().dir.string() + "' && git ";
        run("git init -q --bare '" + (home / "origin.git").string() + "' && " + git + "remote add origin '" +
            (home / "origin.git").string() + "'");
        auto made = wt::create(repo().dir, home / ".quorvy" / "worktrees", "bench-push", "push");
        if (!made) error = made.error();
        else w = *made;
    }
};
Pushed& pushed() {
    static Pushed p;
    return p;
}

void BM_Push(benchmark::State& state) {
    if (!pushed().error.empty()) return state.SkipWithError(pushed().error.c_str());
    // Only ~/.quorvy, whatever a crowded home's run set before.
    quorvy::fs_guard::set_app_folders({});
    ::setenv("HOME", repo().home.c_str(), 1);
    for (auto _ : state)
        if (auto out = wg::push(pushed().w); !out) return state.SkipWithError(out.error().c_str());
}
BENCHMARK(BM_Push)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

void BM_GitPush(benchmark::State& state) {
    if (!pushed().error.empty()) return state.SkipWithError(pushed().error.c_str());
    ::setenv("HOME", repo().home.c_str(), 1);
    const std::string git = "cd '" + pushed().w.path + "' && git push -q -u origin -- '" + pushed().w.branch + "' 2>&1";
    for (auto _ : state) benchmark::DoNotOptimize(run(git));
}
BENCHMARK(BM_GitPush)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);


// A confined run's cost against what the home holds: a chat worktree's status
// (libgit2's, confined in process) and push (git's, with its hooks and
// helpers) with the application's data, configuration and cache folders kept
// out, at 0 and 20,000 entries in ~/.cache beside the application's cache.
struct CrowdedHome {
    fs::path home;
    std::vector<fs::path> kept;
    wt::Worktree w;
    std::string error;
    explicit CrowdedHome(std::size_t entries) {
        // Not in /tmp, whose entries change all the time on a shared machine.
        char tmpl[] = "/var/tmp/quorvy-bench-crowd-XXXXXX";
        home = ::mkdtemp(tmpl);
        const fs::path dir = home / "proj";
        fs::create_directories(dir);
        const std::string git = "cd '" + dir.string() + "' && git -c user.name=b -c user.email=b@example.test ";
        write(dir / "a.txt", "a\n");
        run(git + "init -q && " + git + "add -A && " + git + "commit -q -m first && git init -q --bare '" +
            (home / "origin.git").string() + "' && " + git + "remote add origin '" + (home / "origin.git").string() +
            "'");
        for (std::size_t i = 0; i < entries; ++i) fs::create_directories(home / ".cache" / ("tool" + std::to_string(i)));
        for (const char* own : {".local/share/com.quorvy.bench", ".config/com.quorvy.bench", ".cache/com.quorvy.bench"})
            fs::create_directories(kept.emplace_back(home / own));
        use();
        auto made = wt::create(dir, home / ".quorvy" / "worktrees", "bench-crowd", "crowd");
        if (!made) error = made.error();
        else w = *made;
    }
    // The application's folders are this home's, and HOME is (the runs
    // interleave with the others, whose HOME is in /tmp).
    void use() const {
        quorvy::fs_guard::set_app_folders(kept);
        ::setenv("HOME", home.c_str(), 1);
    }
    ~CrowdedHome() {
        quorvy::fs_guard::set_app_folders({});
        std::error_code ec;
        fs::remove_all(home, ec);
    }
};
CrowdedHome& crowded(std::int64_t entries) {
    static CrowdedHome none(0), many(20000);
    CrowdedHome& c = entries == 0 ? none : many;
    c.use();
    return c;
}

void BM_StatusCrowdedCache(benchmark::State& state) {
    auto& c = crowded(state.range(0));
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    for (auto _ : state)
        if (auto s = wg::status(c.w); !s) return state.SkipWithError(s.error().c_str());
}
BENCHMARK(BM_StatusCrowdedCache)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

// The same status, each right after a new entry is made in ~/.cache (as the
// tools there do all the time), which goes again after the run, so the home
// keeps its size.
void BM_StatusAfterNewEntry(benchmark::State& state) {
    auto& c = crowded(state.range(0));
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    const fs::path entry = c.home / ".cache" / "new-entry";
    for (auto _ : state) {
        state.PauseTiming();
        fs::create_directory(entry);
        state.ResumeTiming();
        if (auto s = wg::status(c.w); !s) return state.SkipWithError(s.error().c_str());
        state.PauseTiming();
        fs::remove(entry);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StatusAfterNewEntry)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

void BM_PushCrowdedCache(benchmark::State& state) {
    auto& c = crowded(state.range(0));
    if (!c.error.empty()) return state.SkipWithError(c.error.c_str());
    for (auto _ : state)
        if (auto out = wg::push(c.w); !out) return state.SkipWithError(out.error().c_str());
}
BENCHMARK(BM_PushCrowdedCache)->Arg(0)->Arg(20000)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
