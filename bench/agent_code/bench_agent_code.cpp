// The agent file tools beside the tools users know: search against rg -F and
// grep -rF, the index against git ls-files and fdfind. /usr/include is searched
// where it lies (read only); the synthetic trees live in a temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "agent_code/files/confine.hpp"
#include "agent_code/files/file_index.hpp"
#include "agent_code/temp_tree.hpp"
#include "agent_code/files/tools.hpp"

namespace fs = std::filesystem;
namespace tools = quorvy::agent_code::tools;
namespace fi = quorvy::agent_code::file_index;
using quorvy::testing::run_output;
using quorvy::testing::TempTree;

namespace {

// The rg and grep commands below spell this path out themselves, so a change here must be made
// there too.
const fs::path kInclude = "/usr/include";

// Replaces a file that already exists. The parent folder must be there, as open does not create
// it.
void write(const fs::path& p, const std::string& text) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (::write(fd, text.data(), text.size()) < 0) {
    }
    ::close(fd);
}

// 500 folders of 100 small source files; every 1000th file holds the needle.
const TempTree& synthetic() {
    // The tree is made once, at the first call, and lives until the program ends, so the full-scan
    // benchmarks share it.
    static const TempTree tree = [] {
        TempTree t;
        const std::string body = "int value = 42;\nstatic void helper(void) {}\n// a comment line\n";
        for (int d = 0; d < 500; ++d) {
            const fs::path dir = t.dir("pkg" + std::to_string(d));
            for (int f = 0; f < 100; ++f) {
                // Numbers run from 0 to 49,999, so 50 files get the extra line: f0.c in pkg0,
                // pkg10, pkg20 and so on.
                const int n = d * 100 + f;
                write(dir / ("f" + std::to_string(f) + ".c"), n % 1000 == 0 ? body + "needle_word\n" : body);
            }
        }
        return t;
    }();
    return tree;
}

// A git repository of 20,000 files with .gitignore files at three levels.
const TempTree& repository() {
    static const TempTree tree = [] {
        TempTree t;
        // Without a leading slash, logs/ matches a folder of that name at any depth, while
        // /generated matches only at the root.
        write(t / ".gitignore", "*.o\nlogs/\n/generated\n");
        for (int a = 0; a < 20; ++a) {
            const fs::path top = t.dir("mod" + std::to_string(a));
            // The second pattern takes back what the first hides: y.tmp is ignored and keep.tmp is
            // listed. The order matters, as the last matching pattern decides.
            write(top / ".gitignore", "*.tmp\n!keep.tmp\n");
            for (int b = 0; b < 10; ++b) {
                const fs::path dir = t.dir("mod" + std::to_string(a) + "/part" + std::to_string(b));
                // Parts 0, 3, 6 and 9 get this third level. There z.bak and cache/c.bin are
                // ignored, while in part1 both are listed, so rules that leak from one folder to
                // its neighbours show up in the comparison.
                if (b % 3 == 0) write(dir / ".gitignore", "cache/\n*.bak\n");
                for (int f = 0; f < 90; ++f) write(dir / ("src" + std::to_string(f) + ".rs"), "fn f() {}\n");
                for (const char* extra : {"x.o", "y.tmp", "keep.tmp", "z.bak"}) write(dir / extra, "x\n");
                fs::create_directories(dir / "cache");
                write(dir / "cache/c.bin", "x\n");
                fs::create_directories(dir / "logs");
                write(dir / "logs/l.txt", "x\n");
            }
        }
        fs::create_directories(t / "generated");
        write(t / "generated/g.rs", "x\n");
        // Nothing is added or committed, so git sees every file as untracked. fdfind needs the
        // repository too, since by default it obeys .gitignore files only inside one.
        if (std::system(("git init -q '" + t.root().string() + "'").c_str()) != 0) {
        }
        return t;
    }();
    return tree;
}

// Counts newlines, so a last line without one is not counted. The benchmarks call it to run a
// command and read its output, and drop the count.
std::size_t lines_of(const std::string& command) {
    const std::string out = run_output(command);
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
}

// ---- search: time to 200 hits -----------------------------------------------

void BM_Search200_Quorvy(benchmark::State& state) {
    for (auto _ : state) {
        auto r = tools::search(kInclude, "", "define", std::nullopt, 200);
        // Exactly 200 hits show that the search ended at its limit, which is the case being
        // compared.
        if (!r || (*r)["hits"].size() != 200) state.SkipWithError("fewer than 200 hits");
    }
}
void BM_Search200_Rg(benchmark::State& state) {
    // head exits after 200 lines, and rg is then stopped by its next write to the closed pipe. The
    // two flags make it read the ignored and hidden files it would otherwise skip.
    for (auto _ : state) lines_of("rg -F --no-ignore --hidden -n define /usr/include 2>/dev/null | head -n 200");
}
void BM_Search200_Grep(benchmark::State& state) {
    for (auto _ : state) lines_of("grep -rnF define /usr/include 2>/dev/null | head -n 200");
}

// ---- search: a full scan, files per second; our search stops at 20,000 files -

void BM_FullScan_Quorvy(benchmark::State& state) {
    const fs::path root = synthetic().root();
    std::int64_t files = 0;
    for (auto _ : state) {
        // No file holds this word, so the hit limit cannot end the scan. The tree has 50,000
        // files, and the note in the answer is taken as the sign that the file limit did.
        auto r = tools::search(root, "", "absent_word_zq", std::nullopt, 200);
        if (!r || !r->contains("note")) state.SkipWithError("the 20,000-file stop did not come");
        // Counts the files the search reports, not the size of the tree, so the rate stays
        // comparable with the tools that read everything.
        files += (*r)["files_searched"].get<std::int64_t>();
    }
    state.SetItemsProcessed(files);
    state.SetLabel("stops after 20,000 files");
}
void BM_FullScan_QuorvyPerFolder(benchmark::State& state) {
    // Narrowed by `path`, as the note asks: one folder of 100 files.
    const fs::path root = synthetic().root();
    std::int64_t files = 0;
    for (auto _ : state)
        files +=
            (*tools::search(root, "pkg7", "absent_word_zq", std::nullopt, 200))["files_searched"].get<std::int64_t>();
    state.SetItemsProcessed(files);
}
void BM_FullScan_Rg(benchmark::State& state) {
    const std::string root = synthetic().root().string();
    for (auto _ : state) lines_of("rg -F --no-ignore --hidden absent_word_zq '" + root + "'");
    // 500 folders of 100 files, all read in each iteration. The number must follow the loops in
    // synthetic().
    state.SetItemsProcessed(state.iterations() * 50000);
}
void BM_FullScan_Grep(benchmark::State& state) {
    const std::string root = synthetic().root().string();
    for (auto _ : state) lines_of("grep -rF absent_word_zq '" + root + "'");
    state.SetItemsProcessed(state.iterations() * 50000);
}

// ---- index: build time beside git and fd, and the sets agree ----------------

std::set<std::string> listed(const std::string& out) {
    // Brings a tool's listing into the index's form: "./mod0/part1/" becomes "mod0/part1", and
    // order and duplicates vanish in the set. Paths that confine refuses are dropped here only, so
    // an index that listed one would fail the comparison.
    std::set<std::string> s;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        while (line.ends_with('/')) line.pop_back();
        if (line.starts_with("./")) line.erase(0, 2);
        if (!line.empty() && !quorvy::agent_code::confine::denied(line)) s.insert(line);
    }
    return s;
}

void BM_Index_Quorvy(benchmark::State& state) {
    const fs::path root = repository().root();
    // The set is made from the last answer, outside the timing, as git's lines are only counted.
    fi::Result<fi::Json> last;
    for (auto _ : state) {
        last = fi::build(root, {});
        if (!last) state.SkipWithError("the build failed");
    }
    std::set<std::string> ours;
    if (last)
        for (const auto& f : (*last)["files"]) ours.insert(f.get<std::string>());
    // -c lists tracked files, -o untracked ones, and --exclude-standard applies the ignore rules.
    // Without -o the list would be empty, as nothing is tracked.
    const auto git = listed(run_output("cd '" + root.string() + "' && git ls-files -co --exclude-standard"));
    if (ours != git) state.SkipWithError("the index and git ls-files list different files");
    state.counters["files"] = static_cast<double>(ours.size());
}
void BM_Index_Git(benchmark::State& state) {
    const std::string root = repository().root().string();
    for (auto _ : state) lines_of("cd '" + root + "' && git ls-files -co --exclude-standard");
}
void BM_Index_Fd(benchmark::State& state) {
    const std::string root = repository().root().string();
    std::set<std::string> fd;
    // -H is needed for the .gitignore files, which git and the index list as well. It would also
    // bring in the repository's own .git folder, hence the exclusion.
    for (auto _ : state) fd = listed(run_output("cd '" + root + "' && fdfind -H -t f --exclude .git ."));
    // Built again here, outside the timing, so the check works when a filter selects this
    // benchmark alone.
    auto r = fi::build(repository().root(), {});
    std::set<std::string> ours;
    for (const auto& f : (*r)["files"]) ours.insert(f.get<std::string>());
    if (ours != fd) state.SkipWithError("the index and fdfind list different files");
}

}  // namespace

BENCHMARK(BM_Search200_Quorvy)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is what counts here: the tools run as child processes, whose CPU time is not part of
// this one's.
BENCHMARK(BM_Search200_Rg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Search200_Grep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScan_Quorvy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScan_QuorvyPerFolder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScan_Rg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullScan_Grep)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Index_Quorvy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Index_Git)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Index_Fd)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
