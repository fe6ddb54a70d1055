// The drive's local index on a generated tree: the first scan (every file
// hashed) beside `find | xargs -0 sha256sum`, an unchanged rescan (metadata
// only) beside `find -printf '%s %T@'`, and save_local of every row beside
// the SQLCipher shell's `.import` of the same rows. The tree lives in a
// temporary folder removed at the end.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "common/text.hpp"
#include "sync/db/open.hpp"
#include "team_drive/core/scan.hpp"
#include "team_drive/state/state.hpp"

namespace fs = std::filesystem;
namespace td = quorvy::team_drive;

namespace {

// Generates a file tree and times the local index scanning it and the state store saving its rows,
// each beside a command-line counterpart. main sets these four values from the environment and
// generates the tree before any benchmark runs; the benchmarks then only read the tree. Databases
// and the CSV file go into `work`, outside `tree`, so no scan picks them up. The row benchmarks
// share the result of one scan.
fs::path work;
fs::path tree;
// With both defaults the mean file size is 20,000 bytes.
std::uint64_t files = 100'000;
std::uint64_t bytes = 2'000'000'000;

// An unset variable gives the fallback. Text that is no number gives 0, which main raises to its
// lower limit.
std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Six levels of ten folders over the files, sizes spread around the mean.
void generate() {
    // A fixed seed, so the same settings give the same sizes and contents on each run.
    std::mt19937_64 rng(7);
    const std::uint64_t mean = bytes / files;
    std::vector<char> block(2 * mean + 1);
    // Fills whole groups of eight bytes; a shorter rest stays zero, such as the last byte of a
    // 40,001-byte block.
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const auto v = rng();
        std::memcpy(block.data() + i, &v, 8);
    }
    for (std::uint64_t i = 0; i < files; ++i) {
        fs::path dir = tree;
        std::uint64_t n = i;
        // The lowest decimal digit names the outermost folder: file 12345 goes to d5/d4/d3/d2/d1.
        // At 100,000 files each innermost folder gets exactly one.
        for (int level = 0; level < 5; ++level, n /= 10) dir /= "d" + std::to_string(n % 10);
        fs::create_directories(dir);
        // Sizes run from half the mean to one and a half times the mean: 10,000 to 30,000 bytes
        // for a mean of 20,000.
        const std::uint64_t size = mean / 2 + rng() % (mean + 1);
        std::memcpy(block.data(), &i, sizeof i);
        std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
            .write(block.data(), static_cast<std::streamsize>(size));
    }
}

int shell(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit skips the exit handlers and stream buffers the child
        // shares a copy of with the parent.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A command ended by a signal gives -1, so a caller's test for non-zero catches it as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void run_shell(benchmark::State& state, const std::string& command) {
    for (auto _ : state)
        if (shell(command) != 0) state.SkipWithError(("failed: " + command).c_str());
}

void BM_FirstScan(benchmark::State& state) {
    for (auto _ : state) {
        // A new index in every iteration knows no file yet, so nothing can be skipped on metadata.
        td::scan::LocalIndex index;
        auto d = index.refresh(tree, {""});
        if (!d) state.SkipWithError(d.error().text.c_str());
        else state.counters["hashed_files"] = static_cast<double>(d->hashed_files);
        benchmark::DoNotOptimize(index);
    }
    // Counts the requested total rather than the exact sum of the sizes; the sha256sum side uses
    // the same figure, so the two rates compare.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_FindSha256sum(benchmark::State& state) {
    run_shell(state, "find '" + tree.string() + "' -type f -print0 | xargs -0 sha256sum > /dev/null");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_UnchangedRescan(benchmark::State& state) {
    td::scan::LocalIndex index;
    // This untimed scan fills the index that the loop refreshes again.
    if (!index.refresh(tree, {""})) state.SkipWithError("first scan failed");
    for (auto _ : state) {
        auto d = index.refresh(tree, {""});
        // A reported change would mean that the loop is not measuring an unchanged tree.
        if (!d || !d->changed.empty()) state.SkipWithError("rescan changed something");
    }
}

void BM_FindPrintf(benchmark::State& state) {
    // The doubled backslash leaves \n for find itself to turn into a line end.
    run_shell(state, "find '" + tree.string() + "' -printf '%s %T@\\n' > /dev/null");
}

std::vector<td::model::LocalEntry> rows() {
    // Scanned once, on the first call, and returned by value, so each caller has its own copy.
    static std::vector<td::model::LocalEntry> all = [] {
        td::scan::LocalIndex index;
        (void)index.refresh(tree, {""});
        return index.snapshot();
    }();
    return all;
}

void BM_SaveLocal(benchmark::State& state) {
    const auto entries = rows();
    for (auto _ : state) {
        state.PauseTiming();
        // The connection of the previous iteration has gone out of scope by now. Removing the
        // database with its log files lets each save start without rows.
        fs::remove(work / "save.db");
        fs::remove(work / "save.db-wal");
        fs::remove(work / "save.db-shm");
        // Opened with the clock paused, so creating the schema is not part of the figure.
        auto conn = quorvy::sync::open_sync_db(work / "save.db");
        if (!conn) {
            state.SkipWithError(conn.error().c_str());
            break;
        }
        state.ResumeTiming();
        if (auto r = td::state::save_local(*conn, "team-1", entries, {}); !r) state.SkipWithError(r.error().c_str());
    }
    state.counters["rows"] = static_cast<double>(entries.size());
}

void BM_ShellImport(benchmark::State& state) {
    const auto entries = rows();
    const fs::path csv = work / "rows.csv";
    {
        // The stream lives in its own block, so the file is flushed and closed before the shell
        // imports it. A missing hash or file id becomes an empty field; a hash is written as 64
        // hex digits.
        std::ofstream out(csv);
        for (const auto& e : entries)
            out << "team-1," << e.path << "," << td::model::kind_text(e.kind) << "," << e.size << "," << e.mtime_ms << ","
                << (e.hash ? quorvy::common::to_hex(std::string_view(reinterpret_cast<const char*>(e.hash->data()), 32)) : "")
                << "," << (e.file_id ? std::to_string(*e.file_id) : "") << "\n";
    }
    const std::string db = (work / "import.db").string();
    const std::string schema =
        "CREATE TABLE team_drive_local (team_id TEXT NOT NULL, path TEXT NOT NULL, kind TEXT NOT NULL, size INTEGER, "
        "mtime_ms INTEGER, hash BLOB, file_id INTEGER, PRIMARY KEY (team_id, path));";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(db);
        if (shell(std::string(QUORVY_SQLCIPHER_SHELL) + " '" + db + "' \"PRAGMA journal_mode=WAL;" + schema + "\" > /dev/null") != 0)
            state.SkipWithError("schema failed");
        state.ResumeTiming();
        // Includes starting the shell process, unlike the save_local figure.
        if (shell(std::string(QUORVY_SQLCIPHER_SHELL) + " '" + db + "' \".import --csv '" + csv.string() +
                  "' team_drive_local\"") != 0)
            state.SkipWithError("import failed");
    }
    state.counters["rows"] = static_cast<double>(entries.size());
}

}  // namespace

// One iteration already hashes the whole tree, 2 GB by default. Real time is used throughout
// because the shell sides work in child processes, whose CPU time is not this process's own.
BENCHMARK(BM_FirstScan)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindSha256sum)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnchangedRescan)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindPrintf)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveLocal)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ShellImport)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // At least one file, as generate() divides by this count; at least one byte per file below
    // keeps the mean from being zero.
    files = std::max<std::uint64_t>(1, env_or("QUORVY_BENCH_DRIVE_FILES", files));
    bytes = std::max<std::uint64_t>(files, env_or("QUORVY_BENCH_DRIVE_BYTES", bytes));
    char tmpl[] = "/tmp/quorvy-bench-drive-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    work = tmpl;
    tree = work / "drive";
    // Done before the library starts, so making the tree is in no measurement.
    generate();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up leaves the exit code at
    // 0.
    fs::remove_all(work, ec);
    return 0;
}
