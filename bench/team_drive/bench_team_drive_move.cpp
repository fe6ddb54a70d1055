// Moving a drive root of 10,000 files (1 GB) from tmpfs (/dev/shm) to the
// file system of /tmp with team_drive::place::move_root, beside `mv` of the
// same tree. Each iteration moves a fresh copy; the copy is not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "team_drive/host/place.hpp"

namespace fs = std::filesystem;

namespace {

fs::path source_tree;  // the generated tree, kept for every iteration
fs::path shm_work;
fs::path disk_work;
std::uint64_t files = 10'000;
std::uint64_t bytes = 1'000'000'000;

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The fixed seed gives the same tree on every run with the same settings. The files share one
// random block, each taking a prefix of it, and the block is sized to exceed the largest file:
// with the defaults the mean is 100,000 bytes, the block 200,001 and the largest file 150,000.
void generate() {
    std::mt19937_64 rng(11);
    const std::uint64_t mean = bytes / files;
    std::vector<char> block(2 * mean + 1);
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        const auto v = rng();
        std::memcpy(block.data() + i, &v, 8);
    }
    for (std::uint64_t i = 0; i < files; ++i) {
        fs::path dir = source_tree;
        std::uint64_t n = i;
        // The last three digits of the index pick the folders, lowest first: file 1234 goes to
        // d4/d3/d2, so 10,000 files spread evenly, ten to a folder.
        for (int level = 0; level < 3; ++level, n /= 10) dir /= "d" + std::to_string(n % 10);
        fs::create_directories(dir);
        // Sizes run from half the mean to one and a half times it, so the tree's total comes near
        // `bytes` without matching it exactly.
        const std::uint64_t size = mean / 2 + rng() % (mean + 1);
        std::ofstream(dir / ("f" + std::to_string(i) + ".bin"), std::ios::binary)
            .write(block.data(), static_cast<std::streamsize>(size));
    }
}

// Returns the command's exit status, 127 when sh cannot be started, and -1 when a signal ended it.
int shell(const std::string& command) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes keep spaces and shell characters literal, so the path itself must not contain a
// single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A fresh copy of the tree on tmpfs, and nothing at the target.
bool prepare(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // A directory left at `from` would make cp put the tree inside it, as root/source, and one
    // left at `to` would do the same to mv.
    fs::remove_all(from, ec);
    fs::remove_all(to, ec);
    return shell("cp -a " + quoted(source_tree) + " " + quoted(from)) == 0;
}

void BM_move_root(benchmark::State& state) {
    const auto from = shm_work / "root";
    const auto to = disk_work / "root";
    // The move's record, which the caller removes once the settings name the new root.
    const auto record = disk_work / "move-record.json";
    for (auto _ : state) {
        state.PauseTiming();
        if (!prepare(from, to)) state.SkipWithError("copy of the tree failed");
        // Done here in place of that caller, and untimed, so that each move starts without the
        // record of the one before.
        std::filesystem::remove(record);
        state.ResumeTiming();
        if (auto moved = quorvy::team_drive::place::move_root(from, to, record); !moved)
            state.SkipWithError(moved.error().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_mv(benchmark::State& state) {
    const auto from = shm_work / "root";
    const auto to = disk_work / "root";
    for (auto _ : state) {
        state.PauseTiming();
        if (!prepare(from, to)) state.SkipWithError("copy of the tree failed");
        state.ResumeTiming();
        // The time includes starting sh and mv, which is small beside moving the tree.
        if (shell("mv " + quoted(from) + " " + quoted(to)) != 0) state.SkipWithError("mv failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK(BM_move_root)->Name("team_drive_move")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// Real time matters here, as mv works in a child process whose CPU time is not counted as this
// one's.
BENCHMARK(BM_mv)->Name("mv")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int main(int argc, char** argv) {
    // Both settings must be read before generate(), which derives the file sizes from them.
    files = env_or("QUORVY_BENCH_MOVE_FILES", files);
    bytes = env_or("QUORVY_BENCH_MOVE_BYTES", bytes);
    // mkdtemp writes the final name over the X's, so these are writable arrays.
    char shm_tmpl[] = "/dev/shm/quorvy-bench-move-XXXXXX";
    char disk_tmpl[] = "/tmp/quorvy-bench-move-XXXXXX";
    if (!::mkdtemp(shm_tmpl) || !::mkdtemp(disk_tmpl)) return 1;
    shm_work = shm_tmpl;
    disk_work = disk_tmpl;
    // The source stays on tmpfs beside the working copy, so /dev/shm needs room for the tree
    // twice, about 2 GB with the defaults.
    source_tree = shm_work / "source";
    generate();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    fs::remove_all(shm_work, ec);
    fs::remove_all(disk_work, ec);
    return 0;
}
