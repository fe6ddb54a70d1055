// agent_exec_run's worker on `true` inside a running process, as the app
// calls it (start, both pumps, the watcher, the foreground wait), beside the
// least a shell command costs from the same process: `sh -c true` spawned and
// waited for. Each case runs five times, the runs interleaved in a random
// order, and the summary takes the medians.
//   build/bench/bench/agent_exec/bench_agent_exec
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "agent_code/processes/exec.hpp"
#include "support/interleaved_runs.hpp"

extern char** environ;

namespace {

namespace exec = quorvy::agent_code::exec;

void BM_ExecRunTrue(benchmark::State& state) {
    const auto folder = std::filesystem::current_path();
    for (auto _ : state) {
        auto r = exec::run(nullptr, folder, "", "true", false, 600);
        if (!r || (*r)["status"] != "exited" || (*r)["exit_code"] != 0)
            return state.SkipWithError(r ? "true did not exit with 0" : r.error().c_str());
        state.PauseTiming();
        exec::clear_finished();
        state.ResumeTiming();
    }
}

void BM_SpawnShTrue(benchmark::State& state) {
    char sh[] = "/bin/sh", dash_c[] = "-c", command[] = "true";
    char* argv[] = {sh, dash_c, command, nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (::posix_spawn(&pid, sh, nullptr, nullptr, argv, environ) != 0) return state.SkipWithError("spawn failed");
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return state.SkipWithError("sh -c true failed");
    }
}

}  // namespace

BENCHMARK(BM_ExecRunTrue)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);
BENCHMARK(BM_SpawnShTrue)->Unit(benchmark::kMillisecond)->MinTime(1)->Repetitions(5);

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    exec::stop_all();
    benchmark::Shutdown();
    return 0;
}
