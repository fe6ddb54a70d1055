// The MCP client's handshake (initialize and a 100-tool listing) and echo
// round trips, over stdio and streamable HTTP, beside the MCP TypeScript SDK's
// client doing the same, in one run. Handshakes run against an SDK peer with
// 100 tools, calls against the reference server. Rows report p50_us and p99_us.
// Node's start-up, most of a stdio handshake, moves far with the machine's
// state, so each case runs three times (the stdio handshakes and calls, which
// move most, five), the runs of all cases in a random order, and the ratios
// are of the medians.
//   build/bench/bench/mcp_client/bench_mcp_client
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "mcp_client/peer.hpp"
#include "support/interleaved_runs.hpp"

extern char** environ;

namespace mc = quorvy::mcp_client;
using mc::Json;

namespace {

constexpr int kHandshakes = 30;
constexpr int kCalls = 2000;

void report(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return state.SkipWithError("no rounds measured");
    double sum = 0;
    for (double u : us) sum += u;
    state.SetIterationTime(sum / static_cast<double>(us.size()) / 1e6);
    std::ranges::sort(us);
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

double since_us(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

mc::test::HttpPeer& hundred_http() {
    static mc::test::HttpPeer peer({mc::test::peer_script("sdk_peer.mjs"), "hundred", "http"});
    return peer;
}
mc::test::HttpPeer& everything_http() {
    static mc::test::HttpPeer peer({mc::test::peer_script("everything_http.mjs")});
    return peer;
}

mc::ServerConfig config(const std::string& road, const std::string& server) {
    if (road == "stdio") {
        if (server == "hundred") return mc::test::stdio_config("bench", {mc::test::peer_script("sdk_peer.mjs"), "hundred"});
        return mc::test::stdio_config("bench", {mc::test::everything_script(), "stdio"});
    }
    return mc::test::http_config("bench", (server == "hundred" ? hundred_http() : everything_http()).url());
}

void BM_Handshake(benchmark::State& state, const std::string& road) {
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kHandshakes; ++i) {
            auto server = config(road, "hundred");
            const auto start = std::chrono::steady_clock::now();
            auto connected = mc::connect(std::move(server), mc::test::literal_pairs);
            us.push_back(since_us(start));
            if (!connected || (*connected)["tools"].size() != 100) return state.SkipWithError("handshake failed");
            mc::sessions::remove("bench");
        }
    }
    report(state, std::move(us));
}

void BM_Call(benchmark::State& state, const std::string& road) {
    if (!mc::connect(config(road, "everything"), mc::test::literal_pairs)) return state.SkipWithError("connect failed");
    for (int i = 0; i < 20; ++i) (void)mc::call_tool("bench", "echo", Json{{"message", "warm"}});
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kCalls; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto r = mc::call_tool("bench", "echo", Json{{"message", "round " + std::to_string(i)}});
            us.push_back(since_us(start));
            if (!r) return state.SkipWithError(r.error().c_str());
        }
    }
    mc::sessions::remove("bench");
    report(state, std::move(us));
}

// The least a stdio handshake is, from this same process: the program spawned
// with the whole environment and three pipes, initialize written at once, the
// initialized notice and the listing written once its answer is in, and the
// error output drained while the answers are awaited, all on one thread with
// one poll; timed until the listing's answer line is whole.
void BM_Handshake_RawSpawn_Floor(benchmark::State& state) {
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"bench","version":"1.0.0"}}})"
        "\n";
    const std::string list = "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                             "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\",\"params\":{}}\n";
    std::vector<std::string> args{mc::test::node(), mc::test::peer_script("sdk_peer.mjs"), "hundred"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<double> us;
    for (auto _ : state) {
        for (int i = 0; i < kHandshakes; ++i) {
            int in[2], out[2], err[2];
            if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
                return state.SkipWithError("no pipes");
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
            posix_spawn_file_actions_adddup2(&actions, err[1], 2);
            const auto start = std::chrono::steady_clock::now();
            pid_t pid = -1;
            const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(in[0]), ::close(out[1]), ::close(err[1]);
            bool ok = rc == 0 && ::write(in[1], init.data(), init.size()) == static_cast<ssize_t>(init.size());
            std::string got;
            int answered = 0;
            char buf[65536];
            while (ok && answered < 2) {
                pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
                if (::poll(fds, 2, 10'000) <= 0) ok = false;
                if (fds[1].revents) (void)::read(err[0], buf, sizeof buf);
                if (!ok || !fds[0].revents) continue;
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0) ok = false;
                else got.append(buf, static_cast<std::size_t>(n));
                for (std::size_t nl; ok && (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1))
                    if (++answered == 1)
                        ok = ::write(in[1], list.data(), list.size()) == static_cast<ssize_t>(list.size());
            }
            us.push_back(since_us(start));
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(in[1]), ::close(out[0]), ::close(err[0]);
            if (!ok) return state.SkipWithError("the raw handshake failed");
        }
    }
    report(state, std::move(us));
}

// The SDK client's rounds, measured by the script itself.
void BM_SdkClient(benchmark::State& state, const std::string& what, const std::string& road) {
    const bool handshake = what.starts_with("handshake");
    const std::string server = handshake ? "hundred" : "everything";
    std::string target;
    if (road == "http") {
        target = "'" + (server == "hundred" ? hundred_http() : everything_http()).url() + "'";
    } else {
        target = std::string("'") + mc::test::node() + "' '" +
                 (server == "hundred" ? mc::test::peer_script("sdk_peer.mjs") + "' hundred"
                                      : mc::test::everything_script() + "' stdio");
    }
    const std::string command = std::string("QUORVY_NODE_MODULES='" QUORVY_SOURCE_DIR_TESTS "/node_modules' timeout 300 '") + mc::test::node() + "' '" QUORVY_BENCH_DIR
                                "/sdk_client.mjs' " + what + " " + road + " " +
                                std::to_string(handshake ? kHandshakes : kCalls) + " " + target +
                                " 2>/dev/null";
    for (auto _ : state) {
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buf[65536];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
            ::pclose(pipe);
        }
        auto parsed = quorvy::common::parse_json(out);
        if (!parsed || !(*parsed)["us"].is_array()) return state.SkipWithError("the SDK client gave no times");
        report(state, (*parsed)["us"].get<std::vector<double>>());
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_Handshake, stdio_quorvy, "stdio")->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SdkClient, handshake_stdio_sdk, "handshake", "stdio")
    ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
// A stdio program inherits the whole environment (NODE_EXTRA_CA_CERTS, where
// set, makes node load a certificate bundle at start) and its error output is
// read, as ours must; the SDK row passes six variables. This row is the SDK
// client doing so, the floor below the least any client can.
BENCHMARK_CAPTURE(BM_SdkClient, handshake_stdio_sdk_whole_env, "handshake-whole-env", "stdio")
    ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Handshake_RawSpawn_Floor)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Handshake, http_quorvy, "http")->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SdkClient, handshake_http_sdk, "handshake", "http")
    ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Call, stdio_quorvy, "stdio")->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, call_stdio_sdk, "call", "stdio")
    ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Call, http_quorvy, "http")->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SdkClient, call_http_sdk, "call", "http")
    ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMicrosecond);

namespace {

// Keeps each row's time per run for the ratio lines at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, std::vector<double>> runs_of;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                runs_of[r.run_name.str()].push_back(r.GetAdjustedRealTime());
        ConsoleReporter::ReportRuns(runs);
    }
    double median(const std::string& name) {
        auto v = runs_of[name];
        if (v.empty()) return 0;
        std::ranges::sort(v);
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
    void ratio(const std::string& a, const std::string& b) {
        const double ma = median(a), mb = median(b);
        if (ma > 0 && mb > 0) std::printf("ratio %s / %s = %.2f\n", a.c_str(), b.c_str(), ma / mb);
    }
};

}  // namespace

int main(int argc, char** argv) {
    quorvy::testing::initialize_interleaved(argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string ours = "BM_Handshake/stdio_quorvy/iterations:1/repeats:5/manual_time";
    reporter.ratio(ours, "BM_SdkClient/handshake_stdio_sdk/iterations:1/repeats:5/manual_time");
    reporter.ratio(ours, "BM_SdkClient/handshake_stdio_sdk_whole_env/iterations:1/repeats:5/manual_time");
    reporter.ratio(ours, "BM_Handshake_RawSpawn_Floor/iterations:1/repeats:5/manual_time");
    benchmark::Shutdown();
    return 0;
}
