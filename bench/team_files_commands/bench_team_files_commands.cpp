// A 30 MiB team-file download at a 1 MiB/s limit through the real command
// dispatcher, beside `curl --limit-rate 1M` fetching the same stored object
// from the stand-in team storage; and how long a cancelled download takes to
// answer. Reports the achieved rates (MiB/s) and the cancel delay (ms).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "standins/team_storage/standin.hpp"
#include "support/headless_app.hpp"
#include "sync/engine/engine.hpp"
#include "team_files/commands.hpp"
#include "team_files/transfer/download.hpp"

namespace fs = std::filesystem;
namespace tr = quorvy::team_files::transfer;
using Json = quorvy::common::json::Json;
using quorvy::testing::TeamStorageStandIn;

namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;
// At the 1 MiB/s limit these 31,457,280 bytes take about 30 s to move, which is why both rate
// benchmarks run a single iteration.
constexpr std::uint64_t kSize = 30 * kMiB;

// Both point at locals of main, which sets them, `work` and `version_id` before it runs the
// benchmarks. The benchmark functions use them without a null check, so that order must hold.
TeamStorageStandIn* storage = nullptr;
quorvy::testing::HeadlessApp* app = nullptr;
fs::path work;
std::string version_id;

// Runs a program found through PATH and waits for it. Gives its exit code, 127 if it could not be
// started, or -1 if a signal ended it. No shell is involved, so a URL containing `&` or `?` needs
// no quoting.
int run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // `_exit` keeps the child from running the parent's exit handlers or flushing its copy of
        // the parent's stdio buffers.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Json download_args(const std::string& id) {
    return {{"transferId", id}, {"teamId", "team-1"}, {"versionId", version_id}, {"targetPath", (work / "back").string()}};
}

void BM_CommandDownloadAt1MiB(benchmark::State& state) {
    app->invoke("team_files_set_bandwidth_limit", {{"bytesPerSec", kMiB}});
    int n = 0;
    for (auto _ : state) {
        auto a = app->invoke("team_files_download", download_args("bench-" + std::to_string(n++)));
        if (!a.ok) state.SkipWithError(a.value.dump().c_str());
    }
    // The limit outlasts a single command, so it is set back to 0 before the next benchmark.
    app->invoke("team_files_set_bandwidth_limit", {{"bytesPerSec", 0}});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_CurlLimitRate1M(benchmark::State& state) {
    auto api = tr::api::Api::create(storage->session(), "team-1");
    // A failed `create` is passed on as the error of `item`, so one check covers both steps. The
    // URL is fetched before the loop, which leaves only curl's own run in the measured time.
    auto item = api ? tr::download::fetch_access(*api, version_id, tr::Control{}) : std::unexpected(api.error());
    if (!item) {
        state.SkipWithError(item.error().message().c_str());
        return;
    }
    // `-f` turns an HTTP error into a non-zero exit; without it curl would save the error page and
    // count as a success. curl's `1M` is 1,048,576 bytes, the same as kMiB.
    for (auto _ : state)
        if (run({"curl", "-s", "-f", "--limit-rate", "1M", "-o", (work / "curl-back").string(), item->url}) != 0)
            state.SkipWithError("curl failed");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// From team_files_cancel to the download's answer, mid-transfer at 1 MiB/s.
void BM_CancelToAnswer(benchmark::State& state) {
    app->invoke("team_files_set_bandwidth_limit", {{"bytesPerSec", kMiB}});
    int n = 0;
    double total_ms = 0;
    for (auto _ : state) {
        const std::string id = "cancel-" + std::to_string(n++);
        // The backend's `invoke` returns a future, leaving this thread free to send the cancel
        // while the download is still running.
        auto f = app->backend().invoke(app->app(), "team_files_download", download_args(id));
        // At 1 MiB/s about 0.7 of the 30 MiB has arrived by now, so the cancel lands well before
        // the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const auto t0 = std::chrono::steady_clock::now();
        app->invoke("team_files_cancel", {{"transferId", id}});
        auto a = f.get();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        total_ms += ms;
        // Manual time is in seconds and leaves out the 700 ms wait: a 5 ms answer is recorded as
        // 0.005.
        state.SetIterationTime(ms / 1000.0);
        if (a.ok) state.SkipWithError("the download was not cancelled");
    }
    app->invoke("team_files_set_bandwidth_limit", {{"bytesPerSec", 0}});
    state.counters["cancel_ms"] = total_ms / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_CommandDownloadAt1MiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlLimitRate1M)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CancelToAnswer)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

int main(int argc, char** argv) {
    if (!std::getenv("QUORVY_SOURCE_DIR")) setenv("QUORVY_SOURCE_DIR", QUORVY_SOURCE_DIR_DEFAULT, 1);
    benchmark::Initialize(&argc, argv);
    // Declared before the headless app, so it is destroyed after it and outlives its client.
    TeamStorageStandIn s;
    storage = &s;
    s.token("tok-alice", "alice");
    s.team("team-1", {"alice"});
    work = s.dir() / "work";
    fs::create_directories(work);
    {
        std::vector<char> block(kMiB);
        std::mt19937_64 rng(1);
        for (auto& c : block) c = static_cast<char>(rng());
        // The same block is written 30 times. The stream closes at the end of this scope, so the
        // data is flushed before the upload reads the file.
        std::ofstream out(work / "src", std::ios::binary);
        for (std::uint64_t i = 0; i < kSize / kMiB; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    quorvy::testing::HeadlessApp a;
    app = &a;
    a.app().try_state<quorvy::sync::engine::EngineState>()->set_auth(
        quorvy::sync::engine::AuthCfg{quorvy::common::SecretBytes("tok-alice"), s.base(), "client-1", "alice"});
    auto up = a.invoke("team_files_upload",
                       {{"transferId", "seed"}, {"teamId", "team-1"}, {"path", (work / "src").string()}, {"name", "src"}});
    if (!up.ok) {
        std::fprintf(stderr, "upload failed: %s\n", up.value.dump().c_str());
        return 1;
    }
    version_id = up.value["versionId"];
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
